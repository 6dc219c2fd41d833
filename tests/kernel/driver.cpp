// veltra-kernel-driver: the scenarios of the kernel tests (docs/kernel-tests.md), run inside the
// guest that scripts/kernel-test boots. It starts the board gadget (the simulated board as a
// real USB device on dummy_hcd) and the unmodified headless host, which talks to the board
// through the kernel's hidraw and usbfs, and prints one line per scenario on the console:
// "PASS name" or "FAIL name: why". The first line, "SCENARIOS a b …", names them all, so that
// the runner notices one that never reported.
//
//   veltra-kernel-driver --bin FOLDER   (the folder holding veltra-connect, the gadget, jlflash)
#include <sys/klog.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "config/app.hpp"
#include "config/boards.hpp"
#include "core/json.hpp"
#include "sim/usb_board.hpp"
#include "sim/usb_world.hpp"
#include "support/child_process.hpp"
#include "uboot/text.hpp"

namespace {

using namespace std::chrono_literals;
using veltra::fail;
using veltra::Json;
using veltra::Result;
using veltra::Status;
using Clock = std::chrono::steady_clock;

constexpr const char* kControlSocket = "/run/veltra-gadget.sock";
constexpr const char* kHostLog = "/tmp/host.log";
constexpr const char* kBoardLocation = "1-1";  // the first port of dummy_hcd's root hub

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

std::string kernel_log() {
  const int size = klogctl(10 /* SYSLOG_ACTION_SIZE_BUFFER */, nullptr, 0);
  std::string buffer(size > 0 ? size : 1 << 16, '\0');
  const int got = klogctl(3 /* SYSLOG_ACTION_READ_ALL */, buffer.data(), buffer.size());
  buffer.resize(got > 0 ? got : 0);
  return buffer;
}

// Polls `done` every 50 ms until it holds or `timeout` passes.
bool eventually(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// One request on the gadget's control socket.
Result<Json> gadget(const Json& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", kControlSocket);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return fail("the gadget's control socket does not answer");
  }
  const std::string line = request.dump() + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return fail("the gadget's control socket took no request");
  }
  std::string reply;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n')
    reply.push_back(c);
  ::close(fd);
  Json answer = Json::parse(reply, nullptr, false);
  if (answer.is_discarded()) return fail("the gadget answered " + reply);
  if (answer.contains("err")) return fail("gadget: " + answer["err"].get<std::string>());
  return answer["ok"];
}

// The unmodified headless host, its standard error kept in a file (a pipe nobody reads during
// a long update would stall it).
class Host {
 public:
  explicit Host(const std::string& bin)
      : child_("/bin/sh", {"-c", "exec " + bin + "/veltra-connect --headless 2>>" + kHostLog}) {}

  // Sends a command and waits for its reply; events seen meanwhile are kept.
  Json call(const std::string& cmd, const Json& args = Json::object(),
            std::chrono::milliseconds timeout = 10s) {
    const int id = next_id_++;
    child_.write_line(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto line = read(deadline);
      if (!line) break;
      if (line->contains("id") && (*line)["id"] == id) return *line;
    }
    return Json{{"err", "no reply to " + cmd + " within the time-out"}};
  }

  // The first event with this name whose payload satisfies `match`, among those kept or still
  // to come; the ones before it are dropped.
  std::optional<Json> wait_event(const std::string& name, std::chrono::milliseconds timeout,
                                 const std::function<bool(const Json&)>& match = {}) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      while (!events_.empty()) {
        Json event = events_.front();
        events_.erase(events_.begin());
        if (event["event"] == name && (!match || match(event["payload"]))) return event;
      }
      if (Clock::now() >= deadline || !read(deadline)) return std::nullopt;
    }
  }
  void forget_events() {
    events_.clear();
    arrivals_.clear();
  }
  std::vector<Json>& events() { return events_; }
  // When the first kept event with this name and payload arrived.
  std::optional<Clock::time_point> arrival(const std::string& name, const Json& payload) const {
    for (std::size_t i = 0; i < events_.size() && i < arrivals_.size(); ++i) {
      if (events_[i]["event"] == name && events_[i]["payload"] == payload) return arrivals_[i];
    }
    return std::nullopt;
  }

 private:
  // Reads one line; an event is kept, and returned too.
  std::optional<Json> read(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = child_.read_line(left);
    if (!line) return std::nullopt;
    Json json = Json::parse(*line, nullptr, false);
    if (json.is_discarded()) return Json::object();
    if (json.contains("event")) {
      arrivals_.push_back(Clock::now());
      events_.push_back(json);
    }
    return json;
  }

  veltra::testing::ChildProcess child_;
  std::vector<Json> events_;
  std::vector<Clock::time_point> arrivals_;
  int next_id_ = 1;
};

