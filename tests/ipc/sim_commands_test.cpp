// The `sim_…` commands of the headless host drive the simulated board.
#include <gtest/gtest.h>

#include "config/boards.hpp"
#include "support/child_process.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessHost;

class SimCommands : public ::testing::Test {
 protected:
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    Json reply = host_.call(next_id_++, cmd, args);
    EXPECT_TRUE(reply.contains("ok")) << cmd << ": " << reply.dump();
    return reply.contains("ok") ? reply["ok"] : Json();
  }
  std::string err(const std::string& cmd, const Json& args = Json::object()) {
    Json reply = host_.call(next_id_++, cmd, args);
    EXPECT_TRUE(reply.contains("err")) << cmd << ": " << reply.dump();
    return reply.value("err", "");
  }
  Json payload(const std::string& event) {
    auto found = host_.wait_event(event, 5s);
    return found ? (*found)["payload"] : Json(nullptr);
  }

  HeadlessHost host_{
      {"--headless", "--simulate"},
      {"VELTRA_SIM_SCENARIO=" + std::string(VELTRA_SOURCE_DIR) + "/src/sim/scenarios/quiet.json"}};
  int next_id_ = 1;
};

TEST_F(SimCommands, DriveTheBoardThroughTheActor) {
  ASSERT_EQ(payload("device-status"), Json(true));

  ok("sim_push_input", {{"hex", "02 4f 4b 0d 0a"}});
  EXPECT_EQ(payload("hid-rx-data"), "OK\r\n");
  ok("sim_push_text", {{"text", "booted\r\n"}});
  EXPECT_EQ(payload("hid-rx-data"), "booted\r\n");

  ok("sim_set_telemetry",
     {{"telemetry", {{"cpu_load", 35}, {"total_ram", 1024}, {"free_ram", 2048}}}});
  Json sample = Json::object();
  for (int i = 0; i < 5 && sample.value("cpu_usage_percent", 0) != 35; ++i) {
    sample = payload("telemetry-update");
    ASSERT_TRUE(sample.is_object());
  }
  EXPECT_EQ(sample["used_ram_kb"].dump(), "0.0");
  ok("sim_set_feature_report", {{"hex", "4a4c"}});  // too short: ignored
  ok("sim_set_feature_report", {{"hex", nullptr}});

  ok("sim_inject", {{"fault", "read"}, {"message", "Input/output error"}, {"count", 5}});
  EXPECT_EQ(payload("device-status"), Json(false));
  ASSERT_EQ(payload("device-status"), Json(true));  // the next scan reopens it
  EXPECT_NE(host_.process().stderr_text().find("[LIVE_SPIKE] CPU: 35%"), std::string::npos);

  ok("sim_inject", {{"fault", "write"}, {"message", nullptr}});
  ok("send_cmd", {{"cmd", "echo lost"}});
  ok("send_cmd", {{"cmd", "echo kept"}});
  EXPECT_EQ(payload("hid-rx-data"), "kept\r\n");
  EXPECT_EQ(ok("sim_output_reports").size(), 1u) << "the failed write was not recorded";
}

TEST_F(SimCommands, AttachListAndDetachBoards) {
  Json board = {{"id", "extra"},
                {"interfaces",
                 {{{"path", "/dev/extra"},
                   {"vendor_id", "0xda01"},
                   {"usage_page", "0xff00"},
                   {"manufacturer_string", nullptr}}}}};
  EXPECT_EQ(ok("sim_attach", {{"board", board}}), (Json{{"id", "extra"}}));
  EXPECT_EQ(err("sim_attach", {{"board", board}}), "a board with id extra is already attached");
  EXPECT_EQ(
      err("sim_attach", {{"board", {{"interfaces", 1}}}}),
      "invalid args `board` for command `sim_attach`: interfaces: expected a non-empty array");
  Json boards = ok("sim_boards");
  ASSERT_EQ(boards.size(), 2u);
  EXPECT_EQ(boards[1]["id"], "extra");

  Json listed = ok("list_devices");
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[1]["manufacturer_string"], std::string(MAKER_MANUFACTURER));

  ok("sim_detach", {{"board", "extra"}});
  EXPECT_EQ(err("sim_detach", {{"board", "extra"}}), "no board with id extra");
  EXPECT_EQ(err("sim_inject", {{"fault", "smoke"}, {"message", "x"}}),
            "invalid args `fault` for command `sim_inject`: expected read, write, feature, open or "
            "enumerate");
  EXPECT_EQ(err("sim_push_input", {{"hex", "0g"}}),
            "invalid args `hex` for command `sim_push_input`: not a hex digit: g");
}

}  // namespace
}  // namespace veltra
