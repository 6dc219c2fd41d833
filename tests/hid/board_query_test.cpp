// Asking a board one line over HID, against the simulated board on a clock that moves only when
// something waits on it.
#include "hid/board_query.hpp"

#include <gtest/gtest.h>

#include "sim/board_world.hpp"
#include "sim/hid_adapter.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> text_report(std::string_view text) {
  std::vector<std::uint8_t> report(64, 0);
  report[0] = 0x02;
  std::copy(text.begin(), text.end(), report.begin() + 1);
  return report;
}

TEST(VersionFromAnswer, TakesWhatFollowsTheWordVersion) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"version 1.4.2", "1.4.2"},
      {"version   image-0123456789abcdef \t", "image-0123456789abcdef"},
      {"version ", std::nullopt},
      {"versions 2", std::nullopt},
      {"ERR unknown command: version", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, version] : cases)
    EXPECT_EQ(version_from_answer(line), version) << line;
}

class BoardQueryTest : public ::testing::Test {
 protected:
  BoardQueryTest() {
    board_ = *world_->attach(sim::default_board());
    EXPECT_TRUE(api_->init());
  }
  std::unique_ptr<HidDevice> open() {
    auto device = api_->open_path("/dev/hidraw-sim0");
    EXPECT_TRUE(device) << device.error();
    return std::move(*device);
  }

  std::shared_ptr<SteppingClock> clock_ = std::make_shared<SteppingClock>();
  std::shared_ptr<sim::World> world_ = std::make_shared<sim::World>(clock_);
  std::shared_ptr<HidApi> api_ = sim::make_sim_hid_api(world_);
  std::shared_ptr<sim::Board> board_;
};

TEST_F(BoardQueryTest, TheAnswerIsTheFirstWholeLineWithItsPrefix) {
  auto device = open();
  // Text that was on its way before the question, and an answer cut across two reports.
  board_->push_input_report(text_report("vol 16\r\nboot"));
  board_->push_input_report({0x01});  // carries no text
  board_->push_input_report(text_report(" done\r\nversion 2."));
  board_->push_input_report(text_report("0.1\r\nrest"));
  std::vector<std::string> other;
  auto answer = ask_open_board(*device, BoardQuestion{"status", "version ", 1s}, *clock_,
                               [&](const std::string& text) { other.push_back(text); });
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "version 2.0.1");
  EXPECT_EQ(other, (std::vector<std::string>{"vol 16\r\n", "boot done\r\n"}));
  // The line went out as the console sends it: one report, CR LF.
  const auto written = board_->output_reports(false);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].bytes, text_report("status\r\n"));
}

TEST_F(BoardQueryTest, ABoardAskedAtItsLocationIsOpenedAndClosedAgain) {
  auto asked = ask_board_at(*api_, "1-1", version_question(), *clock_);
  ASSERT_TRUE(asked) << asked.error();
  // The vendor-defined interface, not the consumer-control one of the same board.
  EXPECT_EQ(asked->board.path, "/dev/hidraw-sim0");
  EXPECT_EQ(asked->board.product_string, "Veltra Lite");
  EXPECT_EQ(asked->board.serial_number, "SIM0001");
  EXPECT_EQ(asked->answer, Result<std::string>("version 1.4.2"));
  EXPECT_EQ(ask_board_at(*api_, "1-2", version_question(), *clock_).error(),
            "no running board at USB location 1-2");
  // Silent: the wait on the board's clock ends.
  board_->hid_leave();
  board_->hid_return();
  const auto before = clock_->elapsed();
  auto device = open();
  EXPECT_EQ(ask_open_board(*device, BoardQuestion{"echo", "version ", 1500ms}, *clock_).error(),
            "no answer to 'echo' within 1.5 s");
  EXPECT_GE(clock_->elapsed() - before, 1500ms);
}

TEST_F(BoardQueryTest, ABoardThatLeavesWhileAskedEndsTheQuestion) {
  auto device = open();
  board_->hid_leave();
  auto answer = ask_open_board(*device, version_question(), *clock_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Write error: hidapi error: No such device");
}

}  // namespace
}  // namespace veltra
