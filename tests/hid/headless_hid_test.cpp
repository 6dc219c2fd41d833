// The device commands end to end: the app binary as a headless host with the simulated board.
#include <gtest/gtest.h>

#include <string>

#include "support/child_process.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessHost;

// Yields one NAME=value setting for the environment of the host process, with the scenario located
// from the source directory so that the working directory does not matter.
std::string scenario(const std::string& name) {
  return "VELTRA_SIM_SCENARIO=" + std::string(VELTRA_SOURCE_DIR) + "/src/sim/scenarios/" + name;
}

// Each call makes a separate host, so the tests share no board state.
HeadlessHost simulated(const std::string& scenario_file) {
  return HeadlessHost({"--headless", "--simulate"}, {scenario(scenario_file)});
}

// The payload of the next event with this name; null when none comes in time.
Json next_payload(HeadlessHost& host, const std::string& event) {
  // The null returned after 5 s equals neither true nor false, so a missing status event fails the
  // caller's comparison instead of dereferencing an empty result.
  auto found = host.wait_event(event, 5s);
  return found ? (*found)["payload"] : Json(nullptr);
}

TEST(HeadlessHid, ListsConnectsTalksAndDisconnects) {
  auto host = simulated("quiet.json");
  Json listed = host.call(1, "list_devices");
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"][0].dump(),
            "{\"path\":\"/dev/hidraw-sim0\",\"vendor_id\":19530,\"product_id\":16725,"
            "\"product_string\":\"Veltra Lite\",\"manufacturer_string\":\"Brisklane\","
            "\"usage_page\":65280,\"interface_number\":2,\"location\":\"1-1\","
            "\"serial_number\":\"SIM0001\"}");

  // The reply carries the id of the request, which is how answers are matched to calls. The open
  // board is announced separately, by the device-status event awaited next.
  EXPECT_EQ(host.call(2, "connect_hid", {{"path", "/dev/hidraw-sim0"}}).dump(),
            "{\"id\":2,\"ok\":null}");
  ASSERT_EQ(next_payload(host, "device-status"), Json(true));
  EXPECT_EQ(host.call(3, "send_cmd", {{"cmd", "echo hi\n"}}).dump(), "{\"id\":3,\"ok\":null}");
  EXPECT_EQ(next_payload(host, "hid-rx-data"), Json("hi\r\n"));

  Json written = host.call(4, "sim_output_reports", {{"clear", true}});
  ASSERT_EQ(written["ok"].size(), 1u) << written.dump();
  // The LF of the command went out as CR LF. The report id, seven characters and the line end make
  // 10 bytes, or 20 hex digits; 108 zeros fill up the 128 digits of a 64-byte report.
  EXPECT_EQ(written["ok"][0]["hex"], "026563686f2068690d0a" + std::string(108, '0'));

  // The text comparison also fixes the number types: RAM sizes are written with a decimal point,
  // the other numbers as integers. Used RAM fits the other two figures: 128 - 48 = 80.
  EXPECT_EQ(next_payload(host, "telemetry-update").dump(),
            "{\"cpu_clk_mhz\":240,\"cpu_usage_percent\":6,\"curr_task\":3,\"volume\":16,"
            "\"total_ram_kb\":128.0,\"free_ram_kb\":48.0,\"used_ram_kb\":80.0,"
            "\"min_free_ram_kb\":40.0,\"uptime_sec\":7,\"top_task\":\"dsp\"}");

  EXPECT_EQ(host.call(5, "disconnect_hid").dump(), "{\"id\":5,\"ok\":null}");
  EXPECT_EQ(next_payload(host, "device-status"), Json(false));
}

