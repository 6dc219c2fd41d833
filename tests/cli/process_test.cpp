// The built jlflash as a script runs it: the exit code table, and interrupts during a write.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli_test_util.hpp"
#include "support/child_process.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ScenarioFile;
using testing::simulated_board;

// An image file in a temporary folder, removed with the object.
class ImageFile {
 public:
  explicit ImageFile(std::size_t size) {
    path_ = (std::filesystem::temp_directory_path() /
             ("jlflash-process-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".bin"))
                .string();
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<char>(i * 13 + i / 7);
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~ImageFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct ExitCase {
  const char* name;
  std::vector<std::string> args;  // "{image}" stands for the image file
  int code;
};

class ExitCodes : public ::testing::TestWithParam<ExitCase> {};

// Board 1-1 takes any image; board 1-2 refuses the loader, so programming it fails.
TEST_P(ExitCodes, AreAsDocumented) {
  const ScenarioFile scenario(
      {simulated_board("good", "1-1"),
       simulated_board("bad", "1-2", {{"loader_sha256", std::string(64, '0')}})});
  const ImageFile image(5000);
  std::vector<std::string> args = GetParam().args;
  for (auto& arg : args) {
    if (arg == "{image}") arg = image.path();
  }
  ChildProcess child(VELTRA_JLFLASH_BINARY, args, {scenario.environment()});
  child.close_stdin();
  EXPECT_EQ(child.wait(30s), GetParam().code) << child.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitCodes,
    ::testing::Values(
        ExitCase{"Version", {"--version"}, 0}, ExitCase{"List", {"list", "--simulate"}, 0},
        ExitCase{"Flashed", {"flash", "--simulate", "--file", "{image}", "--device", "1-1"}, 0},
        ExitCase{"UnknownOption", {"flash", "--simulate", "--frobnicate"}, 2},
        ExitCase{"NoImage", {"flash", "--simulate", "--device", "1-1"}, 2},
        ExitCase{"NoSubcommand", {"--simulate"}, 2},
        ExitCase{"SeveralBoardsNoDevice", {"flash", "--simulate", "--file", "{image}"}, 3},
        ExitCase{
            "NoBoardThere", {"flash", "--simulate", "--file", "{image}", "--device", "9-9"}, 3},
        ExitCase{"UnreadableImage",
                 {"flash", "--simulate", "--file", "/nonexistent/x.bin", "--device", "1-1"},
                 4},
        ExitCase{"DigestMismatch",
                 {"flash", "--simulate", "--file", "{image}", "--device", "1-1", "--sha256",
                  std::string(64, '0')},
                 5},
        ExitCase{
            "ProgrammingFails", {"flash", "--simulate", "--file", "{image}", "--device", "1-2"}, 6},
        ExitCase{"AllPartly", {"flash", "--simulate", "--file", "{image}", "--all"}, 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Process, JsonOutputIsOnlyJsonLines) {
  const ScenarioFile scenario({simulated_board("b1", "1-1")});
  const ImageFile image(3000);
  ChildProcess child(VELTRA_JLFLASH_BINARY,
                     {"flash", "--simulate", "--json", "--file", image.path()},
                     {scenario.environment()});
  child.close_stdin();
  std::vector<Json> lines;
  while (auto line = child.read_line(30s)) {
    lines.push_back(Json::parse(*line, nullptr, false));
    EXPECT_FALSE(lines.back().is_discarded()) << *line;
  }
  EXPECT_EQ(child.wait(10s), 0) << child.stderr_text();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (Json{{"result", "ok"}, {"device", "1-1"}}));
}

// Everything a child writes to its terminal (a pseudo-terminal of `columns`), and its status.
std::pair<std::string, int> run_on_terminal(const std::vector<std::string>& args,
                                            const std::string& environment,
                                            unsigned short columns) {
  winsize size{};
  size.ws_row = 40;
  size.ws_col = columns;
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
  if (pid == 0) {
    ::putenv(const_cast<char*>(environment.c_str()));
    std::vector<char*> argv{const_cast<char*>(VELTRA_JLFLASH_BINARY)};
    for (const auto& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string shown;
  pollfd watched{terminal, POLLIN, 0};
  char buffer[4096];
  // The terminal reports an error once the child has closed it.
  while (::poll(&watched, 1, 30'000) > 0) {
    const ssize_t got = ::read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;
    shown.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {shown, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(Process, TerminalGetsAProgressBarPerBoard) {
  const ScenarioFile scenario({simulated_board("b1", "1-1"), simulated_board("b2", "1-2")});
  const ImageFile image(20'000);
  const std::string environment = scenario.environment();
  auto [shown, code] =
      run_on_terminal({"flash", "--simulate", "--all", "--file", image.path()}, environment, 120);
  EXPECT_EQ(code, 0) << shown;
  // Redrawn in place: the cursor goes back up over the two bars.
  EXPECT_NE(shown.find("\x1b[2A"), std::string::npos) << shown;
  for (const char* bar : {"1-1        flashed            [########################] 100%  19.5 "
                          "KiB/19.5 KiB",
                          "1-2        flashed            [########################] 100%  19.5 "
                          "KiB/19.5 KiB",
                          "1-1        Writing…", "flashed 2 of 2 boards"}) {
    EXPECT_NE(shown.find(bar), std::string::npos) << bar << " in\n" << shown;
  }
}

// A board written in 64-byte blocks: the writing takes long enough to be interrupted.
class InterruptedWrite : public ::testing::Test {
 protected:
  const ScenarioFile scenario_{{simulated_board("b1", "1-1", {{"write_size", 64}})}};
  const ImageFile image_{128 * 1024};
  ChildProcess child_{VELTRA_JLFLASH_BINARY,
                      {"flash", "--simulate", "--json", "--file", image_.path()},
                      {scenario_.environment()}};

  // Reads lines until the writing has begun.
  void wait_for_writing() {
    while (auto line = child_.read_line(30s)) {
      if (Json::parse(*line).value("payload", Json::object()).contains("percent")) return;
    }
    FAIL() << "the writing never began: " << child_.stderr_text();
  }
  std::vector<Json> remaining_lines() {
    std::vector<Json> lines;
    while (auto line = child_.read_line(30s))
      lines.push_back(Json::parse(*line));
    return lines;
  }
};

TEST_F(InterruptedWrite, FirstInterruptLetsTheBoardFinish) {
  child_.close_stdin();
  wait_for_writing();
  child_.send_signal(SIGINT);
  const std::vector<Json> lines = remaining_lines();
  EXPECT_EQ(child_.wait(30s), 0);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2]["payload"], (Json{{"done", true}}));
  EXPECT_EQ(lines.back(), (Json{{"result", "ok"}, {"device", "1-1"}}));
  EXPECT_NE(child_.stderr_text().find("will be finished first"), std::string::npos);
}

TEST_F(InterruptedWrite, SecondInterruptEndsAtOnce) {
  child_.close_stdin();
  wait_for_writing();
  child_.send_signal(SIGINT);
  std::this_thread::sleep_for(50ms);
  child_.send_signal(SIGINT);
  EXPECT_EQ(child_.wait(5s), 130);
  for (const Json& line : remaining_lines())
    EXPECT_FALSE(line.contains("result")) << line.dump();
  EXPECT_NE(child_.stderr_text().find("quitting now"), std::string::npos);
}

}  // namespace
}  // namespace veltra