// Runs a program to its end: exit status and standard output.
struct Ran {
  int status = -1;
  std::string output;
};
Ran run_program(const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds timeout) {
  veltra::testing::ChildProcess child(program, args);
  Ran ran;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto line = child.read_line(200ms);
    if (line) ran.output += *line + "\n";
    if (auto status = child.wait(0ms)) {
      while (auto rest = child.read_line(50ms))
        ran.output += *rest + "\n";
      ran.status = *status;
      return ran;
    }
  }
  return ran;
}

std::vector<std::uint8_t> test_image(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> image(size);
  std::uint32_t state = 0x9E3779B9u * (seed + 1);
  for (auto& byte : image) {
    state = state * 1'664'525u + 1'013'904'223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return image;
}

struct Context {
  std::string bin;
  std::unique_ptr<Host> host;
  std::string hid_path;
  Json hid_entry;
  double update_seconds = 0;
  double board_back_seconds = 0;  // from the update's "done" to its reply
  Json outcome;                   // the last update's "fw-update-result"
};

#define EXPECT_OR_FAIL(condition, why)  \
  do {                                  \
    if (!(condition)) return fail(why); \
  } while (false)

std::string sysfs_location_of(std::uint16_t vendor, std::uint16_t product) {
  for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/usb/devices")) {
    const auto dir = entry.path();
    if (!std::filesystem::exists(dir / "idVendor")) continue;
    if (trimmed(read_text(dir / "idVendor")) == veltra::hex_text(vendor, 4).substr(2) &&
        trimmed(read_text(dir / "idProduct")) == veltra::hex_text(product, 4).substr(2)) {
      return dir.filename().string();
    }
  }
  return "";
}

// ---- scenarios ---------------------------------------------------------------------------------

Status list_board(Context& c) {
  Json reply = c.host->call("list_devices");
  EXPECT_OR_FAIL(reply.contains("ok") && reply["ok"].is_array(), "list_devices: " + reply.dump());
  for (const Json& entry : reply["ok"]) {
    if (entry.value("vendor_id", 0) == 0x4C4A && entry.value("product_id", 0) == 0x4155) {
      c.hid_entry = entry;
    }
  }
  EXPECT_OR_FAIL(!c.hid_entry.is_null(), "the board is not listed: " + reply.dump());
  const Json& e = c.hid_entry;
  c.hid_path = e.value("path", "");
  EXPECT_OR_FAIL(c.hid_path.starts_with("/dev/hidraw"), "path " + e.dump());
  EXPECT_OR_FAIL(e.value("usage_page", 0) == 0xFF00 && e.value("interface_number", -1) == 0,
                 "usage page or interface " + e.dump());
  EXPECT_OR_FAIL(e.value("product_string", "") == "Veltra Lite" &&
                     e.value("manufacturer_string", "") == "Brisklane",
                 "strings " + e.dump());
  EXPECT_OR_FAIL(e.value("location", "") == kBoardLocation, "location " + e.dump());
  return {};
}

Status connect_board(Context& c) {
  Json reply = c.host->call("connect_hid", {{"path", c.hid_path}});
  EXPECT_OR_FAIL(reply.contains("ok"), "connect_hid: " + reply.dump());
  EXPECT_OR_FAIL(c.host->wait_event("device-status", 5s, [](const Json& p) { return p == true; }),
                 "no device-status true");
  return {};
}

