// The command `flash_firmware_elevated` through the command table and the async runtime, with
// a real loopback server and a flasher that records what it was given.
#include "firmware/update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/oneshot.hpp"
#include "firmware/decrypt.hpp"
#include "firmware_test_util.hpp"
#include "support/http/http_test_server.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpTestServer;
using testing::kTestKey;
using testing::kTestNonce;

// Keeps every emitted event as one JSON object with its name and payload, in the order of
// emission. The mutex is there because an update emits from the runtime while the test thread
// reads.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(Json{{"event", std::string(event)}, {"payload", payload}});
  }
  // Returns a copy made under the lock, so a caller can walk the list while an update still
  // running appends to the original.
  std::vector<Json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<Json> events_;
};

// Records every image; answers with `result`, or runs `behaviour` first when one is set.
struct RecordingFlasher {
  std::mutex mutex;
  std::vector<Bytes> images;
  // `result` and `behaviour` are read without the mutex, so a test sets them before it dispatches
  // the command that will use them.
  Status result;
  std::function<void()> behaviour;

  Flasher flasher() {
    return [this](std::span<const std::uint8_t> image, const AppHandle& app) -> Status {
      {
        std::lock_guard lock(mutex);
        images.emplace_back(image.begin(), image.end());
      }
      app.emit("fw-progress", Json{{"stage", "recorded"}});
      if (behaviour) behaviour();
      return result;
    };
  }
  std::vector<Bytes> flashed() {
    std::lock_guard lock(mutex);
    return images;
  }
};

class FlashFirmwareCommand : public ::testing::Test {
 protected:
  FlashFirmwareCommand() {
    FirmwareUpdateOptions options;
    options.key = kTestKey;
    running_ = register_firmware_commands(router_, recording_.flasher(), options);
  }

  CommandResult call(Json args) {
    auto [sender, receiver] = make_oneshot<CommandResult>();
    auto shared = std::make_shared<OneshotSender<CommandResult>>(std::move(sender));
    router_.dispatch("flash_firmware_elevated", std::move(args),
                     [shared](CommandResult result) { shared->send(std::move(result)); });
    auto reply = receiver.recv_timeout(30s);
    if (!reply || !*reply) return fail("no reply");
    return std::move(**reply);
  }

  std::string call_error(Json args) {
    auto result = call(std::move(args));
    return result ? "unexpected success" : result.error();
  }

  const Bytes plain_ = testing::from_text("plain firmware image bytes");
  const Bytes sealed_ = testing::seal(kTestKey, kTestNonce, plain_);
  HttpTestServer server_{[this](const HttpRequest& request) {
    if (request.target == "/plain.bin")
      return HttpResponse::status(200, "OK", testing::to_string(plain_));
    if (request.target == "/sealed.bin")
      return HttpResponse::status(200, "OK", testing::to_string(sealed_));
    if (request.target == "/empty.bin") return HttpResponse::status(200, "OK");
    return HttpResponse::status(404, "Not Found");
  }};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  Runtime runtime_{2};
  CommandRouter router_{
      CommandContext{AppHandle(sink_), std::make_shared<ManagedState>(), &runtime_}};
  RecordingFlasher recording_;
  RunningUpdates running_;
};

TEST_F(FlashFirmwareCommand, ArgumentsAreCheckedByTheShellRules) {
  // An empty nonce or digest is accepted and means that none was given, but the key itself has to
  // be present. The loop erases each of the three in turn from this complete set. `token` is
  // absent here because it is optional.
  const Json full = {{"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", ""}};
  for (const char* key : {"url", "nonce", "sha256"}) {
    Json args = full;
    args.erase(key);
    EXPECT_EQ(call_error(args), std::string("invalid args `") + key +
                                    "` for command `flash_firmware_elevated`: command "
                                    "flash_firmware_elevated missing required key " +
                                    key);
  }
  Json numeric_token = full;
  numeric_token["token"] = 5;
  EXPECT_EQ(call_error(numeric_token),
            "invalid args `token` for command `flash_firmware_elevated`: invalid type: integer "
            "`5`, expected a string");
  Json numeric_url = full;
  numeric_url["url"] = true;
  EXPECT_THAT(call_error(numeric_url), ::testing::StartsWith("invalid args `url`"));
  // Argument errors must be found before any work starts: not one of the calls above may have
  // reached the server or the flasher.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(recording_.flashed().empty());
}

TEST_F(FlashFirmwareCommand, UnencryptedImageIsFlashedAsDownloaded) {
  const Json without_token = {
      {"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", "not looked at"}};
  Json null_token = without_token;
  null_token["token"] = nullptr;
  Json empty_token = without_token;
  empty_token["token"] = "";
  for (const Json& args : {without_token, null_token, empty_token}) {
    auto result = call(args);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, Json(nullptr));
  }
  const auto images = recording_.flashed();
  ASSERT_EQ(images.size(), 3u);
  for (const Bytes& image : images)
    EXPECT_EQ(image, plain_);
  for (const auto& request : server_.requests()) {
    EXPECT_TRUE(request.values("Authorization").empty());
  }
  // The flasher got the application handle: its events reach the window.
  EXPECT_EQ(sink_->events().size(), 3u);
}

