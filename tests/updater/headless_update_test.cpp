// End to end through the headless host: check → download → verify → install of a test bundle,
// the restart into the new bundle, and the refusal of a tampered update with nothing installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>

#include "support/child_process.hpp"
#include "updater/fixtures.hpp"
#include "updater/installer.hpp"

namespace veltra::updater {
namespace {

using namespace testing;
using veltra::testing::ChildProcess;
namespace fs = std::filesystem;

constexpr auto kTimeout = std::chrono::seconds(30);

// A JSON-lines conversation with a host.
class Conversation {
 public:
  explicit Conversation(ChildProcess& process) : process_(process) {}

  // Calls a facility and returns the reply line; event lines seen meanwhile are kept.
  Json call(int id, const std::string& facility, const std::string& op) {
    process_.write_line(
        Json{{"id", id}, {"facility", facility}, {"op", op}, {"args", Json::object()}}.dump());
    for (;;) {
      Json line = next();
      if (line.is_discarded() || !line.contains("event")) return line;
      events.push_back(line);
    }
  }

  Json next() {
    auto line = process_.read_line(kTimeout);
    return line ? Json::parse(*line, nullptr, false) : Json(Json::value_t::discarded);
  }

  std::vector<Json> events;

 private:
  ChildProcess& process_;
};

class HeadlessUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bundle the host runs from: a copy of the host program, marked as a bundle.
    fs::create_directories(bundle_);
    fs::copy_file(VELTRA_UPDATER_TEST_HOST, bundle_ / "veltra-connect");
    write_file(bundle_ / kBundleMarker, bundle_marker("1.0.0"));
    fs::create_directories(downloads_);
  }

  // Publishes 1.1.0: a bundle whose program announces itself on standard output.
  void publish_new_bundle() {
    const fs::path source = scratch_ / "new-bundle";
    fs::create_directories(source);
    write_file(source / "veltra-connect", "#!/bin/sh\necho '{\"restarted\":\"1.1.0\"}'\n");
    ::chmod((source / "veltra-connect").c_str(), 0755);
    write_file(source / kBundleMarker, bundle_marker("1.1.0"));
    const fs::path archive = scratch_ / "bundle.tar.gz";
    run_tool("/usr/bin/tar", {"-czf", archive.string(), "-C", source.string(), "."});
    Json platforms;
    platforms[running_platform()] =
        site_.publish_installer("veltra-connect-1.1.0.tar.gz", read_file(archive));
    site_.serve(kManifestPath, UpdateSite::manifest("1.1.0", platforms).dump());
  }

  std::unique_ptr<ChildProcess> start_host() {
    return std::make_unique<ChildProcess>(
        (bundle_ / "veltra-connect").string(),
        std::vector<std::string>{"--endpoint", site_.url(kManifestPath), "--ca",
                                 site_.ca_file.string(), "--pubkey", site_.key.setting,
                                 "--downloads", downloads_.string()});
  }

  UpdateSite site_;
  TempFolder scratch_;
  fs::path bundle_ = scratch_ / "apps" / "Veltra Connect";
  fs::path downloads_ = scratch_ / "downloads";
};

TEST_F(HeadlessUpdateTest, InstallsTheVerifiedBundleAndRestartsIntoIt) {
  publish_new_bundle();
  auto host = start_host();
  Conversation talk(*host);

  EXPECT_EQ(talk.call(1, "updater", "check"), (Json{{"id", 1},
                                                    {"ok",
                                                     {{"version", "1.1.0"},
                                                      {"current_version", "1.0.0"},
                                                      {"notes", "Fixes and improvements"},
                                                      {"pub_date", "2026-12-01T10:00:00Z"}}}}));
  EXPECT_EQ(talk.call(2, "updater", "download"), (Json{{"id", 2}, {"ok", nullptr}}));
  ASSERT_FALSE(talk.events.empty());
  const auto size = fs::file_size(site_.folder / "veltra-connect-1.1.0.tar.gz");
  EXPECT_EQ(talk.events.back(), (Json{{"event", "app-update-progress"},
                                      {"payload", {{"downloaded", size}, {"total", size}}}}));

  EXPECT_EQ(talk.call(3, "updater", "install"), (Json{{"id", 3}, {"ok", nullptr}}));
  // The host ends and the restart runs the program of the new bundle, on the same output.
  EXPECT_EQ(talk.next(), (Json{{"restarted", "1.1.0"}}));
  EXPECT_EQ(host->wait(kTimeout), 0);
  EXPECT_EQ(folder_names(scratch_ / "apps"), std::vector<std::string>{"Veltra Connect"});
  EXPECT_TRUE(folder_names(downloads_).empty());
}

