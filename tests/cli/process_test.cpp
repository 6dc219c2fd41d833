// The built jlflash as a script runs it: the exit code table, and interrupts during a write.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ranges>
#include <string_view>

#include "cli_test_util.hpp"
#include "firmware_test_util.hpp"
#include "support/child_process.hpp"
#include "support/temp_path.hpp"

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
    path_ = testing::unique_temp_path("jlflash-process", ".bin").string();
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
  std::optional<ImageFile> other;
  std::vector<std::string> args = GetParam().args;
  for (auto& arg : args) {
    if (arg == "{image}") arg = image.path();
    // The issue's `head -c 9000000 /dev/urandom > huge.bin`: more than the board's 8 MiB.
    if (arg == "{huge}") arg = other.emplace(9'000'000).path();
    if (arg == "{empty}") arg = other.emplace(0).path();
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
        ExitCase{"MissingImageFile",
                 {"flash", "--simulate", "--file", "/nonexistent/x.bin", "--device", "1-1"},
                 2},
        ExitCase{"MalformedDigest",
                 {"flash", "--simulate", "--file", "{image}", "--device", "1-1", "--sha256", "0"},
                 2},
        ExitCase{"UnreadableUrl",
                 {"flash", "--simulate", "--url", "http://127.0.0.1:1/x.bin", "--device", "1-1"},
                 4},
        ExitCase{"DigestMismatch",
                 {"flash", "--simulate", "--file", "{image}", "--device", "1-1", "--sha256",
                  std::string(64, '0')},
                 5},
        ExitCase{
            "OversizedImage", {"flash", "--simulate", "--file", "{huge}", "--device", "1-1"}, 5},
        ExitCase{"EmptyImage", {"flash", "--simulate", "--file", "{empty}", "--device", "1-1"}, 5},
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
  EXPECT_EQ(lines.back()["result"], "ok");
  EXPECT_EQ(lines.back()["device"], "1-1");
  EXPECT_EQ(lines.back()["board"], "running");
}

