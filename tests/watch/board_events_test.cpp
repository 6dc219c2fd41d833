// The headless host with the simulated board reports every board as "boards-changed": the first
// set at start-up, then a set for each plug, unplug and restart, without being asked. It also
// prints how long a simulated plug takes to show up (docs/benchmarks.md; not asserted).
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "support/child_process.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessHost;
using Clock = std::chrono::steady_clock;

class BoardEvents : public ::testing::Test {
 protected:
  // Sends the command and reads until the next set: that set, and the time from the send.
  std::pair<Json, std::chrono::microseconds> after(const std::string& cmd,
                                                   const Json& args = Json::object()) {
    const auto sent = Clock::now();
    host_.send({{"id", next_id_++}, {"cmd", cmd}, {"args", args}});
    for (;;) {
      Json line = host_.next(10s);
      if (line.is_discarded()) return {Json(), {}};
      if (line.value("event", "") == "boards-changed") {
        return {line["payload"],
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent)};
      }
      if (line.contains("err")) ADD_FAILURE() << cmd << ": " << line.dump();
    }
  }
  static std::vector<std::string> locations(const Json& list) {
    std::vector<std::string> found;
    for (const auto& board : list)
      found.push_back(board.value("location", "?"));
    return found;
  }

  HeadlessHost host_{
      {"--headless", "--simulate"},
      {"VELTRA_SIM_SCENARIO=" + std::string(VELTRA_SOURCE_DIR) + "/src/sim/scenarios/quiet.json"}};
  int next_id_ = 1;
};

TEST_F(BoardEvents, FollowPlugsAndRestartsWithoutBeingAsked) {
  auto first = host_.wait_event("boards-changed", 10s);
  ASSERT_TRUE(first);
  const Json& set = (*first)["payload"];
  ASSERT_EQ(set["running"].size(), 1u) << "the board's text interface: " << set.dump();
  EXPECT_EQ(set["running"][0]["path"], "/dev/hidraw-sim0");
  EXPECT_EQ(set["running"][0]["location"], "1-1");
  EXPECT_EQ(set["update_mode"], Json::array());
  EXPECT_EQ(set["running_error"], nullptr);
  EXPECT_EQ(set["update_mode_error"], nullptr);

  // Each step, and the set it ends with: running locations, update-mode locations. A restart
  // is two changes (the board leaves, then comes back); on a loaded machine they may come as
  // one set, so the sets between are not checked.
  struct Step {
    std::string cmd;
    Json args;
    std::vector<std::string> running;
    std::vector<std::string> update_mode;
  };
  const Json second = {{"id", "second"},
                       {"location", "1-7"},
                       {"interfaces", Json::array({{{"path", "/dev/hidraw-sim7"}}})}};
  const std::vector<Step> steps = {
      {"sim_unplug", Json::object(), {}, {}},
      {"sim_replug", Json::object(), {"1-1"}, {}},
      {"trigger_dfu", Json::object(), {}, {"1-1"}},
      {"leave_uboot_mode", {{"device", "1-1"}}, {"1-1"}, {}},
      {"sim_attach", {{"board", second}}, {"1-1", "1-7"}, {}},
      {"sim_detach", {{"board", "second"}}, {"1-1"}, {}},
  };
  for (const auto& step : steps) {
    auto [payload, delay] = after(step.cmd, step.args);
    const auto ended = [&](const Json& set) {
      return locations(set["running"]) == step.running &&
             locations(set["update_mode"]) == step.update_mode;
    };
    while (payload.is_object() && !ended(payload)) {
      auto next = host_.wait_event("boards-changed", 10s);
      payload = next ? (*next)["payload"] : Json();
    }
    EXPECT_TRUE(payload.is_object()) << step.cmd << ": no set as expected";
  }
  // Nothing changed: no set.
  EXPECT_FALSE(host_.wait_event("boards-changed", 500ms));
}

// The delay from a simulated unplug or plug to its set (printed for docs/benchmarks.md).
TEST_F(BoardEvents, PrintsTheDelayFromASimulatedPlugToItsSet) {
  ASSERT_TRUE(host_.wait_event("boards-changed", 10s));
  std::vector<double> unplug_ms;
  std::vector<double> plug_ms;
  for (int round = 0; round < 10; ++round) {
    auto [gone, gone_after] = after("sim_unplug");
    ASSERT_EQ(gone["running"], Json::array());
    auto [back, back_after] = after("sim_replug");
    ASSERT_EQ(back["running"].size(), 1u);
    unplug_ms.push_back(gone_after.count() / 1000.0);
    plug_ms.push_back(back_after.count() / 1000.0);
  }
  for (auto* figures : {&unplug_ms, &plug_ms})
    std::ranges::sort(*figures);
  std::cout << "[ FIGURES  ] sim_unplug -> boards-changed: median " << unplug_ms[5] << " ms, max "
            << unplug_ms.back() << " ms; sim_replug -> boards-changed: median " << plug_ms[5]
            << " ms, max " << plug_ms.back() << " ms (10 rounds)\n";
}

}  // namespace
}  // namespace veltra