// Sends a line and waits for the firmware's answer among the hid-rx-data events.
Status expect_answer(Context& c, const std::string& line, const std::string& answer) {
  c.host->forget_events();
  Json reply = c.host->call("send_cmd", {{"cmd", line}});
  EXPECT_OR_FAIL(reply.contains("ok"), "send_cmd: " + reply.dump());
  std::string heard;
  auto found = c.host->wait_event("hid-rx-data", 5s, [&](const Json& payload) {
    if (payload.is_string()) heard += payload.get<std::string>();
    return heard.find(answer) != std::string::npos;
  });
  EXPECT_OR_FAIL(found, "no '" + answer + "' after '" + line + "'; heard: " + Json(heard).dump());
  return {};
}

Status console_answer(Context& c) {
  return expect_answer(c, "version", "version 1.4.2\r\n");
}

Status telemetry(Context& c) {
  auto event = c.host->wait_event("telemetry-update", 3s);
  EXPECT_OR_FAIL(event, "no telemetry-update within 3 s");
  const Json& p = (*event)["payload"];
  EXPECT_OR_FAIL(p.value("cpu_clk_mhz", 0) == 240 && p.value("total_ram_kb", 0.0) == 128.0 &&
                     p.value("top_task", "").size() > 0,
                 "telemetry " + p.dump());
  return {};
}

Status location_from_sysfs(Context& c) {
  const std::string sysfs = sysfs_location_of(0x4C4A, 0x4155);
  EXPECT_OR_FAIL(sysfs == c.hid_entry.value("location", ""), "sysfs has the board at '" + sysfs +
                                                                 "', the HID entry at " +
                                                                 c.hid_entry.value("location", ""));
  return {};
}

Status unplug_and_replug(Context& c) {
  const auto log_before = read_text(kHostLog).size();
  c.host->forget_events();
  if (auto done = gadget({{"cmd", "unplug"}}); !done) return fail(done.error());
  const bool dropped =
      c.host->wait_event("device-status", 10s, [](const Json& p) { return p == false; })
          .has_value();
  const std::string log = read_text(kHostLog).substr(log_before);
  EXPECT_OR_FAIL(dropped, "no device-status false after the unplug; host log: " + log);
  // hidraw's own words for a vanished node, as the simulator has them.
  EXPECT_OR_FAIL(log.find("hid_read_timeout: unexpected poll error (device disconnected)") !=
                     std::string::npos,
                 "the host log lacks hidraw's disconnect text: " + log);
  // The five-error path: five failed reads, then the board is closed.
  EXPECT_OR_FAIL(log.find("Read warning #5: ") != std::string::npos &&
                     log.find("Max consecutive read errors reached. Device disconnected.") !=
                         std::string::npos,
                 "the host did not take the five-error path: " + log);
  if (auto done = gadget({{"cmd", "replug"}}); !done) return fail(done.error());
  EXPECT_OR_FAIL(c.host->wait_event("device-status", 10s, [](const Json& p) { return p == true; }),
                 "no automatic reconnection after the replug");
  return expect_answer(c, "echo back", "back\r\n");
}

// The host reports the board's going and coming as "boards-changed" sets by itself, from the
// system's device notifications; prints the delays from the gadget's unbind and bind.
Status boards_follow_the_bus(Context& c) {
  const auto running_here = [](const Json& set) {
    return std::ranges::any_of(set.value("running", Json::array()), [](const Json& board) {
      return board.value("location", "") == kBoardLocation;
    });
  };
  c.host->forget_events();
  const auto unplugged = Clock::now();
  if (auto done = gadget({{"cmd", "unplug"}}); !done) return fail(done.error());
  EXPECT_OR_FAIL(c.host->wait_event("boards-changed", 10s,
                                    [&](const Json& set) { return !running_here(set); }),
                 "no set without the board after the unplug");
  const double gone_ms = seconds_since(unplugged) * 1000;
  const auto plugged = Clock::now();
  if (auto done = gadget({{"cmd", "replug"}}); !done) return fail(done.error());
  EXPECT_OR_FAIL(c.host->wait_event("boards-changed", 10s, running_here),
                 "no set with the board after the replug");
  const double back_ms = seconds_since(plugged) * 1000;
  std::printf("BOARDS-CHANGED-MS unplug %.0f plug %.0f\n", gone_ms, back_ms);
  EXPECT_OR_FAIL(c.host->wait_event("device-status", 10s, [](const Json& p) { return p == true; }),
                 "no automatic reconnection after the replug");
  return {};
}

