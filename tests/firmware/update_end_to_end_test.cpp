// Firmware updates end to end: the headless host with the simulated board, a loopback HTTP
// server for the image, and the board's flash checked afterwards.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include "config/boards.hpp"
#include "firmware/decrypt.hpp"
#include "firmware_test_util.hpp"
#include "support/child_process.hpp"
#include "support/http/http_test_server.hpp"
#include "uboot/transport.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::HeadlessHost;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpTestServer;
using testing::kTestKey;
using testing::kTestNonce;

Bytes make_image(std::size_t size) {
  Bytes image(size);
  for (std::size_t i = 0; i < size; ++i)
    image[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return image;
}

// The "fw-progress" payloads of a run with the loader stage and `write_size` blocks.
std::vector<Json> expected_progress(std::size_t image_size, std::size_t write_size) {
  std::vector<Json> events;
  for (const char* stage :
       {"Entering UBOOT…", "Preparing loader…", "Starting loader…", "Erasing…", "Writing…"}) {
    events.push_back({{"stage", stage}});
  }
  for (std::size_t end = write_size;; end += write_size) {
    end = std::min(end, image_size);
    events.push_back({{"percent", end * 100 / image_size}});
    if (end == image_size) break;
  }
  events.push_back({{"stage", "Resetting…"}});
  events.push_back({{"done", true}});
  return events;
}

class FirmwareUpdateEndToEnd : public ::testing::Test {
 protected:
  const Bytes plain_ = make_image(10'000);
  const Bytes sealed_ = testing::seal(kTestKey, kTestNonce, plain_);
  HttpTestServer server_{[this](const HttpRequest& request) {
    if (request.target == "/plain.bin") {
      return HttpResponse::status(200, "OK", testing::to_string(plain_));
    }
    if (request.target == "/sealed.bin") {
      return HttpResponse::status(200, "OK", testing::to_string(sealed_));
    }
    if (request.target == "/empty.bin") return HttpResponse::status(200, "OK");
    return HttpResponse::status(404, "Not Found");
  }};
  int next_id_ = 1;

  Json call(HeadlessHost& host, const std::string& cmd, const Json& args) {
    return host.call(next_id_++, cmd, args, 60s);
  }

  Json update(HeadlessHost& host, const std::string& path, const std::string& nonce,
              const std::string& digest) {
    return call(host, "flash_firmware_elevated",
                {{"url", server_.url(path)}, {"nonce", nonce}, {"sha256", digest}});
  }

  // The lines kept may include replies, which have no "event".
  static std::vector<Json> progress(HeadlessHost& host) {
    std::vector<Json> payloads;
    for (const Json& event : host.events()) {
      if (event.value("event", "") == "fw-progress") payloads.push_back(event["payload"]);
    }
    return payloads;
  }

  // The outcome of the last update: its "fw-update-result" payload, which must be the update's
  // last event before the reply. The link's own events (the board reconnecting after its
  // update, its lines, telemetry) come when they come and may fall in between.
  static Json result_event(HeadlessHost& host) {
    static const std::set<std::string> link_events = {"device-status", "hid-rx-data",
                                                      "telemetry-update", "hid-open-error"};
    const auto& events = host.events();
    const auto last = std::find_if(events.rbegin(), events.rend(), [](const Json& line) {
      return !link_events.contains(line.value("event", ""));
    });
    EXPECT_NE(last, events.rend()) << "no update event";
    if (last == events.rend()) return Json();
    EXPECT_EQ(last->value("event", ""), "fw-update-result") << last->dump();
    return last->value("payload", Json());
  }

  Json flash_digest(HeadlessHost& host, std::size_t length) {
    return call(host, "sim_usb_flash_sha256", {{"offset", 0}, {"length", length}});
  }

  std::size_t write_size(HeadlessHost& host) {
    const Json state = call(host, "sim_usb_state", Json::object());
    return state["ok"]["config"]["write_size"].get<std::size_t>();
  }

  // Flashes the image at `path` and checks the reply, the events and the flash contents.
  void expect_flashed(HeadlessHost& host, const std::string& path, const std::string& nonce,
                      const std::string& digest) {
    const std::size_t block = write_size(host);
    const Json reply = update(host, path, nonce, digest);
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(reply["ok"], Json(nullptr));
    EXPECT_EQ(progress(host), expected_progress(plain_.size(), block));
    // The board came back running the new image and said so.
    Json outcome = result_event(host);
    ASSERT_TRUE(outcome["seconds"].is_number()) << outcome.dump();
    EXPECT_GT(outcome["seconds"].get<double>(), 0);
    outcome["seconds"] = 0;
    EXPECT_EQ(outcome,
              (Json{{"ok", true},
                    {"error", nullptr},
                    {"device", "1-1"},
                    {"serial_number", "SIM0001"},
                    {"product", "Veltra Lite"},
                    {"board", "running"},
                    {"version_before", "1.4.2"},
                    {"version_after", "image-" + testing::sha256_hex(plain_).substr(0, 16)},
                    {"flash_capacity", kSimulatedFlashCapacity},
                    {"image_size", plain_.size()},
                    {"seconds", 0}}));
    EXPECT_EQ(flash_digest(host, plain_.size())["ok"], testing::sha256_hex(plain_));
  }

  // Checks that a failed update reported `error` and left the board alone, and said so.
  void expect_refused(HeadlessHost& host, const Json& reply, const std::string& error) {
    EXPECT_EQ(reply.value("err", ""), error) << reply.dump();
    EXPECT_TRUE(progress(host).empty());
    const Json outcome = result_event(host);
    EXPECT_EQ(outcome["ok"], false);
    EXPECT_EQ(outcome["error"], error);
    EXPECT_EQ(outcome["board"], "untouched");
    EXPECT_EQ(call(host, "sim_usb_log", Json::object())["ok"], Json::array());
    EXPECT_EQ(call(host, "sim_usb_state", Json::object())["ok"]["state"], "runtime");
  }
};

TEST_F(FirmwareUpdateEndToEnd, UnencryptedImageIsFlashed) {
  HeadlessHost host({"--simulate"});
  expect_flashed(host, "/plain.bin", "", "");
}

TEST_F(FirmwareUpdateEndToEnd, EncryptedImageIsDecryptedAndFlashedByABuildWithAKey) {
  HeadlessHost host({"--simulate"}, {}, VELTRA_TEST_KEY_APP_BINARY);
  expect_flashed(host, "/sealed.bin", std::string(kTestNonce), testing::sha256_hex(plain_));
}

TEST_F(FirmwareUpdateEndToEnd, WrongDigestLeavesTheBoardUntouched) {
  HeadlessHost host({"--simulate"}, {}, VELTRA_TEST_KEY_APP_BINARY);
  const Json reply = update(host, "/sealed.bin", std::string(kTestNonce), std::string(64, '0'));
  expect_refused(host, reply, std::string(contract::text::digest_mismatch));
}

TEST_F(FirmwareUpdateEndToEnd, FailedDownloadSendsNoEvent) {
  HeadlessHost host({"--simulate"});
  const Json reply = update(host, "/missing.bin", "", "");
  expect_refused(host, reply,
                 "fetch firmware: HTTP status client error (404 Not Found) for url (" +
                     server_.url("/missing.bin") + ")");
}

TEST_F(FirmwareUpdateEndToEnd, BuildWithoutKeyRefusesEncryptedImages) {
  // This program is linked with the key of the build, like the app.
  if (build_firmware_key()) GTEST_SKIP() << "this build carries a firmware key";
  HeadlessHost host({"--simulate"});
  const Json reply =
      update(host, "/sealed.bin", std::string(kTestNonce), testing::sha256_hex(plain_));
  expect_refused(host, reply, std::string(contract::text::no_firmware_key));
}

TEST_F(FirmwareUpdateEndToEnd, TwoUpdatesAtOnceEachProgramTheirBoard) {
  HeadlessHost host({"--simulate"}, {"VELTRA_SIM_SCENARIO=" VELTRA_SOURCE_DIR
                                     "/src/sim/scenarios/two_boards.json"});
  Json args = {{"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", ""}};
  args["device"] = "1-1";  // the boards sit in the sockets they were attached to
  host.send({{"id", "first"}, {"cmd", "flash_firmware_elevated"}, {"args", args}});
  args["device"] = "1-2";
  host.send({{"id", "second"}, {"cmd", "flash_firmware_elevated"}, {"args", args}});
  std::vector<Json> replies;
  while (replies.size() < 2) {
    Json line = host.next(60s);
    ASSERT_FALSE(line.is_discarded()) << "a reply is missing";
    if (line.contains("event")) {
      host.events().push_back(line);
    } else if (line.contains("id")) {
      replies.push_back(line);
    }
  }
  for (const Json& reply : replies)
    EXPECT_EQ(reply.value("ok", Json("error")), Json(nullptr)) << reply.dump();
  EXPECT_EQ(std::count(host.events().begin(), host.events().end(),
                       Json{{"event", "fw-progress"}, {"payload", {{"done", true}}}}),
            2);
  for (const char* board : {"lite", "pro"}) {
    const Json digest = call(host, "sim_usb_flash_sha256",
                             {{"board", board}, {"offset", 0}, {"length", plain_.size()}});
    EXPECT_EQ(digest["ok"], testing::sha256_hex(plain_)) << board;
  }
  EXPECT_EQ(server_.requests().size(), 2u);
}

// ---- one board, chosen ---------------------------------------------------------------------

// A scenario file written for one test, removed with it.
class ScenarioFile {
 public:
  ScenarioFile(const std::string& source, const std::function<void(Json&)>& change)
      : path_(std::filesystem::temp_directory_path() /
              ("veltra-scenario-" + std::to_string(::getpid()) + "-" + std::to_string(++count_) +
               ".json")) {
    std::ifstream in(std::string(VELTRA_SOURCE_DIR "/src/sim/scenarios/") + source);
    Json scenario = Json::parse(in);
    change(scenario);
    std::ofstream(path_) << scenario.dump(2);
  }
  ~ScenarioFile() { std::filesystem::remove(path_); }
  std::string env() const { return "VELTRA_SIM_SCENARIO=" + path_.string(); }

 private:
  static inline int count_ = 0;
  std::filesystem::path path_;
};

std::string scenario_env(const char* name) {
  return std::string("VELTRA_SIM_SCENARIO=" VELTRA_SOURCE_DIR "/src/sim/scenarios/") + name;
}

// Without access to the board's device files (on Linux: no device-access rule installed), the
// page learns why the board does not connect, once, and an update says why the board never
// came in update mode.
TEST_F(FirmwareUpdateEndToEnd, WithoutAccessToTheBoardBothFailuresSaySo) {
  ScenarioFile scenario("default.json", [](Json& description) {
    for (Json& interface : description["boards"][0]["interfaces"])
      interface["open_error"] = "Permission denied";
  });
  HeadlessHost host({"--simulate"}, {scenario.env()});
  const Json injected = call(host, "sim_usb_inject", {{"fault", "open"}, {"error", "Access"}});
  ASSERT_TRUE(injected.contains("ok")) << injected.dump();
  const auto refused = host.wait_event("hid-open-error");
  ASSERT_TRUE(refused) << "no hid-open-error event";
  EXPECT_EQ((*refused)["payload"],
            (Json{{"path", "/dev/hidraw-sim0"}, {"error", "hidapi error: Permission denied"}}));
  // The board is the only one attached, so it is the target; the wait for it takes 20 s.
  const Json reply = update(host, "/plain.bin", "", "");
  EXPECT_EQ(reply.value("err", ""),
            std::string("timed out waiting for UBOOT device: ") + contract::text::no_uboot_device +
                "; the reboot request could not open the running board: usb open: Access "
                "denied (insufficient permissions)");
  // The scans went on all the while, every 1.2 s, without repeating the event.
  EXPECT_EQ(std::ranges::count_if(
                host.events(),
                [](const Json& event) { return event.value("event", "") == "hid-open-error"; }),
            0);
}

class FirmwareUpdateTargets : public FirmwareUpdateEndToEnd {
 protected:
  // The SHA-256 of each board's flash over the image's length, by board id.
  std::map<std::string, std::string> flashes(HeadlessHost& host, std::size_t count) {
    std::map<std::string, std::string> digests;
    for (std::size_t i = 1; i <= count; ++i) {
      const std::string board = "board" + std::to_string(i);
      digests[board] = call(host, "sim_usb_flash_sha256",
                            {{"board", board}, {"offset", 0}, {"length", plain_.size()}})["ok"];
    }
    return digests;
  }
  Json plain_args(std::optional<std::string> device = std::nullopt) {
    Json args = {{"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", ""}};
    if (device) args["device"] = *device;
    return args;
  }
  // Expects that exactly `board` of `count` boards now holds the image.
  void expect_only(HeadlessHost& host, std::size_t count, const std::string& board,
                   const std::map<std::string, std::string>& before) {
    const auto after = flashes(host, count);
    for (const auto& [id, digest] : after) {
      if (id == board) {
        EXPECT_EQ(digest, testing::sha256_hex(plain_)) << id << " was not updated";
      } else {
        EXPECT_EQ(digest, before.at(id)) << id << " was touched";
      }
    }
  }
};

TEST_F(FirmwareUpdateTargets, OnlyTheNamedBoardOfThreeIsUpdated) {
  HeadlessHost host({"--simulate"}, {scenario_env("three_boards.json")});
  const auto before = flashes(host, 3);
  const Json reply = call(host, "flash_firmware_elevated", plain_args("1-2"));
  ASSERT_EQ(reply.value("ok", Json("error")), Json(nullptr)) << reply.dump();
  expect_only(host, 3, "board2", before);
  // The others never left their firmware.
  for (const char* board : {"board1", "board3"}) {
    EXPECT_EQ(call(host, "sim_usb_state", {{"board", board}})["ok"]["state"], "runtime") << board;
  }
}

TEST_F(FirmwareUpdateTargets, TheBoardConnectedOverHidIsTheDefault) {
  HeadlessHost host({"--simulate"}, {scenario_env("twins.json")});
  // The second twin, so that "the first one found" would be the wrong one.
  ASSERT_EQ(call(host, "connect_hid", {{"path", "/dev/hidraw-sim2"}}).value("ok", Json("error")),
            Json(nullptr));
  const Json listed = call(host, "list_devices", Json::object());
  ASSERT_EQ(listed["ok"].at(0)["location"], "1-2") << listed.dump();
  const auto before = flashes(host, 2);
  const Json reply = call(host, "flash_firmware_elevated", plain_args());
  ASSERT_EQ(reply.value("ok", Json("error")), Json(nullptr)) << reply.dump();
  expect_only(host, 2, "board2", before);
}

TEST_F(FirmwareUpdateTargets, AnUnclearChoiceIsRefusedWithNothingTouched) {
  // Keyboard interfaces only: the HID link connects to neither twin, so nothing chooses for
  // the caller.
  ScenarioFile keyboards("twins.json", [](Json& scenario) {
    for (Json& board : scenario["boards"]) {
      for (Json& interface : board["interfaces"])
        interface["usage_page"] = "0x0001";
    }
  });
  HeadlessHost host({"--simulate"}, {keyboards.env()});
  const auto before = flashes(host, 2);
  const struct {
    Json args;
    std::string error;
  } cases[] = {
      {plain_args(),
       "more than one board is attached (USB locations 1-1, 1-2): choose the board to update by "
       "its USB location"},
      {plain_args("1-7"), "no board at USB location 1-7 (attached: 1-1, 1-2)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(host, "flash_firmware_elevated", c.args).value("err", ""), c.error);
  EXPECT_TRUE(server_.requests().empty()) << "refused before the download";
  EXPECT_TRUE(progress(host).empty());
  for (const char* board : {"board1", "board2"}) {
    EXPECT_EQ(call(host, "sim_usb_log", {{"board", board}})["ok"], Json::array()) << board;
    EXPECT_EQ(call(host, "sim_usb_state", {{"board", board}})["ok"]["state"], "runtime") << board;
  }
  EXPECT_EQ(flashes(host, 2), before);
  // Named, the same update goes through to that board alone.
  ASSERT_EQ(call(host, "flash_firmware_elevated", plain_args("1-1")).value("ok", Json("error")),
            Json(nullptr));
  expect_only(host, 2, "board1", before);
}

TEST_F(FirmwareUpdateTargets, ImagesThatFailTheirCheckNeverReachTheBoard) {
  HeadlessHost host({"--simulate"});
  const Json wrong_digest = {
      {"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", std::string(64, '0')}};
  expect_refused(host, call(host, "flash_firmware_elevated", wrong_digest),
                 std::string(contract::text::digest_mismatch));
  EXPECT_EQ(result_event(host)["image_size"], nullptr);
  const Json empty = {{"url", server_.url("/empty.bin")}, {"nonce", ""}, {"sha256", ""}};
  expect_refused(host, call(host, "flash_firmware_elevated", empty), "empty firmware image");
  EXPECT_EQ(result_event(host)["image_size"], 0);
}

// An image larger than the board's flash would be cut short after the whole flash was erased:
// it is refused before the reboot request, by the sizes the board table gives.
TEST_F(FirmwareUpdateTargets, AnImageLargerThanTheBoardsFlashIsRefusedBeforeTheBoardIsTouched) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("veltra-huge-" + std::to_string(::getpid()) + ".bin");
  std::ofstream(path).close();
  std::filesystem::resize_file(path, kSimulatedFlashCapacity + 1);
  HeadlessHost host({"--simulate"});
  const std::string before = flash_digest(host, kSimulatedFlashCapacity)["ok"];
  const Json reply =
      call(host, "flash_firmware_file", {{"path", path.string()}, {"nonce", ""}, {"sha256", ""}});
  std::filesystem::remove(path);
  expect_refused(host, reply,
                 "firmware image too large for the board: 8388609 bytes, its flash holds "
                 "8388608 bytes");
  const Json outcome = result_event(host);
  EXPECT_EQ(outcome["device"], "1-1");
  EXPECT_EQ(outcome["flash_capacity"], kSimulatedFlashCapacity);
  EXPECT_EQ(outcome["image_size"], kSimulatedFlashCapacity + 1);
  EXPECT_EQ(flash_digest(host, kSimulatedFlashCapacity)["ok"], before);
}

TEST_F(FirmwareUpdateTargets, AFileOnDiskIsFlashedLikeADownload) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("veltra-image-" + std::to_string(::getpid()) + ".bin");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(plain_.data()),
             static_cast<std::streamsize>(plain_.size()));
  HeadlessHost host({"--simulate"});
  const Json reply = call(host, "flash_firmware_file",
                          {{"path", path.string()},
                           {"nonce", ""},
                           {"sha256", testing::sha256_hex(plain_)},
                           {"device", "1-1"}});
  std::filesystem::remove(path);
  ASSERT_EQ(reply.value("ok", Json("error")), Json(nullptr)) << reply.dump();
  EXPECT_EQ(progress(host), expected_progress(plain_.size(), write_size(host)));
  EXPECT_EQ(flash_digest(host, plain_.size())["ok"], testing::sha256_hex(plain_));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FirmwareUpdateTargets, DownloadProgressIsReportedBeforeTheBoardIsTouched) {
  HeadlessHost host({"--simulate"});
  ASSERT_EQ(call(host, "flash_firmware_elevated", plain_args()).value("ok", Json("error")),
            Json(nullptr));
  std::vector<std::string> order;
  for (const Json& event : host.events())
    order.push_back(event["event"]);
  const auto first_flash = std::ranges::find(order, "fw-progress");
  const auto last_download =
      std::ranges::find(order.rbegin(), order.rend(), "fw-download-progress");
  ASSERT_NE(last_download, order.rend());
  EXPECT_LT(std::distance(order.begin(), last_download.base()) - 1,
            std::distance(order.begin(), first_flash));
  const auto download =
      std::ranges::find_if(host.events() | std::views::reverse,
                           [](const Json& e) { return e["event"] == "fw-download-progress"; });
  EXPECT_EQ((*download)["payload"], (Json{{"received", plain_.size()}, {"total", plain_.size()}}));
}

// ---- the process does not end under a running update ----------------------------------------

class UpdateAtShutdown : public FirmwareUpdateEndToEnd {
 protected:
  // Starts an update and returns once it has reached `stage` (a stage text, or "percent").
  void start_update_until(HeadlessHost& host, const std::string& stage) {
    host.send({{"id", "update"},
               {"cmd", "flash_firmware_elevated"},
               {"args", {{"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", ""}}}});
    for (;;) {
      Json line = host.next(30s);
      ASSERT_FALSE(line.is_discarded()) << "the update never reached " << stage;
      host.events().push_back(line);
      if (line.value("event", "") != "fw-progress") continue;
      const Json& payload = line["payload"];
      if (payload.value("stage", "") == stage ||
          (stage == "percent" && payload.contains("percent")))
        return;
    }
  }
  // Everything the host writes until its output ends.
  static void read_to_the_end(HeadlessHost& host) {
    for (Json line = host.next(60s); !line.is_discarded(); line = host.next(60s))
      host.events().push_back(line);
  }
  static std::optional<Json> reply(HeadlessHost& host) {
    for (const Json& line : host.events()) {
      if (line.value("id", Json()) == "update") return line;
    }
    return std::nullopt;
  }
};

TEST_F(UpdateAtShutdown, EndOfInputAtAnyStageLetsTheUpdateFinishAndAnswer) {
  for (const std::string stage :
       {"Entering UBOOT…", "Preparing loader…", "Erasing…", "percent", "Resetting…"}) {
    HeadlessHost host({"--simulate"});
    start_update_until(host, stage);
    host.process().close_stdin();
    read_to_the_end(host);
    const auto answer = reply(host);
    ASSERT_TRUE(answer) << stage << ": no reply";
    EXPECT_EQ(answer->value("ok", Json("error")), Json(nullptr)) << stage << ": " << answer->dump();
    EXPECT_EQ(progress(host), expected_progress(plain_.size(), 4096)) << stage;
    EXPECT_EQ(host.process().wait(10s), 0) << stage;
    // From erasing on, the rest of this small update may be over before the host reads the end
    // of its input; before that, the board's restart and the loader take most of a second.
    if (stage != "Entering UBOOT…" && stage != "Preparing loader…") continue;
    EXPECT_NE(host.process().stderr_text().find(
                  "[SHUTDOWN] waiting for the running firmware update to finish before exiting"),
              std::string::npos)
        << stage;
  }
}

#ifndef _WIN32  // SIGTERM and SIGINT as such
TEST_F(UpdateAtShutdown, AFirstSignalWaitsForTheUpdateAndASecondEndsAtOnce) {
  {
    HeadlessHost host({"--simulate"});
    start_update_until(host, "Erasing…");
    host.process().send_signal(SIGTERM);
    read_to_the_end(host);
    ASSERT_TRUE(reply(host));
    EXPECT_EQ(reply(host)->value("ok", Json("error")), Json(nullptr));
    EXPECT_EQ(host.process().wait(10s), 0);
  }
  {  // The second signal does not wait for the update: it never answers.
    HeadlessHost host({"--simulate"});
    start_update_until(host, "Preparing loader…");
    host.process().send_signal(SIGTERM);
    host.process().send_signal(SIGINT);
    read_to_the_end(host);
    EXPECT_FALSE(reply(host));
    EXPECT_EQ(host.process().wait(10s), 0);
    EXPECT_NE(host.process().stderr_text().find("[SHUTDOWN] quitting now"), std::string::npos);
  }
  {  // With nothing running, end of input still ends the host at once.
    HeadlessHost host({"--simulate"});
    host.process().close_stdin();
    EXPECT_EQ(host.process().wait(10s), 0);
    EXPECT_EQ(host.process().stderr_text().find("[SHUTDOWN]"), std::string::npos);
  }
}
#endif

// ---- boards in update mode -----------------------------------------------------------------

TEST_F(FirmwareUpdateEndToEnd, ABoardLeftInUpdateModeIsListedAndBroughtBack) {
  HeadlessHost host({"--simulate"}, {scenario_env("in_update_mode.json")});
  EXPECT_EQ(call(host, "list_devices", Json::object())["ok"], Json::array());
  const Json listed = call(host, "list_uboot_devices", Json::object());
  EXPECT_EQ(
      listed["ok"].dump(),
      R"([{"location":"1-1","vendor_id":19530,"product_id":9538,"product_string":"UBOOT1.00"}])");
  EXPECT_EQ(call(host, "leave_uboot_mode", {{"device", "1-9"}}).value("err", ""),
            "no board in update mode at USB location 1-9");
  ASSERT_EQ(call(host, "leave_uboot_mode", {{"device", "1-1"}}).value("ok", Json("error")),
            Json(nullptr));
  // The board runs its firmware again: its HID interface comes back and is connected.
  ASSERT_TRUE(host.wait_event("device-status", 15s));
  EXPECT_EQ(call(host, "list_uboot_devices", Json::object())["ok"], Json::array());
  EXPECT_EQ(call(host, "list_devices", Json::object())["ok"].at(0)["location"], "1-1");
}

TEST_F(FirmwareUpdateEndToEnd, AnInterruptedUpdateCanBeRecoveredAndRedone) {
  HeadlessHost host({"--simulate"});
  // The second flash block fails three times: the update stops with the board in update mode.
  ASSERT_EQ(call(host, "sim_usb_inject", {{"fault", "flash_write"}, {"block", 1}, {"times", 3}})
                .value("ok", Json("error")),
            Json(nullptr));
  const Json failed = call(host, "flash_firmware_elevated",
                           {{"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", ""}});
  ASSERT_TRUE(failed.contains("err")) << failed.dump();
  // The reply is the error alone; where the board is comes in the outcome.
  Json outcome = result_event(host);
  EXPECT_EQ(outcome["error"], failed["err"]);
  EXPECT_EQ(outcome["board"], "update-mode");
  EXPECT_EQ(outcome["device"], "1-1");
  EXPECT_EQ(outcome["version_before"], "1.4.2");
  EXPECT_EQ(outcome["version_after"], nullptr);
  EXPECT_EQ(call(host, "list_uboot_devices", Json::object())["ok"].at(0)["location"], "1-1");
  // Another update reaches the board where it is, in update mode; its capacity is not known
  // there, so the size check is skipped and the outcome says so.
  const Json redone = call(host, "flash_firmware_elevated",
                           {{"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", ""}});
  ASSERT_EQ(redone.value("ok", Json("error")), Json(nullptr)) << redone.dump();
  outcome = result_event(host);
  EXPECT_EQ(outcome["flash_capacity"], nullptr);
  EXPECT_EQ(outcome["version_before"], nullptr);
  EXPECT_EQ(outcome["board"], "running");
  EXPECT_EQ(outcome["product"], "Veltra Lite");
  EXPECT_EQ(outcome["version_after"], "image-" + testing::sha256_hex(plain_).substr(0, 16));
  EXPECT_EQ(flash_digest(host, plain_.size())["ok"], testing::sha256_hex(plain_));
}

TEST_F(FirmwareUpdateEndToEnd, ABoardThatDropsOffTheBusDuringTheWriteIsReportedGone) {
  HeadlessHost host({"--simulate"});
  ASSERT_EQ(call(host, "sim_usb_inject", {{"fault", "vanish"}, {"opcode", "0xfb04"}})
                .value("ok", Json("error")),
            Json(nullptr));
  const Json failed = update(host, "/plain.bin", "", "");
  ASSERT_TRUE(failed.contains("err")) << failed.dump();
  const Json outcome = result_event(host);
  EXPECT_EQ(outcome["error"], failed["err"]);
  EXPECT_EQ(outcome["board"], "gone");
  EXPECT_EQ(outcome["device"], "1-1");
}

// A board restarts after its update; an update for it started meanwhile (a second one right
// after the first) waits for it instead of finding no board there.
TEST_F(FirmwareUpdateEndToEnd, AnUpdateForABoardStillRestartingWaitsForIt) {
  HeadlessHost host({"--simulate"});
  ASSERT_TRUE(call(host, "sim_usb_configure", {{"usb", {{"boot_delay_ms", 1500}}}}).contains("ok"));
  Json args = {{"url", server_.url("/plain.bin")}, {"nonce", ""}, {"sha256", ""}};
  args["device"] = "1-1";
  host.send({{"id", "first"}, {"cmd", "flash_firmware_elevated"}, {"args", args}});
  std::vector<Json> replies;
  bool second_sent = false;
  while (replies.size() < 2) {
    Json line = host.next(60s);
    ASSERT_FALSE(line.is_discarded()) << "a reply is missing";
    if (!line.contains("event")) {
      replies.push_back(line);
      continue;
    }
    // The first board has been reset and is booting: the second update starts now.
    if (!second_sent && line["payload"] == Json{{"done", true}}) {
      host.send({{"id", "second"}, {"cmd", "flash_firmware_elevated"}, {"args", args}});
      second_sent = true;
    }
  }
  for (const Json& reply : replies)
    EXPECT_EQ(reply.value("ok", Json("error")), Json(nullptr)) << reply.dump();
  EXPECT_EQ(flash_digest(host, plain_.size())["ok"], testing::sha256_hex(plain_));
}

}  // namespace
}  // namespace veltra
