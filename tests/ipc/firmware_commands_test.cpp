// The command `flash_firmware_elevated` through the command table and the async runtime, with
// a real loopback server and a flasher that records what it was given.
#include "ipc/firmware_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bridge_path.hpp"
#include "core/oneshot.hpp"
#include "firmware/decrypt.hpp"
#include "firmware/file_source.hpp"
#include "firmware/firmware_test_util.hpp"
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

// Collects events for the tests. Emitting and reading can happen on different threads, so both
// take the lock.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    // Name and payload go into one list, which keeps the order between events of different names.
    events_.push_back(Json{{"event", std::string(event)}, {"payload", payload}});
  }
  // Returns a copy, so a caller can walk the events without the lock while more arrive.
  std::vector<Json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<Json> events_;
};

// Records every image and the board it was for; answers with `result`, or runs `behaviour`
// first when one is set.
struct RecordingFlasher {
  // Guards the two lists only. The result and the behaviour are read without it, so a test sets
  // them before it starts a command.
  std::mutex mutex;
  std::vector<Bytes> images;
  // Grows together with the images: the same index in both lists belongs to the same flash.
  std::vector<std::optional<std::string>> targets;
  Status result;
  std::function<void()> behaviour;

  // The returned function points back to this recorder, which must therefore stay in place for as
  // long as an update can run.
  Flasher flasher() {
    return [this](std::span<const std::uint8_t> image, const FlashProgressSink& progress,
                  const UsbTarget& target) -> Status {
      {
        // The lock ends with this block, before the behaviour runs. Held longer, it would stop a
        // second update from recording while the first waits for it, and the test of two
        // simultaneous updates would time out.
        std::lock_guard lock(mutex);
        images.emplace_back(image.begin(), image.end());
        targets.push_back(target.location);
      }
      // Sent once for each flash and before the behaviour, so the number of these events equals
      // the number of flashes even when one fails afterwards.
      progress(FlashStage{"recorded"});
      // An exception thrown here leaves the flasher in place of the result.
      if (behaviour) behaviour();
      return result;
    };
  }
  std::vector<Bytes> flashed() {
    std::lock_guard lock(mutex);
    return images;
  }
  std::vector<std::optional<std::string>> flashed_targets() {
    std::lock_guard lock(mutex);
    return targets;
  }
};

// The boards the command sees, and the one connected over HID; changeable between calls.
struct FakeBoards {
  std::mutex mutex;
  std::vector<AttachedBoard> attached;
  std::optional<std::string> connected;

  // The functions read the lists at each call, so a later set() takes effect without registering
  // the commands again.
  UpdateDevices devices(Flasher flasher) {
    UpdateDevices devices;
    devices.flasher = std::move(flasher);
    // Waits for a board (none comes back here) pass at once.
    devices.clock = std::make_shared<SteppingClock>();
    devices.attached_boards = [this]() -> Result<std::vector<AttachedBoard>> {
      std::lock_guard lock(mutex);
      return attached;
    };
    // The captured pointer lives in the function object and not in the coroutine's frame, so the
    // object must outlive every task it starts.
    devices.connected_location = [this](CommandContext) -> Task<std::optional<std::string>> {
      std::optional<std::string> location;
      {
        // Copied in a block of its own so that the mutex is free again when the coroutine finishes
        // and its caller goes on.
        std::lock_guard lock(mutex);
        location = connected;
      }
      co_return location;
    };
    return devices;
  }
  // Both values change under one lock, but the command reads them in two separate calls. Use it
  // between commands, or an update could see the old list with the new connection.
  void set(std::vector<AttachedBoard> boards, std::optional<std::string> connected_board) {
    std::lock_guard lock(mutex);
    attached = std::move(boards);
    connected = std::move(connected_board);
  }
};

// Joins the real router, runtime and loopback server to the recording flasher and the fake boards.
// The order of the members matters: the sealed image is made from the plain one, and the router
// takes the sink and the runtime, so each must be declared before its user.
class FlashFirmwareCommand : public ::testing::Test {
 protected:
  FlashFirmwareCommand() {
    FirmwareUpdateOptions options;
    // The same key that seals the test image, so decryption succeeds when nonce and image are
    // right.
    options.key = kTestKey;
    running_ = register_firmware_commands(router_, boards_.devices(recording_.flasher()), options);
  }