// The firmware update of a file through the host, with its wall time; the reply's text.
Result<std::string> update(Context& c, const std::vector<std::uint8_t>& image,
                           std::vector<std::string>* stages = nullptr) {
  const std::string path = "/tmp/firmware.bin";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  c.host->forget_events();
  const auto start = Clock::now();
  Json reply = c.host->call("flash_firmware_file",
                            {{"path", path},
                             {"nonce", ""},
                             {"sha256", veltra::sim::sha256_hex(image)},
                             {"device", kBoardLocation}},
                            90s);
  c.update_seconds = seconds_since(start);
  c.outcome = Json();
  for (const Json& event : c.host->events()) {
    if (event["event"] == "fw-update-result") c.outcome = event["payload"];
  }
  const auto done = c.host->arrival("fw-progress", Json{{"done", true}});
  c.board_back_seconds = done ? seconds_since(*done) : 0;
  if (stages) {
    for (const Json& event : c.host->events()) {
      if (event["event"] == "fw-progress" && event["payload"].contains("stage")) {
        stages->push_back(event["payload"]["stage"]);
      }
    }
  }
  if (reply.contains("err")) return reply["err"].get<std::string>();
  return std::string();
}

Status full_update(Context& c) {
  const auto image = test_image(100 * 1024 + 300, 1);
  std::vector<std::string> stages;
  auto outcome = update(c, image, &stages);
  if (!outcome) return fail(outcome.error());
  EXPECT_OR_FAIL(outcome->empty(), "the update failed: " + *outcome);
  Json stage_list = stages;
  const bool with_loader = veltra::config::kHasLoaderImage;
  EXPECT_OR_FAIL((std::ranges::find(stages, "Starting loader…") != stages.end()) == with_loader,
                 "stages " + stage_list.dump());
  // The board came back running the image, and its flash holds it.
  auto digest = gadget({{"cmd", "flash_sha256"}, {"length", image.size()}});
  if (!digest) return fail(digest.error());
  const std::string expected = veltra::sim::sha256_hex(image);
  EXPECT_OR_FAIL(*digest == expected, "flash holds " + digest->dump() + ", image " + expected);
  auto state = gadget({{"cmd", "usb_state"}});
  if (!state) return fail(state.error());
  EXPECT_OR_FAIL((*state)["unerased_writes"] == 0 && (*state)["crc_errors"] == 0,
                 "the board found faults: " + state->dump());
  // usb-storage bound to the download mode before the host took it over.
  EXPECT_OR_FAIL(kernel_log().find("USB Mass Storage device detected") != std::string::npos,
                 "usb-storage never bound to the download mode");
  EXPECT_OR_FAIL(c.host->wait_event("device-status", 15s, [](const Json& p) { return p == true; }),
                 "the board did not come back after the update");
  std::printf("UPDATE-SECONDS %.1f\n", c.update_seconds);
  return expect_answer(c, "version", "version " + veltra::sim::image_version(expected));
}