TEST(HeadlessHid, RejectsBadArgumentsAndReportsOpenFailures) {
  auto host = simulated("quiet.json");
  // The same host takes all these calls in turn, so a refused argument must not stop it from
  // answering the next one. In the last case the NUL position counts from zero: "/dev/a" fills
  // positions 0 to 5.
  const std::pair<Json, std::string> cases[] = {
      {{{"path", 5}},
       "invalid args `path` for command `connect_hid`: invalid type: integer `5`, expected a "
       "string"},
      {Json::object(),
       "invalid args `path` for command `connect_hid`: command connect_hid missing required key "
       "path"},
      {{{"path", "/dev/none"}},
       "Failed to open HID device: hidapi error: Failed to open a device with path '/dev/none': No "
       "such file or directory"},
      {{{"path", std::string("/dev/a\0b", 8)}}, "nul byte found in provided data at position: 6"},
  };
  int id = 1;
  for (const auto& [args, error] : cases) {
    EXPECT_EQ(host.call(id++, "connect_hid", args)["err"], error) << args.dump();
  }
  // Nothing open: send_cmd still only queues, and nothing is written; a text no board command
  // needs is refused at once.
  EXPECT_EQ(host.call(id++, "send_cmd", {{"cmd", std::string(16 * 1024, 'x')}})["ok"],
            Json(nullptr));
  // The limit is inclusive and applies to the text as given: the 16384 bytes sent just before have
  // no line end and were still accepted.
  EXPECT_EQ(host.call(id++, "send_cmd", {{"cmd", std::string(200'000, 'x')}})["err"],
            "command text too long: 200000 bytes (at most 16384)");
  EXPECT_EQ(
      host.call(id++, "send_cmd", {{"cmd", 1}})["err"],
      "invalid args `cmd` for command `send_cmd`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(host.call(id++, "sim_output_reports")["ok"], Json::array());
  // Command names are case-sensitive.
  EXPECT_EQ(host.call(id++, "Connect_hid")["err"], "Command Connect_hid not found");
}

// Without a working hidapi the commands that need the device layer answer with the initialization
// error. send_cmd still succeeds, because its reply only says that the text was queued, not that a
// board received it.
TEST(HeadlessHid, DegradedModeFailsEveryAsyncCommand) {
  auto host = simulated("hidapi_broken.json");
  const std::string error = "HidApi initialization failed: Failed to initialize hidapi";
  EXPECT_EQ(host.call(1, "list_devices")["err"], error);
  EXPECT_EQ(host.call(2, "connect_hid", {{"path", "/dev/hidraw-sim0"}})["err"], error);
  EXPECT_EQ(host.call(3, "disconnect_hid")["err"], error);
  EXPECT_EQ(host.call(4, "send_cmd", {{"cmd", "AT"}})["ok"], Json(nullptr));
  host.process().close_stdin();
  // Closing stdin ends the host, and the exit code stays 0 even in this mode. Waiting for the exit
  // first lets the log be searched once the process has finished writing.
  EXPECT_EQ(host.process().wait(5s), 0);
  EXPECT_NE(host.process().stderr_text().find(
                "[HID_ACTOR] Error initializing HidApi: Failed to initialize hidapi"),
            std::string::npos);
}

TEST(HeadlessHid, UnpluggedBoardDropsAfterFiveErrorsAndComesBackByItself) {
  auto host = simulated("quiet.json");
  ASSERT_EQ(next_payload(host, "device-status"), Json(true));  // the first scan opened it
  // Old events are dropped before the command that causes the next one. Otherwise an earlier
  // status could satisfy the wait, and clearing after the command could discard the very event
  // awaited.
  host.events().clear();
  ASSERT_EQ(host.call(1, "sim_unplug")["ok"], Json(nullptr));
  ASSERT_EQ(next_payload(host, "device-status"), Json(false));
  EXPECT_EQ(host.call(2, "list_devices")["ok"], Json::array());
  host.events().clear();
  ASSERT_EQ(host.call(3, "sim_replug")["ok"], Json(nullptr));
  // No connect_hid was sent after the replug, so this status shows that the host reopened the
  // board on its own.
  ASSERT_EQ(next_payload(host, "device-status"), Json(true));
  const std::string log = host.process().stderr_text();
  // The message contains "timeout" only within a function name. It must count as a real error, or
  // the run of five would never be reached and the board would stay open.
  EXPECT_NE(log.find("[HID_RX] Read warning #5: hidapi error: hid_read_timeout: unexpected poll "
                     "error (device disconnected)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[HID_RX] Max consecutive read errors reached. Device disconnected."),
            std::string::npos);
}

TEST(HeadlessHid, EndOfInputClosesTheOpenBoardBeforeExit) {
  auto host = simulated("quiet.json");
  ASSERT_EQ(next_payload(host, "device-status"), Json(true));
  host.events().clear();
  host.process().close_stdin();
  // The status has to be sent during shutdown, so the event is awaited before the exit code is
  // checked.
  EXPECT_EQ(next_payload(host, "device-status"), Json(false));
  EXPECT_EQ(host.process().wait(5s), 0);
}

}  // namespace
}  // namespace veltra
