// Detached processes: the arguments arrive word for word, the new process holds no termination
// requests whatever its starter holds, and a start that cannot happen says why.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/termination.hpp"
#ifdef _WIN32
#include "platform/windows/win32.hpp"
#endif

namespace veltra::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#ifndef _WIN32
// Linux only: what the started process holds is read from /proc (docs/windows.md).
// The file's content once it is complete (the writer renames it into place), or "" after 5 s.
std::string wait_for_file(const fs::path& path) {
  for (int i = 0; i < 5000 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(1ms);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Nor the broken-pipe handling: a program started from here dies of a broken pipe as usual.
TEST(DetachedProcess, GetsItsArgumentsWordForWordAndNoHeldSignals) {
  const auto dir = fs::temp_directory_path() / ("veltra-platform-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto report = dir / "report";
  hold_termination_requests();  // as the headless host does before a restart
  const std::vector<std::string> command = {
      "/bin/sh",
      "-c",
      R"(grep -e SigBlk -e SigIgn /proc/self/status > "$1.tmp"; printf '%s|%s' "$2" "$3" >> "$1.tmp";
         mv "$1.tmp" "$1")",
      "sh",
      report.string(),
      "two words \"quoted\" and a \\",
      ""};
  ASSERT_TRUE(start_detached_process(command));
  const std::string text = wait_for_file(report);
  EXPECT_NE(text.find("SigBlk:\t0000000000000000\n"), std::string::npos) << text;
  const auto ignored_at = text.find("SigIgn:\t");
  ASSERT_NE(ignored_at, std::string::npos) << text;
  const auto ignored = std::stoull(text.substr(ignored_at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << text;
  EXPECT_TRUE(text.ends_with("two words \"quoted\" and a \\|")) << text;
  fs::remove_all(dir);
}
#endif  // _WIN32

TEST(DetachedProcess, AStartThatCannotHappenSaysWhy) {
  const std::vector<std::string> missing = {"/nonexistent/veltra-program", "--flag"};
  // The system's own words for a missing program.
#ifdef _WIN32
  EXPECT_EQ(start_detached_process(missing).error(),
            "/nonexistent/veltra-program: " + windows::system_error_text(ERROR_PATH_NOT_FOUND));
#else
  EXPECT_EQ(start_detached_process(missing).error(),
            "/nonexistent/veltra-program: No such file or directory");
#endif
  EXPECT_FALSE(start_detached_process({}));
}

TEST(ProgramFile, IsTheRunningExecutable) {
  const auto file = program_file();
  ASSERT_TRUE(file);
#ifdef _WIN32
  // No /proc: this test program's file, by its full path.
  EXPECT_TRUE(file->is_absolute()) << *file;
  EXPECT_EQ(file->filename(), "platform_tests.exe");
  EXPECT_TRUE(fs::is_regular_file(*file)) << *file;
#else
  EXPECT_TRUE(fs::equivalent(*file, "/proc/self/exe"));
#endif
}

}  // namespace
}  // namespace veltra::platform