  // Turns the asynchronous dispatch into a blocking call. A reply that does not come within 30 s
  // becomes the failure "no reply", so a lost one fails the test instead of hanging it.
  CommandResult call(Json args, std::string_view command = "flash_firmware_elevated") {
    auto [sender, receiver] = make_oneshot<CommandResult>();
    // Shared ownership lets the callback keep the sender after this function has returned, as when
    // a reply comes later than the wait allows.
    auto shared = std::make_shared<OneshotSender<CommandResult>>(std::move(sender));
    router_.dispatch(command, std::move(args),
                     [shared](CommandResult result) { shared->send(std::move(result)); });
    auto reply = receiver.recv_timeout(30s);
    // Both the wait and the value received can be empty; the result is unwrapped only when neither
    // is.
    if (!reply || !*reply) return fail("no reply");
    return std::move(**reply);
  }

  std::vector<Json> events_named(std::string_view name) {
    std::vector<Json> payloads;
    for (const Json& event : sink_->events()) {
      if (event["event"] == name) payloads.push_back(event["payload"]);
    }
    return payloads;
  }
  // What the flasher sent (all but the download's progress).
  std::vector<Json> flasher_events() { return events_named("fw-progress"); }

  // A success is returned as a text too, so a comparison with the expected error fails and shows
  // what happened.
  std::string call_error(Json args, std::string_view command = "flash_firmware_elevated") {
    auto result = call(std::move(args), command);
    return result ? "unexpected success" : result.error();
  }

  const Bytes plain_ = testing::from_text("plain firmware image bytes");
  const Bytes sealed_ = testing::seal(kTestKey, kTestNonce, plain_);
  // Targets without a branch of their own get 404, which the failure tests reach through
  // /missing.bin; /empty.bin succeeds with no body.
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
  FakeBoards boards_;
  RunningUpdates running_;
};

TEST_F(FlashFirmwareCommand, ArgumentsAreCheckedByTheShellRules) {
  const Json full = {{"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", ""}};
  // Removes one required key at a time from otherwise complete arguments, so the error must name
  // exactly that key.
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
  // Bad arguments are refused before the download: neither the server nor the flasher has seen any
  // of the five calls.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(recording_.flashed().empty());
}

TEST_F(FlashFirmwareCommand, UnencryptedImageIsFlashedAsDownloaded) {
  const Json without_token = {{"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", ""}};
  Json null_token = without_token;
  null_token["token"] = nullptr;
  Json empty_token = without_token;
  empty_token["token"] = "";
  // A missing, a null and an empty token all mean that there is none.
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
    // No header at all is sent, rather than one with an empty token.
    EXPECT_TRUE(request.values("Authorization").empty());
  }
  // The flasher got the application handle: its events reach the window.
  EXPECT_EQ(flasher_events().size(), 3u);
}

TEST_F(FlashFirmwareCommand, EncryptedImageIsDecryptedCheckedAndFlashed) {
  // The nonce carries a space before and a line end after it, which must be trimmed before its hex
  // digits are read.
  auto result = call({{"url", server_.url("/sealed.bin")},
                      {"nonce", " " + std::string(kTestNonce) + "\n"},
                      {"sha256", testing::sha256_hex(plain_)},
                      {"token", "secret token"}});
  ASSERT_TRUE(result) << result.error();
  // Comparing the whole list shows both that the decrypted bytes were flashed and that this
  // happened once.
  ASSERT_EQ(recording_.flashed(), std::vector<Bytes>{plain_});
  EXPECT_EQ(server_.requests().at(0).values("Authorization"),
            std::vector<std::string>{"Bearer secret token"});
}

