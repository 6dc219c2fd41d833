// The USB side end to end: the app binary as a headless host with the simulated board. The
// board is asked to reboot with `trigger_dfu`, its HID face drops, it is programmed in UBOOT
// mode through the host's flashing procedure, and it comes back on HID running the new image.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "sim/board_config.hpp"
#include "sim/usb_board.hpp"
#include "sim_rig.hpp"
#include "support/child_process.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessHost;

HeadlessHost simulated() {
  return HeadlessHost({"--simulate"}, {"VELTRA_SIM_SCENARIO=" + std::string(VELTRA_SOURCE_DIR) +
                                       "/src/sim/scenarios/quiet.json"});
}

Json payload_of(HeadlessHost& host, const std::string& event, std::chrono::milliseconds wait) {
  auto found = host.wait_event(event, wait);
  return found ? (*found)["payload"] : Json(nullptr);
}

// Polls `sim_usb_state` until the board's USB face is in `state`.
bool reaches_state(HeadlessHost& host, int& id, const std::string& state) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (host.call(id++, "sim_usb_state")["ok"]["state"] == state) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(HeadlessUboot, RebootProgramAndBackOnHid) {
  auto host = simulated();
  int id = 1;
  ASSERT_EQ(host.call(id++, "connect_hid", {{"path", "/dev/hidraw-sim0"}})["ok"], Json(nullptr));
  ASSERT_EQ(payload_of(host, "device-status", 5s), Json(true));
  EXPECT_EQ(host.call(id++, "fw_diagnose")["ok"],
            "\nUSB 1-1, serial number SIM0001\n" + testing::simulated_device_line(false) +
                "\n  open: OK\n  iface #0 class 0x03 "
                "eps[0x81/Interrupt,0x02/Interrupt] claim:OK kdrv_active:Ok(false)\n"
                "  verdict: running board, reachable\n");

  // The reboot request: the HID face goes away, the board comes back as a UBOOT device.
  EXPECT_EQ(host.call(id++, "trigger_dfu").dump(), "{\"id\":3,\"ok\":null}");
  EXPECT_EQ(payload_of(host, "device-status", 5s), Json(false));
  ASSERT_TRUE(reaches_state(host, id, "uboot"));
  EXPECT_EQ(host.call(id++, "fw_diagnose")["ok"],
            "\nUSB 1-1, no serial number\n" + testing::simulated_device_line(true) +
                "\n  open: OK\n  iface #0 class 0x08 "
                "eps[0x81/Bulk,0x01/Bulk] claim:OK kdrv_active:Ok(false)\n"
                "  verdict: in update mode, can be programmed\n");

  // The host's flashing procedure programs an image.
  std::vector<std::uint8_t> image(20'000);
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<std::uint8_t>(i * 7 + 1);
  Json flashed = host.call(id++, "sim_usb_flash", {{"image", sim::to_hex(image)}}, 20s);
  ASSERT_EQ(flashed["ok"], Json(nullptr)) << flashed.dump();
  std::vector<std::string> progress;
  for (const auto& event : host.events()) {
    if (event["event"] == "fw-progress") progress.push_back(event["payload"].dump());
  }
  EXPECT_EQ(progress, (std::vector<std::string>{
                          R"({"stage":"Entering UBOOT…"})", R"({"stage":"Preparing loader…"})",
                          R"({"stage":"Starting loader…"})", R"({"stage":"Erasing…"})",
                          R"({"stage":"Writing…"})", R"({"percent":20})", R"({"percent":40})",
                          R"({"percent":61})", R"({"percent":81})", R"({"percent":100})",
                          R"({"stage":"Resetting…"})", R"({"done":true})"}));
  const std::string digest = sim::sha256_hex(image);
  EXPECT_EQ(host.call(id++, "sim_usb_flash_sha256", {{"length", image.size()}})["ok"], digest);
  EXPECT_EQ(host.call(id++, "sim_usb_faults")["ok"].dump(),
            R"({"unerased_writes":0,"crc_errors":0,"found":[]})");

  // The board boots the image and its HID face returns; the actor reconnects by itself.
  EXPECT_EQ(payload_of(host, "device-status", 10s), Json(true));
  EXPECT_EQ(host.call(id++, "sim_usb_state")["ok"]["running_image"], digest);
  ASSERT_EQ(host.call(id++, "send_cmd", {{"cmd", "version"}})["ok"], Json(nullptr));
  EXPECT_EQ(payload_of(host, "hid-rx-data", 5s), "version image-" + digest.substr(0, 16) + "\r\n");
}

TEST(HeadlessUboot, UsbFailuresReachTheCaller) {
  auto host = simulated();
  int id = 1;
  ASSERT_EQ(host.call(id++, "sim_usb_list_failure", {{"error", "Io"}})["ok"], Json(nullptr));
  EXPECT_EQ(host.call(id++, "trigger_dfu")["err"], "usb enumerate: Input/Output Error");
  EXPECT_EQ(host.call(id++, "fw_diagnose")["ok"], "usb enumerate failed: Input/Output Error");
  ASSERT_EQ(host.call(id++, "sim_usb_list_failure", {{"error", nullptr}})["ok"], Json(nullptr));

  // A board in UBOOT mode that refuses every flash block after the first.
  ASSERT_EQ(host.call(id++, "sim_usb_set_state", {{"state", "uboot"}})["ok"], Json(nullptr));
  ASSERT_EQ(host.call(id++, "sim_usb_inject",
                      {{"fault", "flash_write"}, {"block", 1}, {"times", 3}})["ok"],
            Json(nullptr));
  Json flashed = host.call(id++, "sim_usb_flash", {{"image", std::string(2 * 8192, 'a')}}, 20s);
  EXPECT_EQ(flashed["err"], "flash write @ 0x1000: command 0xfb04 failed, CSW status 1");
  EXPECT_EQ(host.call(id++, "sim_usb_state")["ok"]["claimed_interfaces"], 0);
  EXPECT_EQ(host.call(id++, "sim_usb_inject", {{"fault", "melt"}})["err"],
            "unknown fault \"melt\"");
}

}  // namespace
}  // namespace veltra