// An image one byte larger than the board's flash: refused before the reboot request. The
// board never hears of it: no USB command, no reboot (its HID link stays up), flash unchanged.
Status oversized_image(Context& c) {
  const std::string path = "/tmp/oversized.bin";
  std::ofstream(path).close();
  std::filesystem::resize_file(path, veltra::kSimulatedFlashCapacity + 1);
  auto before = gadget({{"cmd", "usb_state"}});
  auto flash_before = gadget({{"cmd", "flash_sha256"}, {"length", 1 << 20}});
  if (!before || !flash_before) return fail("the gadget does not answer");
  c.host->forget_events();
  Json reply =
      c.host->call("flash_firmware_file",
                   {{"path", path}, {"nonce", ""}, {"sha256", ""}, {"device", "1-1"}}, 30s);
  std::filesystem::remove(path);
  const std::string expected =
      "firmware image too large for the board: 8388609 bytes, its flash "
      "holds 8388608 bytes";
  EXPECT_OR_FAIL(reply.value("err", "") == expected, "the update answered " + reply.dump());
  const auto& events = c.host->events();
  const auto result =
      std::ranges::find_if(events, [](const Json& e) { return e["event"] == "fw-update-result"; });
  EXPECT_OR_FAIL(result != events.end() && (*result)["payload"]["board"] == "untouched" &&
                     (*result)["payload"]["flash_capacity"] == veltra::kSimulatedFlashCapacity,
                 "events " + Json(events).dump());
  EXPECT_OR_FAIL(
      std::ranges::none_of(events,
                           [](const Json& e) {
                             return e["event"] == "fw-progress" ||
                                    (e["event"] == "device-status" && e["payload"] == false);
                           }),
      "the update went on: " + Json(events).dump());
  auto after = gadget({{"cmd", "usb_state"}});
  auto flash_after = gadget({{"cmd", "flash_sha256"}, {"length", 1 << 20}});
  if (!after || !flash_after) return fail("the gadget does not answer");
  EXPECT_OR_FAIL((*after)["state"] == "runtime" && (*after)["commands"] == (*before)["commands"],
                 "the board was touched: " + after->dump());
  EXPECT_OR_FAIL(*flash_after == *flash_before, "the flash changed");
  return expect_answer(c, "echo still here", "still here\r\n");
}

// After a real flash the board comes back over real hidraw at its location and answers its new
// version before the update answers; the outcome says so.
Status board_back_with_version(Context& c) {
  const auto image = test_image(30'000, 7);
  auto outcome = update(c, image);
  if (!outcome) return fail(outcome.error());
  EXPECT_OR_FAIL(outcome->empty(), "the update failed: " + *outcome);
  const Json& o = c.outcome;
  const std::string version = veltra::sim::image_version(veltra::sim::sha256_hex(image));
  EXPECT_OR_FAIL(o.is_object() && o["ok"] == true && o["device"] == kBoardLocation &&
                     o["board"] == "running" && o["version_after"] == version &&
                     o["product"] == "Veltra Lite" && o["serial_number"] == "SIM0001" &&
                     o["version_before"].is_string() &&
                     o["flash_capacity"] == veltra::kSimulatedFlashCapacity &&
                     o["image_size"] == image.size(),
                 "fw-update-result " + o.dump() + ", expected version_after " + version);
  std::printf("BOARD-BACK-SECONDS %.1f\n", c.board_back_seconds);
  // The host's own connection comes back too, and the board answers there.
  EXPECT_OR_FAIL(c.host->wait_event("device-status", 15s, [](const Json& p) { return p == true; }),
                 "the host did not reconnect after the update");
  return expect_answer(c, "version", "version " + version + "\r\n");
}

}  // namespace