TEST_F(FlashFirmwareCommand, EncryptedImageIsDecryptedCheckedAndFlashed) {
  // The nonce is padded with a space and a newline and must still work, so surrounding whitespace
  // is stripped. The digest is that of the plain image, not of the sealed bytes, so it can only be
  // compared after decryption.
  auto result = call({{"url", server_.url("/sealed.bin")},
                      {"nonce", " " + std::string(kTestNonce) + "\n"},
                      {"sha256", testing::sha256_hex(plain_)},
                      {"token", "secret token"}});
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(recording_.flashed(), std::vector<Bytes>{plain_});
  EXPECT_EQ(server_.requests().at(0).values("Authorization"),
            std::vector<std::string>{"Bearer secret token"});
}

TEST_F(FlashFirmwareCommand, FailuresBeforeFlashingLeaveTheBoardAlone) {
  const std::string good_digest = testing::sha256_hex(plain_);
  const struct {
    Json args;
    std::string error;
  } cases[] = {
      {{{"url", server_.url("/missing.bin")}, {"nonce", ""}, {"sha256", ""}},
       "fetch firmware: HTTP status client error (404 Not Found) for url (" +
           server_.url("/missing.bin") + ")"},
      {{{"url", ""}, {"nonce", ""}, {"sha256", ""}}, "fetch firmware: builder error"},
      // A nonce of spaces is not empty: it goes to decryption and fails there.
      {{{"url", server_.url("/sealed.bin")}, {"nonce", "   "}, {"sha256", good_digest}},
       "nonce must be 12 bytes"},
      {{{"url", server_.url("/sealed.bin")}, {"nonce", "0x1234"}, {"sha256", good_digest}},
       "bad nonce hex"},
      {{{"url", server_.url("/plain.bin")}, {"nonce", kTestNonce}, {"sha256", good_digest}},
       "firmware decryption/authentication failed"},
      {{{"url", server_.url("/sealed.bin")},
        {"nonce", kTestNonce},
        {"sha256", std::string(64, 'a')}},
       "firmware integrity check failed (sha256 mismatch)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call_error(c.args), c.error) << c.args.dump();
  EXPECT_TRUE(recording_.flashed().empty());
  EXPECT_TRUE(sink_->events().empty());
  // The nonce is only looked at after the download.
  EXPECT_EQ(server_.requests().size(), 5u);
}

TEST_F(FlashFirmwareCommand, FlasherResultsPassUpUnchanged) {
  recording_.result = fail("empty firmware image");
  EXPECT_EQ(call_error({{"url", server_.url("/empty.bin")}, {"nonce", ""}, {"sha256", ""}}),
            "empty firmware image");
  ASSERT_EQ(recording_.flashed(), std::vector<Bytes>{Bytes{}});
}

TEST_F(FlashFirmwareCommand, AJobThatPanicsIsReportedWithItsTaskNumber) {
  // The exception must come back as an ordinary error reply. Its inner quotes are escaped in that
  // reply, so `\\"` in the raw pattern below matches a backslash and a quote; the task number
  // varies, hence a pattern and not a fixed text.
  recording_.behaviour = [] { throw std::runtime_error("usb \"gone\""); };
  EXPECT_THAT(
      call_error({{"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", ""}}),
      ::testing::MatchesRegex(R"(flash task: task [0-9]+ panicked with message "usb \\"gone\\"")"));
}

TEST_F(FlashFirmwareCommand, TheRunningCountCoversEachUpdateUntilItEnds) {
  // The window asks before quitting while this count is not zero.
  int seen_while_flashing = -1;
  recording_.behaviour = [&] { seen_while_flashing = running_->load(); };
  ASSERT_TRUE(call({{"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", ""}}));
  EXPECT_EQ(seen_while_flashing, 1);
  EXPECT_EQ(running_->load(), 0);
  EXPECT_FALSE(call({{"url", server_.url("/missing.bin")}, {"nonce", ""}, {"sha256", ""}}));
  EXPECT_FALSE(call({{"url", 5}}));
  EXPECT_EQ(running_->load(), 0);
}

TEST_F(FlashFirmwareCommand, TwoUpdatesRunAtTheSameTime) {
  // Each flasher waits until both updates are inside the flasher.
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool met = true;
  recording_.behaviour = [&] {
    std::unique_lock lock(mutex);
    ++inside;
    changed.notify_all();
    // The second flasher to arrive finds `inside` at 2, passes at once and has already woken the
    // first. Were updates run one after another, the first would wait out its 20 seconds and clear
    // `met`; as that is shorter than the 30 seconds allowed for a reply, the test would fail with
    // a clear cause.
    if (!changed.wait_for(lock, 20s, [&] { return inside == 2; })) met = false;
  };
  const Json args = {{"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", ""}};
  auto [sender, receiver] = make_oneshot<CommandResult>();
  auto first = std::make_shared<OneshotSender<CommandResult>>(std::move(sender));
  // Dispatched directly, because call() would wait for the reply and the second update would then
  // start only after the first had ended.
  router_.dispatch("flash_firmware_elevated", args,
                   [first](CommandResult result) { first->send(std::move(result)); });
  auto second = call(args);
  auto first_result = receiver.recv_timeout(30s);

  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(first_result && *first_result && **first_result);
  EXPECT_TRUE(met);
  EXPECT_EQ(recording_.flashed().size(), 2u);
}

}  // namespace
}  // namespace veltra