TEST_F(FlashFirmwareCommand, FailuresBeforeFlashingLeaveTheBoardAlone) {
  const std::string good_digest = testing::sha256_hex(plain_);
  // Each row fails at a different point: the fetch, the reading of the nonce, the decryption or
  // the digest. The row with a nonce for the plain image shows that a correct digest does not
  // rescue data that cannot be authenticated.
  const struct {
    Json args;
    std::string error;
  } cases[] = {
      {{{"url", server_.url("/missing.bin")}, {"nonce", ""}, {"sha256", ""}},
       "fetch firmware: HTTP status client error (404 Not Found) for url (" +
           server_.url("/missing.bin") + ")"},
      {{{"url", ""}, {"nonce", ""}, {"sha256", ""}}, "fetch firmware: builder error"},
      // The token is not sent in clear to another computer (nothing is sent there at all).
      {{{"url", "http://firmware.invalid/fw.bin"},
        {"nonce", ""},
        {"sha256", ""},
        {"token", "secret"}},
       "fetch firmware: a token or password is sent over http only to a loopback address (use "
       "https) for url (http://firmware.invalid/fw.bin)"},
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
  // Five of the seven rows reach the server. The empty address and the plain http address on
  // another host fail before any request.
  for (const auto& c : cases)
    EXPECT_EQ(call_error(c.args), c.error) << c.args.dump();
  EXPECT_TRUE(recording_.flashed().empty());
  EXPECT_TRUE(flasher_events().empty());
  // The nonce is only looked at after the download.
  EXPECT_EQ(server_.requests().size(), 5u);
}

TEST_F(FlashFirmwareCommand, FlasherResultsPassUpUnchanged) {
  recording_.result = fail("command 0xfb00 failed, CSW status 1");
  // The flasher's text is the whole error, without a prefix such as the "fetch firmware:" that
  // download errors get.
  EXPECT_EQ(call_error({{"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", ""}}),
            "command 0xfb00 failed, CSW status 1");
  ASSERT_EQ(recording_.flashed(), std::vector<Bytes>{plain_});
}

// GoogleTest's own simple regular expressions on Windows know \d, not bracket expressions.
#ifdef _WIN32
constexpr const char* kPanicked = R"(flash task: task \d+ panicked with message "usb \\"gone\\"")";
#else
// The task number varies, so it is matched as digits. The message is quoted with its inner quotes
// escaped, and the pattern needs two backslashes to match one.
constexpr const char* kPanicked =
    R"(flash task: task [0-9]+ panicked with message "usb \\"gone\\"")";
#endif

TEST_F(FlashFirmwareCommand, AJobThatPanicsIsReportedWithItsTaskNumber) {
  recording_.behaviour = [] { throw std::runtime_error("usb \"gone\""); };
  EXPECT_THAT(call_error({{"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", ""}}),
              ::testing::MatchesRegex(kPanicked));
}

TEST_F(FlashFirmwareCommand, TheRunningCountCoversEachUpdateUntilItsReplyIsOut) {
  // The window asks before quitting, and the host waits before ending, while it is not zero.
  int seen_while_flashing = -1;
  // Only the first of the three calls gets as far as the flasher; the others stop at the 404 and
  // at the argument check. The starting value -1 would show that this never ran.
  recording_.behaviour = [&] { seen_while_flashing = running_->load(); };
  const Json args[] = {
      {{"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", ""}},
      {{"url", server_.url("/missing.bin")}, {"nonce", ""}, {"sha256", ""}},
      {{"url", 5}},
  };
  for (const Json& call_args : args) {
    auto [sender, receiver] = make_oneshot<int>();
    auto shared = std::make_shared<OneshotSender<int>>(std::move(sender));
    // The count is read inside the reply callback itself. Read after the wait below, it might
    // already have dropped.
    router_.dispatch("flash_firmware_elevated", call_args,
                     [this, shared](CommandResult) { shared->send(running_->load()); });
    auto seen_at_reply = receiver.recv_timeout(30s);
    ASSERT_TRUE(seen_at_reply && *seen_at_reply);
    // Even the call refused for its arguments counts as running until its reply is out.
    EXPECT_EQ(**seen_at_reply, 1) << call_args.dump();
    // The count drops once the reply has gone out.
    for (int i = 0; i < 1000 && running_->load() != 0; ++i)
      std::this_thread::sleep_for(5ms);
    // The loop above polls for up to 5 s (1000 times 5 ms), because nothing signals the drop.
    EXPECT_EQ(running_->load(), 0);
  }
  EXPECT_EQ(seen_while_flashing, 1);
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
    // The limit keeps updates that run one after the other from blocking for ever. The second to
    // arrive makes the count 2 and wakes the first; if none comes in 20 s, the flag records it and
    // the flasher goes on.
    if (!changed.wait_for(lock, 20s, [&] { return inside == 2; })) met = false;
  };
  const Json args = {{"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", ""}};
  auto [sender, receiver] = make_oneshot<CommandResult>();
  auto first = std::make_shared<OneshotSender<CommandResult>>(std::move(sender));
  // Started without waiting for its reply, so that the blocking call below overlaps with it.
  router_.dispatch("flash_firmware_elevated", args,
                   [first](CommandResult result) { first->send(std::move(result)); });
  auto second = call(args);
  auto first_result = receiver.recv_timeout(30s);

  ASSERT_TRUE(second) << second.error();
  // Three levels: the wait ended in time, a reply was sent, and the command succeeded.
  ASSERT_TRUE(first_result && *first_result && **first_result);
  EXPECT_TRUE(met);
  EXPECT_EQ(recording_.flashed().size(), 2u);
}

