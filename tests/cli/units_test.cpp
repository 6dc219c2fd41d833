// jlflash's pieces without boards: the command line, the progress bar line, interrupts.
#include <gtest/gtest.h>

#include <vector>

#include "cli/arguments.hpp"
#include "cli/exit_codes.hpp"
#include "cli/flash_display.hpp"
#include "cli/interrupts.hpp"

namespace veltra::cli {
namespace {

struct ParseCase {
  std::vector<std::string> args;
  std::string error;  // empty: accepted
};

TEST(Arguments, AcceptsAndRefusesAsDocumented) {
  const std::vector<ParseCase> cases{
      {{"flash", "--file", "a.bin", "--device", "1-2"}, ""},
      {{"--simulate", "flash", "--file=a.bin", "--all", "--json"}, ""},
      {{"console", "-c", "a", "--command", "b", "-c", "c"}, ""},
      {{"frobnicate"}, "unknown subcommand 'frobnicate' (see jlflash --help)"},
      {{"list", "--file", "a"}, "unknown option '--file' for 'list'"},
      {{"flash", "--file"}, "option '--file' needs a value (PATH)"},
      {{"flash", "--file", "a", "--file", "b"}, "option '--file' given twice"},
      {{"flash", "--all=yes"}, "option '--all' takes no value"},
      {{"list", "extra"}, "unexpected argument 'extra'"},
      {{"--token", "x", "flash"}, "unknown option '--token'"},
  };
  for (const ParseCase& c : cases) {
    auto parsed = parse_arguments(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.args[0] << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed) << c.args[0];
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(Arguments, KeepsValuesByTheOptionsMainName) {
  const std::vector<std::string> args{"console", "-c", "a", "--command=b", "--device", "1-1"};
  auto parsed = parse_arguments(args);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->command, "console");
  EXPECT_EQ(parsed->all("-c"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parsed->value("--device"), "1-1");
  EXPECT_FALSE(parsed->json);
}

TEST(Help, NamesEveryExitCodeAndSubcommand) {
  const std::string help = general_help();
  for (const ExitCodeInfo& info : kExitCodes) {
    const std::string row = "  " + std::to_string(to_int(info.code));
    EXPECT_NE(help.find(row), std::string::npos) << row;
    EXPECT_NE(help.find(info.meaning), std::string::npos) << info.meaning;
  }
  const std::string page = manual_page();
  for (const SubcommandSpec& spec : subcommands()) {
    EXPECT_NE(help.find("  " + std::string(spec.name) + " "), std::string::npos) << spec.name;
    EXPECT_NE(page.find(".SS " + std::string(spec.name) + "\n"), std::string::npos) << spec.name;
    for (const OptionSpec& option : spec.options) {
      EXPECT_NE(subcommand_help(spec).find(option.name), std::string::npos) << option.name;
    }
  }
  // roff: hyphens escaped, so `--device` shows as typed.
  EXPECT_NE(page.find("\\-\\-device LOCATION"), std::string::npos);
  EXPECT_EQ(page.find("\n.--"), std::string::npos);
}

TEST(ProgressBar, ShowsBytesRateAndTimeLeftWhileWriting) {
  BarState state{"1-4.2", "Writing…", 50, 2 * 1024 * 1024, 4.0, false};
  EXPECT_EQ(bar_line(state, 200),
            "1-4.2      Writing…           [############------------] 50%   1.0 MiB/2.0 MiB  "
            "256.0 KiB/s  0:04 left");
  state.finished = true;
  state.stage = "flashed";
  state.percent = 100;
  EXPECT_EQ(bar_line(state, 200),
            "1-4.2      flashed            [########################] 100%  2.0 MiB/2.0 MiB");
  // Cut to the terminal, at a character boundary.
  BarState erasing{"1-1", "Erasing…", 0, 0, std::nullopt, false};
  EXPECT_EQ(bar_line(erasing, 19), "1-1        Erasing…");
}

TEST(ProgressBar, UnitsAndDurations) {
  EXPECT_EQ(byte_count_text(0), "0 B");
  EXPECT_EQ(byte_count_text(1023), "1023 B");
  EXPECT_EQ(byte_count_text(1536), "1.5 KiB");
  EXPECT_EQ(byte_count_text(5ull * 1024 * 1024 * 1024), "5.0 GiB");
  EXPECT_EQ(duration_text(std::chrono::seconds(7)), "0:07");
  EXPECT_EQ(duration_text(std::chrono::seconds(723)), "12:03");
  EXPECT_EQ(duration_text(std::chrono::seconds(3723)), "1:02:03");
}

class InterruptsTest : public ::testing::Test {
 protected:
  std::vector<std::string> said_;
  std::vector<int> ended_;
  Interrupts interrupts_{[this](std::string_view text) { said_.emplace_back(text); },
                         [this](int code) { ended_.push_back(code); }};
};

TEST_F(InterruptsTest, WithoutWritingTheFirstEndsAtOnce) {
  interrupts_.request();
  EXPECT_EQ(ended_, std::vector<int>{130});
  EXPECT_FALSE(interrupts_.writing_starts()) << "no board may start after an interrupt";
}

TEST_F(InterruptsTest, WhileWritingTheFirstWaitsAndTheSecondEnds) {
  ASSERT_TRUE(interrupts_.writing_starts());
  interrupts_.request();
  EXPECT_TRUE(ended_.empty());
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_NE(said_[0].find("will be finished first"), std::string::npos);
  EXPECT_FALSE(interrupts_.writing_starts()) << "a board not yet started stays untouched";
  interrupts_.request();
  EXPECT_EQ(ended_, std::vector<int>{130});
}

TEST_F(InterruptsTest, AfterTheWritingEndsAnInterruptEndsAtOnce) {
  {
    WritingScope writing(&interrupts_);
    ASSERT_TRUE(writing.active());
  }
  interrupts_.request();
  EXPECT_EQ(ended_, std::vector<int>{130});
}

}  // namespace
}  // namespace veltra::cli