TEST_F(HeadlessUpdateTest, RefusesATamperedBundleAndInstallsNothing) {
  publish_new_bundle();
  site_.serve("/downloads/veltra-connect-1.1.0.tar.gz", "#!/bin/sh\necho tampered\n");
  const std::string program_before = read_file(bundle_ / "veltra-connect");
  auto host = start_host();
  Conversation talk(*host);

  ASSERT_TRUE(talk.call(1, "updater", "check")["ok"].is_object());
  EXPECT_EQ(talk.call(2, "updater", "download_and_install"),
            (Json{{"id", 2}, {"err", "update rejected: the signature does not match the file"}}));
  EXPECT_EQ(talk.call(3, "updater", "install"),
            (Json{{"id", 3}, {"err", "no downloaded update to install: download it first"}}));
  host->close_stdin();
  EXPECT_EQ(host->wait(kTimeout), 0);
  EXPECT_FALSE(talk.next().is_object()) << "nothing was restarted";
  EXPECT_EQ(read_file(bundle_ / "veltra-connect"), program_before);
  EXPECT_EQ(folder_names(bundle_),
            (std::vector<std::string>{std::string(kBundleMarker), "veltra-connect"}));
  EXPECT_TRUE(folder_names(downloads_).empty());
}

// A download from a server that trickles stops at once when the host is told to end (end of
// input, SIGTERM, SIGINT), with its partial file removed and the shutdown line on standard
// error; the host does not wait for it.
TEST_F(HeadlessUpdateTest, EndingTheHostStopsARunningDownload) {
  struct Case {
    const char* how;
    std::function<void(ChildProcess&)> end;
  };
  const std::vector<Case> cases = {
      {"end of input", [](ChildProcess& host) { host.close_stdin(); }},
      {"SIGTERM", [](ChildProcess& host) { host.send_signal(SIGTERM); }},
      {"SIGINT", [](ChildProcess& host) { host.send_signal(SIGINT); }},
  };
  publish_new_bundle();
  const std::string body = read_file(site_.folder / "veltra-connect-1.1.0.tar.gz");
  auto slow = veltra::testing::HttpResponse::status(200, "OK", body, {{"Connection", "close"}});
  slow.chunk_size = 1;
  slow.chunk_interval = std::chrono::milliseconds(1000);
  site_.route("/downloads/veltra-connect-1.1.0.tar.gz", slow);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    auto host = start_host();
    Conversation talk(*host);
    ASSERT_TRUE(talk.call(1, "updater", "check")["ok"].is_object());
    host->write_line(R"({"id":2,"facility":"updater","op":"download","args":{}})");
    Json first = talk.next();  // the first byte's progress
    ASSERT_EQ(first.value("event", ""), "app-update-progress") << first;

    c.end(*host);
    EXPECT_EQ(host->wait(kTimeout), 0);
    EXPECT_TRUE(host->stderr_text().contains("[SHUTDOWN] stopping the running app update download"))
        << host->stderr_text();
    EXPECT_TRUE(folder_names(downloads_).empty());
    EXPECT_EQ(read_file(bundle_ / "veltra-connect"), read_file(VELTRA_UPDATER_TEST_HOST));
  }
}

// The application itself carries the updater with its built-in settings, and grants all four
// operations.
TEST(AppUpdaterTest, TheApplicationOffersTheUpdaterOperations) {
  veltra::testing::HeadlessHost app;
  int id = 0;
  for (const char* op : {"check", "download", "install", "download_and_install"}) {
    app.send(Json{{"id", ++id}, {"facility", "updater"}, {"op", op}, {"args", Json::object()}});
    Json reply = app.next(kTimeout);
    ASSERT_TRUE(reply.contains("err")) << op << ": " << reply;
    const std::string error = reply["err"];
#if VELTRA_TEST_UPDATER_HAS_KEY
    EXPECT_FALSE(error.starts_with("facility")) << op << ": " << error;
#else
    EXPECT_EQ(error, "updates are disabled: this build carries no update key") << op;
#endif
  }
}

}  // namespace
}  // namespace veltra::updater