namespace {

// Waits until the board is back running its firmware and the host has reconnected.
Status board_back(Context& c) {
  EXPECT_OR_FAIL(c.host->wait_event("device-status", 20s, [](const Json& p) { return p == true; }),
                 "the board did not come back");
  return {};
}

// Runs an update of a small image with `fault` injected; the update's outcome ("" for success).
Result<std::string> update_with_fault(Context& c, const Json& fault, std::uint8_t seed) {
  auto injected = gadget({{"cmd", "usb_inject"}, {"fault", fault}});
  if (!injected) return fail(injected.error());
  auto outcome = update(c, test_image(20'000, seed));
  (void)gadget({{"cmd", "usb_clear_faults"}});
  return outcome;
}

// The failed update released the device: leave_uboot_mode opens and claims it again (usbfs
// refuses a second claim of an interface still claimed) and the board runs its firmware again.
Status released_and_back(Context& c) {
  Json left = c.host->call("leave_uboot_mode", {{"device", kBoardLocation}}, 30s);
  EXPECT_OR_FAIL(left.contains("ok"), "leave_uboot_mode after the failure: " + left.dump());
  return board_back(c);
}

// A flash block the board never takes: the first attempt's data phase stalls, and the halt
// the host leaves in place stalls the retries' CBWs. The update ends with the flasher's text
// for the last attempt.
Status stall_mid_write(Context& c) {
  auto outcome = update_with_fault(c, {{"fault", "stall"}, {"opcode", "0xfb04"}, {"times", 0}}, 2);
  if (!outcome) return fail(outcome.error());
  EXPECT_OR_FAIL(*outcome == "flash write @ 0x0: CBW write: Pipe error",
                 "the update ended with '" + *outcome + "'");
  // Left in update mode, the board sits where its HID face was (the port the update named).
  Json listed = c.host->call("list_uboot_devices", Json::object(), 10s);
  const std::string sysfs = sysfs_location_of(0x4C4A, 0x2542);
  EXPECT_OR_FAIL(sysfs == kBoardLocation && listed.contains("ok") && listed["ok"].size() == 1 &&
                     listed["ok"][0].value("location", "") == sysfs,
                 "update mode at '" + sysfs + "' in sysfs; list_uboot_devices " + listed.dump());
  return released_and_back(c);
}

// The board answers an erase with the previous command's tag in its CSW.
Status wrong_csw(Context& c) {
  auto outcome = update_with_fault(c, {{"fault", "wrong_csw_tag"}, {"opcode", "0xfb01"}}, 4);
  if (!outcome) return fail(outcome.error());
  EXPECT_OR_FAIL(outcome->starts_with("CSW tag mismatch: "),
                 "the update ended with '" + *outcome + "'");
  return released_and_back(c);
}

// The board never answers an erase: the host's own time-out ends the update.
Status never_answers(Context& c) {
  auto outcome = update_with_fault(c, {{"fault", "timeout"}, {"opcode", "0xfb01"}}, 5);
  if (!outcome) return fail(outcome.error());
  EXPECT_OR_FAIL(*outcome == "data IN: Operation timed out",
                 "the update ended with '" + *outcome + "'");
  return released_and_back(c);
}

// The board drops off the bus on a flash block; the update reports it, and the board comes
// back when its firmware is started again.
Status vanish_mid_write(Context& c) {
  auto outcome = update_with_fault(c, {{"fault", "vanish"}, {"opcode", "0xfb04"}}, 3);
  if (!outcome) return fail(outcome.error());
  const std::string gone = "No such device (it may have been disconnected)";
  EXPECT_OR_FAIL(outcome->starts_with("flash write @ 0x0: ") && outcome->ends_with(gone),
                 "the update ended with '" + *outcome + "'");
  if (auto back = gadget({{"cmd", "set_state"}, {"state", "runtime"}}); !back) {
    return fail(back.error());
  }
  return board_back(c);
}

Status diagnose(Context& c) {
  Json reply = c.host->call("fw_diagnose", Json::object(), 20s);
  const std::string text = reply.value("ok", std::string());
  EXPECT_OR_FAIL(text.find("device 0x4c4a:0x4155") != std::string::npos &&
                     text.find("iface #0 class 0x03") != std::string::npos &&
                     text.find("kdrv_active:Ok(true)") != std::string::npos,
                 "fw_diagnose: " + reply.dump());
  return {};
}

Status jlflash_list(Context& c) {
  const std::string jlflash = c.bin + "/jlflash";
  if (!std::filesystem::exists(jlflash)) return fail("no jlflash in " + c.bin);
  Ran ran = run_program(jlflash, {"list", "--json"}, 20s);
  EXPECT_OR_FAIL(ran.status == 0, "jlflash list exited " + std::to_string(ran.status));
  EXPECT_OR_FAIL(ran.output.find("\"location\":\"1-1\"") != std::string::npos &&
                     ran.output.find("\"mode\":\"hid\"") != std::string::npos,
                 "jlflash list --json: " + ran.output);
  return {};
}

// jlflash, a process of its own beside the running host, flashes the board at its location.
Status jlflash_flash(Context& c) {
  const auto image = test_image(50'000, 6);
  const std::string path = "/tmp/jlflash-firmware.bin";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  c.host->forget_events();
  Ran ran =
      run_program(c.bin + "/jlflash", {"flash", "--file", path, "--device", kBoardLocation}, 60s);
  EXPECT_OR_FAIL(ran.status == 0,
                 "jlflash flash exited " + std::to_string(ran.status) + ": " + ran.output);
  auto digest = gadget({{"cmd", "flash_sha256"}, {"length", image.size()}});
  if (!digest) return fail(digest.error());
  EXPECT_OR_FAIL(*digest == veltra::sim::sha256_hex(image), "the flash does not hold the image");
  return board_back(c);
}

struct Scenario {
  const char* name;
  Status (*run)(Context&);
};

constexpr Scenario kScenarios[] = {
    {"list-hidraw", list_board},
    {"connect", connect_board},
    {"console", console_answer},
    {"telemetry", telemetry},
    {"sysfs-location", location_from_sysfs},
    {"diagnose", diagnose},
    {"unplug-replug", unplug_and_replug},
    {"boards-changed", boards_follow_the_bus},
    {"oversized-image", oversized_image},
    {"full-update", full_update},
    {"board-back", board_back_with_version},
    {"stall-mid-write", stall_mid_write},
    {"vanish-mid-write", vanish_mid_write},
    {"wrong-csw", wrong_csw},
    {"never-answers", never_answers},
    {"jlflash-list", jlflash_list},
    {"jlflash-flash", jlflash_flash},
};

pid_t start_gadget(const std::string& bin) {
  const std::string program = bin + "/veltra-board-gadget";
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string bin = "/opt/veltra";
  std::string only;  // comma-separated scenario names; empty: all
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--bin") bin = argv[i + 1];
    if (std::string_view(argv[i]) == "--only") only = "," + std::string(argv[i + 1]) + ",";
  }
  // A build without jlflash has no jlflash scenario.
  const bool have_jlflash = std::filesystem::exists(bin + "/jlflash");
  const auto chosen = [&](const Scenario& scenario) {
    if ((scenario.run == jlflash_list || scenario.run == jlflash_flash) && !have_jlflash) {
      return false;
    }
    return only.empty() || only.find("," + std::string(scenario.name) + ",") != std::string::npos;
  };
  std::printf("SCENARIOS");
  for (const auto& scenario : kScenarios) {
    if (chosen(scenario)) std::printf(" %s", scenario.name);
  }
  std::printf("\n");

  const auto start = Clock::now();
  const pid_t gadget_pid = start_gadget(bin);
  const bool ready =
      gadget_pid > 0 && eventually(20s, [] {
        return std::filesystem::exists("/dev/hidraw0") && std::filesystem::exists(kControlSocket);
      });
  std::printf("GADGET-READY %.1f s\n", seconds_since(start));
  // A build without a loader image cannot flash a download mode that asks for one: its board's
  // product string then lacks the loader marker.
  if (ready && !veltra::config::kHasLoaderImage) {
    auto configured = gadget({{"cmd", "usb_configure"}, {"usb", {{"uboot_product", "UBOOT2.00"}}}});
    if (!configured) std::printf("could not configure the board: %s\n", configured.error().c_str());
  }
  Context context;
  context.bin = bin;
  if (ready) context.host = std::make_unique<Host>(bin);
  bool failed_before = !ready;
  for (const auto& scenario : kScenarios) {
    if (!chosen(scenario)) continue;
    const auto began = Clock::now();
    Status status = ready ? scenario.run(context) : fail("the gadget never came up");
    if (status) {
      std::printf("PASS %s\n", scenario.name);
    } else {
      std::printf("FAIL %s: %s\n", scenario.name, status.error().c_str());
      failed_before = true;
    }
    std::printf("TIME %s %.1f s\n", scenario.name, seconds_since(began));
  }
  std::printf("SCENARIO-SECONDS %.1f\n", seconds_since(start));
  if (failed_before) {
    std::printf("---- host log\n%s---- end of host log\n", read_text(kHostLog).c_str());
  }
  context.host.reset();
  if (gadget_pid > 0) {
    ::kill(gadget_pid, SIGTERM);
    ::waitpid(gadget_pid, nullptr, 0);
  }
  return failed_before ? 1 : 0;
}
