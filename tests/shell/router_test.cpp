/*
 * Sends commands through a `CommandRouter` and compares replies and error texts in full, so a
 * change of wording in the router or in `CommandArgs` fails here. The fixture registers one
 * synchronous command and two coroutines, which read their arguments through `CommandArgs` and
 * pass its errors on unchanged. Its `call` helper dispatches a command and waits on a oneshot
 * channel, so both kinds are tested alike. The last two tests call `dispatch` directly, because
 * they check when and on which thread a command runs.
 */
#include "shell/router.hpp"

#include <gtest/gtest.h>

#include "core/oneshot.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;

// A router with commands shaped like the app's: one synchronous, two async with string args.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : router_(CommandContext{AppHandle(), std::make_shared<ManagedState>(), &runtime_}) {
    router_.add_sync("send_cmd", [](CommandContext&, const CommandArgs& args) -> CommandResult {
      auto cmd = args.string("cmd");
      if (!cmd) return fail(cmd.error());
      return Json(nullptr);
    });
    router_.add_async("connect_hid", [](CommandContext, CommandArgs args) -> Task<CommandResult> {
      auto path = args.string("path");
      if (!path) co_return fail(path.error());
      co_return Json(*path);
    });
    router_.add_async("flash_firmware_elevated",
                      [](CommandContext, CommandArgs args) -> Task<CommandResult> {
                        // Keys are read in this order and the first failure ends the command, so
                        // with several bad arguments only the earliest is reported.
                        for (auto key : {"url", "nonce", "sha256"}) {
                          if (auto value = args.string(key); !value) co_return fail(value.error());
                        }
                        auto token = args.optional_string("token");
                        if (!token) co_return fail(token.error());
                        co_return Json(token->value_or("<none>"));
                      });
  }

  CommandResult call(std::string_view name, Json args) {
    auto [tx, rx] = make_oneshot<CommandResult>();
    // The callback shares ownership of the sender, so a reply that comes after the wait below has
    // timed out still finds a live object.
    auto shared = std::make_shared<OneshotSender<CommandResult>>(std::move(tx));
    router_.dispatch(name, std::move(args),
                     [shared](CommandResult r) { shared->send(std::move(r)); });
    auto got = rx.recv_timeout(5s);
    EXPECT_TRUE(got.has_value() && got->has_value()) << "no reply for " << name;
    // Without a reply the expectation above has already failed the test; returning an error here
    // avoids dereferencing an empty result.
    return got && *got ? std::move(**got) : fail("no reply");
  }

  // Declared before `router_`, whose context gets its address: members are built in this order and
  // destroyed in reverse, so the runtime outlives the router.
  Runtime runtime_;
  CommandRouter router_;
};

TEST_F(RouterTest, UnknownNamesAreNotFoundAsSent) {
  // Names must match exactly: case, hyphens and the trailing space in the last one are neither
  // corrected nor trimmed, and the error repeats them unchanged.
  for (std::string name : {"Send_Cmd", "SEND_CMD", "send-cmd", "", "list_devices "}) {
    auto result = call(name, Json::object());
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), "Command " + name + " not found");
  }
}

TEST_F(RouterTest, MissingRequiredKeys) {
  // The empty `nonce` and `sha256` count as present; only a key that is erased is reported as
  // missing.
  const Json full = {{"url", "u"}, {"nonce", ""}, {"sha256", ""}};
  for (std::string key : {"url", "nonce", "sha256"}) {
    Json args = full;
    args.erase(key);
    auto result = call("flash_firmware_elevated", args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "invalid args `" + key +
                                  "` for command `flash_firmware_elevated`: command "
                                  "flash_firmware_elevated missing required key " +
                                  key);
  }
  EXPECT_EQ(call("connect_hid", Json::object()).error(),
            "invalid args `path` for command `connect_hid`: command connect_hid missing required "
            "key path");
}

TEST_F(RouterTest, WrongJsonTypeForAStringArgument) {
  struct Case {
    Json value;
    std::string detail;
  };
  // Integers and floating point numbers are told apart by their JSON type, not their value, so 2.0
  // is reported as `2.0` and not as integer `2`.
  const Case cases[] = {
      {5, "invalid type: integer `5`, expected a string"},
      {-3, "invalid type: integer `-3`, expected a string"},
      {1.5, "invalid type: floating point `1.5`, expected a string"},
      {2.0, "invalid type: floating point `2.0`, expected a string"},
      {true, "invalid type: boolean `true`, expected a string"},
      {nullptr, "invalid type: null, expected a string"},
      {Json::array({1}), "invalid type: sequence, expected a string"},
      {Json::object({{"a", 1}}), "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    auto sync = call("send_cmd", {{"cmd", c.value}});
    ASSERT_FALSE(sync);
    EXPECT_EQ(sync.error(), "invalid args `cmd` for command `send_cmd`: " + c.detail);
    auto async = call("connect_hid", {{"path", c.value}});
    ASSERT_FALSE(async);
    EXPECT_EQ(async.error(), "invalid args `path` for command `connect_hid`: " + c.detail);
  }
}

TEST_F(RouterTest, TokenMayBeAbsentNullOrAString) {
  const Json base = {{"url", "u"}, {"nonce", ""}, {"sha256", ""}};
  struct Case {
    std::optional<Json> token;
    CommandResult expected;
  };
  const Case cases[] = {
      {std::nullopt, Json("<none>")},
      {Json(nullptr), Json("<none>")},
      {Json("abc"), Json("abc")},
      {Json(""), Json("")},
      {Json(7), fail("invalid args `token` for command `flash_firmware_elevated`: invalid type: "
                     "integer `7`, expected a string")},
      {Json::array(), fail("invalid args `token` for command `flash_firmware_elevated`: invalid "
                           "type: sequence, expected a string")},
  };
  for (const auto& c : cases) {
    Json args = base;
    if (c.token) args["token"] = *c.token;
    EXPECT_EQ(call("flash_firmware_elevated", args), c.expected) << args.dump();
  }
}

TEST_F(RouterTest, ExtraKeysAreIgnored) {
  EXPECT_EQ(call("connect_hid", {{"path", "p"}, {"extra", 1}}), CommandResult(Json("p")));
}

TEST_F(RouterTest, SyncCommandsReplyBeforeDispatchReturns) {
  bool replied = false;
  router_.dispatch("send_cmd", {{"cmd", "x"}}, [&](CommandResult) { replied = true; });
  EXPECT_TRUE(replied);
}

TEST_F(RouterTest, AsyncCommandsRunOnTheRuntimeNotTheCaller) {
  auto [started_tx, started_rx] = make_oneshot<std::thread::id>();
  auto shared = std::make_shared<OneshotSender<std::thread::id>>(std::move(started_tx));
  router_.add_async("probe", [shared](CommandContext, CommandArgs) -> Task<CommandResult> {
    // Sent from the coroutine's body, so the id belongs to the thread that runs the command, not
    // to the one that dispatched it.
    shared->send(std::this_thread::get_id());
    co_return Json(nullptr);
  });
  router_.dispatch("probe", Json::object(), [](const CommandResult&) {});
  auto id = started_rx.recv_timeout(5s);
  ASSERT_TRUE(id.has_value() && id->has_value());
  EXPECT_NE(**id, std::this_thread::get_id());
}

}  // namespace
}  // namespace veltra