// Everything a child writes to its terminal (a pseudo-terminal of `columns`), and its status.
// `watch` sees the output so far each time more arrives, and the child's process id.
std::pair<std::string, int> run_on_terminal(
    const std::vector<std::string>& args, const std::string& environment, unsigned short columns,
    const std::function<void(const std::string&, pid_t)>& watch = {}) {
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
    if (watch) watch(shown, pid);
  }
  ::close(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {shown, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The lines a terminal shows after `output`, for what the progress bars write: text (a UTF-8
// character takes one column), CR, LF, cursor up (ESC [ n A) and erase line (ESC [ 2 K).
std::vector<std::string> screen_after(const std::string& output) {
  std::vector<std::vector<std::string>> cells(1);
  std::size_t row = 0;
  std::size_t column = 0;
  for (std::size_t i = 0; i < output.size(); ++i) {
    const char c = output[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      if (++row == cells.size()) cells.emplace_back();
    } else if (c == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < output.size() && !std::isalpha(static_cast<unsigned char>(output[end])))
        ++end;
      const std::string parameter = output.substr(i + 2, end - i - 2);
      if (end < output.size() && output[end] == 'A') {
        row -= std::min<std::size_t>(row, parameter.empty() ? 1 : std::stoul(parameter));
      } else if (end < output.size() && output[end] == 'K' && parameter == "2") {
        cells[row].clear();
      }
      i = end;
    } else {
      std::string character(1, c);
      while (i + 1 < output.size() && (static_cast<unsigned char>(output[i + 1]) & 0xC0) == 0x80)
        character += output[++i];
      if (cells[row].size() <= column) cells[row].resize(column + 1, " ");
      cells[row][column++] = character;
    }
  }
  std::vector<std::string> lines;
  for (const auto& line : cells) {
    std::string text;
    for (const std::string& character : line)
      text += character;
    lines.push_back(text);
  }
  return lines;
}

// The digest's first 16 digits: the simulated boards name the firmware they run by it.
std::string image_version(const ImageFile& image) {
  std::ifstream file(image.path(), std::ios::binary);
  const testing::Bytes bytes{std::istreambuf_iterator<char>(file), {}};
  return "image-" + testing::sha256_hex(bytes).substr(0, 16);
}

// One bar per board, redrawn in place; after the reset the bar says that the board is waited
// for, and at the end where each board is: back with its new firmware, or in update mode.
TEST(Process, TerminalGetsAProgressBarPerBoard) {
  const ScenarioFile scenario(
      {simulated_board("b1", "1-1"),
       simulated_board("b2", "1-2", {{"loader_sha256", std::string(64, '0')}})});
  const ImageFile image(20'000);
  auto [shown, code] = run_on_terminal({"flash", "--simulate", "--all", "--file", image.path()},
                                       scenario.environment(), 160);
  EXPECT_EQ(code, 7) << shown;
  // Redrawn in place: the cursor goes back up over the two bars.
  EXPECT_NE(shown.find("\x1b[2A"), std::string::npos) << shown;
  EXPECT_NE(shown.find("1-1        Writing…"), std::string::npos) << shown;
  // No rate or time left once the writing is over.
  bool waited = false;
  for (auto line : std::views::split(std::string_view(shown), '\n')) {
    const std::string_view text(line);
    if (!text.contains("1-1        Waiting for the board…")) continue;
    waited = true;
    EXPECT_FALSE(text.contains("/s") || text.contains("left")) << text;
  }
  EXPECT_TRUE(waited) << shown;

  const std::vector<std::string> screen = screen_after(shown);
  auto bar = std::ranges::find_if(
      screen, [](const std::string& line) { return line.starts_with("1-1        "); });
  ASSERT_GE(screen.end() - bar, 5) << shown;
  EXPECT_EQ(bar[0],
            "1-1        flashed            [########################] 100%  19.5 KiB/19.5 KiB  "
            "back, firmware " +
                image_version(image));
  EXPECT_TRUE(bar[1].starts_with("1-2        FAILED             [")) << bar[1];
  EXPECT_TRUE(bar[1].ends_with("  in update mode at USB 1-2")) << bar[1];
  EXPECT_TRUE(bar[2].starts_with("1-2: failed: ")) << bar[2];
  EXPECT_EQ(bar[3],
            "1-2:   the board is in update mode at USB 1-2; bring it back with: jlflash reset "
            "--device 1-2 --simulate");
  EXPECT_NE(std::ranges::find(screen, "flashed 1 of 2 boards"), screen.end()) << shown;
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

// An interrupt, a terminate request and a hangup (a closed terminal or SSH session, which may
// send more than one) alike.
class FirstRequest : public InterruptedWrite,
                     public ::testing::WithParamInterface<std::vector<int>> {};

TEST_P(FirstRequest, LetsTheBoardFinish) {
  child_.close_stdin();
  wait_for_writing();
  for (int signal_number : GetParam()) {
    child_.send_signal(signal_number);
    std::this_thread::sleep_for(50ms);
  }
  const std::vector<Json> lines = remaining_lines();
  EXPECT_EQ(child_.wait(30s), 0);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2]["payload"], (Json{{"done", true}}));
  EXPECT_EQ(lines.back()["result"], "ok") << lines.back().dump();
  EXPECT_NE(child_.stderr_text().find("will be finished first"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, FirstRequest,
                         ::testing::Values(std::vector<int>{SIGINT}, std::vector<int>{SIGTERM},
                                           std::vector<int>{SIGHUP},
                                           std::vector<int>{SIGHUP, SIGHUP}),
                         [](const auto& info) {
                           std::string name;
                           for (int signal_number : info.param)
                             name += (name.empty() ? "" : "_") +
                                     std::string(sigabbrev_np(signal_number));
                           return name;
                         });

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

namespace veltra {
namespace {

// jlflash with its standard output on a pipe whose reader stops reading and closes its end as
// soon as a line contains `last`: `jlflash … | grep -m1 last`. SIGPIPE is as a shell leaves it
// (this test program may ignore it, and an ignored signal would stay ignored in the child).
// Returns the line and the exit status.
std::pair<std::string, int> run_with_reader_that_leaves(const std::vector<std::string>& args,
                                                        const std::string& environment,
                                                        std::string_view last) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {"", -1};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    ::putenv(const_cast<char*>(environment.c_str()));
    std::vector<char*> argv{const_cast<char*>(VELTRA_JLFLASH_BINARY)};
    for (const auto& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  std::string read;
  std::string line;
  char buffer[512];
  while (line.empty()) {
    const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (got <= 0) break;
    read.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; line.empty() && (end = read.find('\n')) != std::string::npos;) {
      if (read.substr(0, end).find(last) != std::string::npos) line = read.substr(0, end);
      read.erase(0, end + 1);
    }
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {line, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

// A reader that goes away while the board is written (`jlflash flash --json | head -1`) ends
// neither the write nor jlflash; the exit code is the board's and --log keeps its result.
TEST(Process, ClosedOutputNeverCutsAWrite) {
  const ScenarioFile scenario({simulated_board("b1", "1-1", {{"write_size", 64}})});
  const ImageFile image(128 * 1024);
  const std::string log = image.path() + ".jsonl";
  std::ofstream(log) << "{\"earlier\":true}\n";  // appended to, not replaced
  const auto [line, code] = run_with_reader_that_leaves(
      {"flash", "--simulate", "--json", "--log", log, "--file", image.path()},
      scenario.environment(), "percent");
  EXPECT_NE(line.find("percent"), std::string::npos) << line;
  EXPECT_EQ(code, 0);
  std::ifstream kept(log);
  std::vector<std::string> lines;
  for (std::string text; std::getline(kept, text);)
    lines.push_back(text);
  std::filesystem::remove(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"earlier":true})");
  const Json result = Json::parse(lines[1]);
  EXPECT_EQ(result["result"], "ok");
  EXPECT_EQ(result["device"], "1-1");
  EXPECT_EQ(result["board"], "running");
}

// The lines of a --log file.
std::vector<Json> log_lines(const std::string& path) {
  std::ifstream file(path);
  std::vector<Json> lines;
  for (std::string text; std::getline(file, text);)
    lines.push_back(Json::parse(text, nullptr, false));
  return lines;
}

// A reader that stops reading without going away (a stalled log consumer): its pipe fills, yet
// the board is written whole, and jlflash ends with the board's code after a bounded wait for
// the reader; --log has the result.
TEST(Process, AReaderThatStopsReadingNeverHoldsUpAWrite) {
  const ScenarioFile scenario({simulated_board("b1", "1-1", {{"write_size", 64}})});
  const ImageFile image(128 * 1024);
  const std::string log = image.path() + ".jsonl";
  ChildProcess child(VELTRA_JLFLASH_BINARY,
                     {"flash", "--simulate", "--json", "--log", log, "--file", image.path()},
                     {scenario.environment()});
  child.close_stdin();
  // Nothing is read until the end: a progress line per 64-byte block fills the pipe.
  EXPECT_EQ(child.wait(60s), 0) << child.stderr_text();
  std::size_t unread = 0;
  while (auto line = child.read_line(1s))
    unread += line->size() + 1;
  EXPECT_GT(unread, 60u * 1024) << "the pipe (64 KiB) never filled";

  const std::vector<Json> results = log_lines(log);
  std::filesystem::remove(log);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["result"], "ok") << results[0].dump();
  EXPECT_EQ(results[0]["board"], "running");
  EXPECT_EQ(results[0]["version_after"], image_version(image));
}

// On a terminal the notice that the writing goes on stays above the bars to the end.
TEST(Process, InterruptNoticeStaysAboveTheBars) {
  const ScenarioFile scenario({simulated_board("b1", "1-1", {{"write_size", 64}}),
                               simulated_board("b2", "1-2", {{"write_size", 64}})});
  const ImageFile image(128 * 1024);
  bool interrupted = false;
  auto [shown, code] =
      run_on_terminal({"flash", "--simulate", "--all", "--file", image.path()},
                      scenario.environment(), 200, [&](const std::string& output, pid_t pid) {
                        if (!interrupted && output.find("Writing…") != std::string::npos) {
                          interrupted = true;
                          ::kill(pid, SIGINT);
                        }
                      });
  EXPECT_EQ(code, 0) << shown;
  ASSERT_TRUE(interrupted) << shown;
  const std::vector<std::string> screen = screen_after(shown);
  auto notice = std::ranges::find_if(screen, [](const std::string& line) {
    return line.starts_with("jlflash: interrupted: the board being written will be finished first");
  });
  ASSERT_NE(notice, screen.end()) << shown;
  std::vector<std::string> below(notice + 1, screen.end());
  ASSERT_GE(below.size(), 3u) << shown;
  EXPECT_TRUE(below[0].starts_with("1-1        flashed")) << below[0];
  EXPECT_TRUE(below[1].starts_with("1-2        flashed")) << below[1];
  EXPECT_EQ(below[2], "flashed 2 of 2 boards");
}

}  // namespace
}  // namespace veltra
