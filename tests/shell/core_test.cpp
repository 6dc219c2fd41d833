// The core facility and the window's grants from the static configuration.
#include <gtest/gtest.h>

#include "shell/facilities/core.hpp"
#include "shell/fake_backend.hpp"

namespace veltra {
namespace {

// Each test gets a running shell with the configured grants and three facilities. The shell owns
// the backend; `backend` is only a view into it for reading what was recorded, so it is valid only
// while `shell` lives.
struct CoreFixture : ::testing::Test {
  CoreFixture() {
    auto owned = std::make_unique<testing::RecordingBackend>();
    backend = owned.get();
    shell = std::make_unique<Shell>(std::move(owned));
    shell->set_grants(configured_grants());
    shell->add_facility(make_core_facility());
    shell->add_facility(make_opener_facility());
    shell->add_facility(make_process_facility());
    // The recording backend's `run` has no event loop: it calls `ready()` and returns 0, so the
    // constructor carries on and the tests can call facilities straight away.
    EXPECT_TRUE(shell->run());
  }
  // Goes through the shell rather than to a facility, so the grants are applied to each call made
  // here.
  CommandResult call(std::string_view facility, std::string_view op, Json args = Json::object()) {
    return testing::call_facility(*shell, facility, op, std::move(args));
  }
  testing::RecordingBackend* backend = nullptr;
  std::unique_ptr<Shell> shell;
};

TEST_F(CoreFixture, AppInfoGivesTheIdentityInOrderAndOnlyFlagsForBuildSecrets) {
  auto info = call("core", "app_info");
  ASSERT_TRUE(info);
  // The keys are collected in iteration order and compared as a vector, so a reordered, missing or
  // extra key fails the test.
  std::vector<std::string> keys;
  for (const auto& [key, value] : info->items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "identifier", "bundle_type",
                                            "firmware_key", "loader_image"}));
  EXPECT_EQ((*info)["name"], "Veltra Connect");
  EXPECT_EQ((*info)["version"], "1.0.0");
  EXPECT_EQ((*info)["identifier"], "com.veltra.connect");
  EXPECT_TRUE((*info)["firmware_key"].is_boolean());
  EXPECT_TRUE((*info)["loader_image"].is_boolean());
}

TEST_F(CoreFixture, EmitGoesToTheWindowsListenersWithNullWhenNoPayload) {
  EXPECT_EQ(call("core", "emit", {{"event", "ui-note"}, {"payload", {{"a", 1}}}}), Json(nullptr));
  EXPECT_EQ(call("core", "emit", {{"event", "ui-ping"}}), Json(nullptr));
  // Without an `event` key the call fails and nothing reaches the sink, which is why three calls
  // leave two events below.
  EXPECT_FALSE(call("core", "emit", {{"payload", 1}}));
  ASSERT_EQ(backend->sink->events.size(), 2u);
  EXPECT_EQ(backend->sink->events[0].first, "ui-note");
  EXPECT_EQ(backend->sink->events[0].second, Json({{"a", 1}}));
  EXPECT_EQ(backend->sink->events[1].second, Json(nullptr));
}

TEST_F(CoreFixture, WindowQueriesWithoutAWindowFailWithAText) {
  EXPECT_EQ(call("core", "window_state").error(), "this host has no window");
  EXPECT_EQ(call("core", "toggle_maximize").error(), "this host has no window");
}

TEST_F(CoreFixture, GrantsAllowTheConfiguredCallsAndRefuseEverythingElse) {
  struct Case {
    std::string facility, operation;
    bool granted;
  };
  // The pairs are matched exactly: `exit` is granted while `Exit` is not, and an empty pair is
  // refused.
  const Case cases[] = {
      {"core", "app_info", true},        {"core", "window_state", true},
      {"core", "toggle_maximize", true}, {"core", "emit", true},
      {"opener", "open_url", true},      {"opener", "reveal_item_in_dir", true},
      {"process", "exit", true},         {"process", "restart", true},
      {"updater", "check", true},        {"updater", "download_and_install", true},
      {"opener", "open_path", false},    {"core", "set_title", false},
      {"process", "Exit", false},        {"shell", "execute", false},
      {"fs", "read_file", false},        {"", "", false},
  };
  // The grants are asked directly here, so `updater` can be checked although the fixture adds no
  // such facility.
  auto grants = configured_grants();
  for (const auto& c : cases) {
    EXPECT_EQ(grants.allows(c.facility, c.operation), c.granted)
        << c.facility << "." << c.operation;
  }
  // The same rule seen through the shell. The text comes from the grant check and not from the
  // opener, and `fs` gets the same refusal although no such facility was added.
  EXPECT_EQ(call("opener", "open_path", {{"path", "/bin/sh"}}).error(),
            "facility call not allowed: opener.open_path");
  EXPECT_EQ(call("fs", "read_file").error(), "facility call not allowed: fs.read_file");
}

}  // namespace
}  // namespace veltra