TEST_F(FlashFirmwareCommand, TheBoardIsChosenBeforeAnythingIsFetched) {
  // Two boards in normal operation and one in update mode, which the last field marks and the
  // error text mentions.
  const AttachedBoard first{"1-1", 0x4C4A, 0x4155, false};
  const AttachedBoard second{"1-2", 0x4C4A, 0x4155, false};
  const AttachedBoard waiting{"1-3", 0x4C4A, 0x2542, true};
  const Json plain = {{"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", ""}};
  auto with_device = [&](const char* device) {
    Json args = plain;
    args["device"] = device;
    return args;
  };
  // A named location comes first, then the connected board, then the only one attached. A name
  // without a board is an error even when another board is connected, and with no board at all the
  // flasher gets no location.
  const struct {
    const char* name;
    std::vector<AttachedBoard> attached;
    std::optional<std::string> connected;
    Json args;
    std::optional<std::string> target;  // nullopt with `error`: refused
    std::string error;
  } cases[] = {
      {"the named board", {first, second}, "1-2", with_device("1-1"), "1-1", ""},
      {"the connected board by default", {first, second}, "1-2", plain, "1-2", ""},
      {"the only board", {second}, std::nullopt, plain, "1-2", ""},
      {"the only board, in update mode", {waiting}, std::nullopt, plain, "1-3", ""},
      {"no board yet: whichever comes up", {}, std::nullopt, plain, std::nullopt, ""},
      {"two boards and no choice",
       {first, waiting},
       std::nullopt,
       plain,
       std::nullopt,
       "more than one board is attached (USB locations 1-1, 1-3 (in update mode)): choose the "
       "board to update by its USB location"},
      {"a location with no board",
       {first},
       "1-1",
       with_device("1-9"),
       std::nullopt,
       "no board at USB location 1-9 (attached: 1-1)"},
  };
  for (const auto& c : cases) {
    boards_.set(c.attached, c.connected);
    // The server and the recorder keep their lists across all cases, so a refusal is checked
    // against the counts from just before the call.
    const std::size_t requests = server_.requests().size();
    const std::size_t flashes = recording_.flashed().size();
    auto result = call(c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(result ? "success" : result.error(), c.error) << c.name;
      EXPECT_EQ(server_.requests().size(), requests) << c.name << ": fetched anyway";
      EXPECT_EQ(recording_.flashed().size(), flashes) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    // The calls run one after the other, so the last target is the one of this case.
    EXPECT_EQ(recording_.flashed_targets().back(), c.target) << c.name;
  }
  Json numeric_device = plain;
  numeric_device["device"] = 3;
  EXPECT_EQ(call_error(numeric_device),
            "invalid args `device` for command `flash_firmware_elevated`: invalid type: integer "
            "`3`, expected a string");
}

TEST_F(FlashFirmwareCommand, AnUnencryptedImageIsCheckedAgainstAGivenDigest) {
  const std::string digest = testing::sha256_hex(plain_);
  std::string upper = digest;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-case digits and surrounding white space are accepted: all three forms must match the
  // same image.
  for (const std::string& good : {digest, upper, " " + digest + "\n"}) {
    auto result = call({{"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", good}});
    EXPECT_TRUE(result) << good << ": " << result.error();
  }
  EXPECT_EQ(recording_.flashed().size(), 3u);
  // A text that is no digest gives the same mismatch error as a wrong one. The digest of the
  // sealed bytes is wrong too, as it belongs to other data.
  for (const std::string& bad :
       {std::string(64, '0'), testing::sha256_hex(sealed_), std::string("not a digest")}) {
    EXPECT_EQ(call_error({{"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", bad}}),
              "firmware integrity check failed (sha256 mismatch)");
  }
  // An empty body with a digest is refused by the check; without one by the flasher.
  EXPECT_EQ(call_error({{"url", server_.url("/empty.bin")}, {"nonce", ""}, {"sha256", digest}}),
            "firmware integrity check failed (sha256 mismatch)");
  // Still the three flashes from the accepted digests: none of the four refused calls reached the
  // flasher.
  EXPECT_EQ(recording_.flashed().size(), 3u);
  EXPECT_EQ(flasher_events().size(), 3u);
}

TEST_F(FlashFirmwareCommand, DownloadProgressEndsWithTheWholeBody) {
  ASSERT_TRUE(call({{"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", ""}}));
  std::vector<Json> progress = events_named("fw-download-progress");
  ASSERT_FALSE(progress.empty());
  // The last event reports the full size as both received and total, so a progress display ends
  // complete.
  EXPECT_EQ(progress.back(), (Json{{"received", plain_.size()}, {"total", plain_.size()}}));
  EXPECT_EQ(progress.back().begin().key(), "received");
  // A refused download sends none: its update ends with its outcome alone.
  const auto before = sink_->events().size();
  EXPECT_FALSE(call({{"url", server_.url("/missing.bin")}, {"nonce", ""}, {"sha256", ""}}));
  ASSERT_EQ(sink_->events().size(), before + 1);
  EXPECT_EQ(sink_->events().back()["event"], "fw-update-result");
}

TEST(DownloadProgressThrottle, SendsAtMostOneEventPerIntervalAndAlwaysTheLast) {
  using namespace std::chrono_literals;
  DownloadProgressThrottle throttle(100ms);
  // Times are passed in, so the test needs no sleeping and any fixed start will do.
  const DownloadProgressThrottle::Clock::time_point t0{};
  const struct {
    std::chrono::milliseconds at;
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    bool sent;
  } steps[] = {
      {0ms, 10, 100, true},     // the first piece
      {50ms, 20, 100, false},   // too soon
      {99ms, 30, 100, false},   //
      {100ms, 40, 100, true},   // a full interval after the last event
      {120ms, 100, 100, true},  // complete: always
  };
  for (const auto& step : steps) {
    EXPECT_EQ(throttle.offer(t0 + step.at, step.received, step.total), step.sent)
        << step.at.count() << " ms";
  }
  DownloadProgressThrottle unknown_length(100ms);
  // Without a total the end cannot be recognised, so the interval alone decides after the first
  // event.
  EXPECT_TRUE(unknown_length.offer(t0, 1, std::nullopt));
  EXPECT_FALSE(unknown_length.offer(t0 + 1ms, 2, std::nullopt));
}

class FlashFirmwareFile : public FlashFirmwareCommand {
 protected:
  // The process number and the test's name keep tests that run at the same time out of each
  // other's files.
  std::filesystem::path dir_ = [] {
    auto dir = std::filesystem::temp_directory_path() /
               ("veltra-fw-file-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    return dir;
  }();
  ~FlashFirmwareFile() override { std::filesystem::remove_all(dir_); }

  // The stream is a temporary that closes at the end of its statement, so the bytes are in the
  // file before the path is returned.
  std::string write_file(const std::string& name, const Bytes& bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
  // By default there is no digest to check and no nonce, which means an unencrypted image.
  Json args(const std::string& path, std::string sha256 = "", std::string nonce = "") {
    return {{"path", path}, {"nonce", nonce}, {"sha256", sha256}};
  }
};

TEST_F(FlashFirmwareFile, AFileRunsTheSamePipelineAsADownload) {
  const std::string plain = write_file("plain.bin", plain_);
  const std::string sealed = write_file("sealed.bin", sealed_);
  const std::string digest = testing::sha256_hex(plain_);
  EXPECT_TRUE(call(args(plain, digest), "flash_firmware_file"));
  EXPECT_TRUE(call(args(sealed, digest, std::string(kTestNonce)), "flash_firmware_file"));
  // Both calls flash the same plain bytes: the sealed file is decrypted, and its digest is that of
  // the decrypted image.
  EXPECT_EQ(recording_.flashed(), (std::vector<Bytes>{plain_, plain_}));
  EXPECT_EQ(call_error(args(plain, std::string(64, 'f')), "flash_firmware_file"),
            "firmware integrity check failed (sha256 mismatch)");
  EXPECT_EQ(call_error(args(sealed, std::string(64, 'f'), std::string(kTestNonce)),
                       "flash_firmware_file"),
            "firmware integrity check failed (sha256 mismatch)");
  EXPECT_EQ(recording_.flashed().size(), 2u);
  // The file command never turns to the server.
  EXPECT_TRUE(server_.requests().empty());
}

#ifndef _WIN32  // Windows file names are UTF-16: none is not UTF-8
TEST_F(FlashFirmwareFile, AFileWhoseNameIsNotUtf8IsReachedThroughItsBridgeText) {
  // Latin-1 "é" in the name: the page holds the path as the dialog facility wrote it.
  const std::string path = write_file("caf\xe9.bin", plain_);
  const std::string bridge_text = path_to_bridge_text(path);
  // If the two texts were equal, the call below would prove nothing about the way back to the real
  // name.
  ASSERT_NE(bridge_text, path);
  EXPECT_TRUE(call(args(bridge_text, testing::sha256_hex(plain_)), "flash_firmware_file"));
  EXPECT_EQ(recording_.flashed(), std::vector<Bytes>{plain_});
}
#endif

TEST_F(FlashFirmwareFile, PathsThatAreNoReadableImageAreRefusedBeforeAnyBoardIsTouched) {
  const std::string missing = (dir_ / "missing.bin").string();
#ifndef _WIN32  // FIFOs and /dev/zero are Linux's
  // Opening a pipe for reading normally blocks until a writer comes, and none does here, so it has
  // to be refused by its type.
  const std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
  // Sparse files larger than any board's flash: refused by their size, without reading them
  // (a read would take 4 GiB of memory, or take for ever).
  const std::string huge = write_file("huge.bin", {});
  // One byte more than 32 bits can count: a size cut to 32 bits would be 1 and pass the check.
  std::filesystem::resize_file(huge, (std::uint64_t{1} << 32) + 1);
  const std::string just_over = write_file("over.bin", {});
  // The limit is 16 bytes above the flash size named in the message: 8388608 + 16 + 1 gives the
  // 8388625 expected below.
  std::filesystem::resize_file(just_over, kMaxFirmwareFileBytes + 1);
  const std::string too_large = "bytes (the largest flash of a known board holds 8388608 bytes)";
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {missing, "firmware file not found: " + missing},
      {dir_.string(), "firmware file is not a regular file: " + dir_.string()},
#ifndef _WIN32
      {fifo, "firmware file is not a regular file: " + fifo},
      {"/dev/zero", "firmware file is not a regular file: /dev/zero"},
#endif
      {huge, "firmware file too large: 4294967297 " + too_large},
      {just_over, "firmware file too large: 8388625 " + too_large},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call_error(args(c.path), "flash_firmware_file"), c.error) << c.path;
  EXPECT_THAT(call_error({{"path", 7}, {"nonce", ""}, {"sha256", ""}}, "flash_firmware_file"),
              ::testing::StartsWith("invalid args `path` for command `flash_firmware_file`"));
  EXPECT_TRUE(recording_.flashed().empty());
  // A file is read at once: no download progress, only each update's outcome.
  EXPECT_EQ(sink_->events().size(), events_named("fw-update-result").size());
}

}  // namespace
}  // namespace veltra
