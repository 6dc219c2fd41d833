// The process facility: exit codes, restart, and a real restart of the headless host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/wiring.hpp"
#include "shell/facilities/core.hpp"
#include "shell/facilities/process.hpp"
#include "shell/fake_backend.hpp"
#include "support/child_process.hpp"
#include "support/temp_path.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;

TEST(ProcessExit, CodeMustBeAnIntegerExitStatus) {
  struct Case {
    Json args;
    std::optional<int> code;
  };
  const Case cases[] = {
      {{{"code", 0}}, 0},
      {{{"code", 3}}, 3},
      {{{"code", -1}}, -1},
      {{{"code", 2147483647}}, 2147483647},
      {{{"code", 2147483648LL}}, std::nullopt},
      {{{"code", 1.5}}, std::nullopt},
      {{{"code", "3"}}, std::nullopt},
      {{{"code", nullptr}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto code = exit_code_argument(c.args);
    EXPECT_EQ(code ? std::optional<int>(*code) : std::nullopt, c.code) << c.args.dump();
    if (!code) {
      EXPECT_TRUE(code.error().starts_with("invalid args `code` for command `exit`: "));
    }
  }
  EXPECT_EQ(exit_code_argument(Json::object()).error(),
            "invalid args `code` for command `exit`: command exit missing required key code");
}

TEST(ProcessFacility, ExitEndsTheLoopWithTheCodeAndBadArgumentsDoNot) {
  auto backend = std::make_unique<testing::RecordingBackend>();
  auto* recorded = backend.get();
  Shell shell(std::move(backend));
  shell.set_grants(configured_grants());
  shell.add_facility(make_process_facility());
  ASSERT_TRUE(shell.run());

  EXPECT_FALSE(testing::call_facility(shell, "process", "exit", {{"code", "x"}}));
  EXPECT_FALSE(recorded->exit_code);
  EXPECT_EQ(testing::call_facility(shell, "process", "exit", {{"code", 7}}), Json(nullptr));
  EXPECT_EQ(recorded->exit_code, 7);
}

TEST(ProcessRestart, RunsTheSameExecutableWithTheSameArguments) {
  char program[] = "/ignored/argv0";
  char first[] = "--headless";
  char second[] = "--simulate";
  char* argv[] = {program, first, second, nullptr};
  remember_command_line(3, argv);
  auto line = replacement_command_line();
  ASSERT_EQ(line.size(), 3u);
  // The executable as the kernel knows it, not argv[0], which may be relative or a bare name.
#ifdef _WIN32
  // Windows has no /proc: the file of this very test program, by its full path.
  const std::filesystem::path executable = line[0];
  EXPECT_TRUE(executable.is_absolute()) << line[0];
  EXPECT_EQ(executable.filename(), "shell_facility_tests.exe");
  EXPECT_TRUE(std::filesystem::is_regular_file(executable)) << line[0];
#else
  EXPECT_EQ(line[0], std::filesystem::read_symlink("/proc/self/exe").string());
#endif
  EXPECT_EQ(line[1], "--headless");
  EXPECT_EQ(line[2], "--simulate");
}

#ifndef _WIN32
// Linux only: AppImages are Linux's (docs/windows.md).
// Inside an AppImage the running executable lives in the image's mount; the restart must start
// the image file (which an update replaced), not the old mounted copy.
TEST(ProcessRestart, AnAppImageRestartsTheImageFile) {
  const auto running = std::filesystem::read_symlink("/proc/self/exe");
  const auto image = testing::unique_temp_path("veltra-restart-test", ".AppImage");
  { std::ofstream(image) << "image"; }
  struct Case {
    const char* appdir;
    const char* appimage;
    std::string expected;
  };
  const std::string mount = running.parent_path().string();
  const Case cases[] = {
      {mount.c_str(), image.c_str(), image.string()},
      {"/somewhere/else", image.c_str(), running.string()},  // not running from the mount
      {mount.c_str(), "/no/such/file.AppImage", running.string()},
      {nullptr, image.c_str(), running.string()},
  };
  char program[] = "veltra-connect";
  char* argv[] = {program, nullptr};
  for (const auto& c : cases) {
    c.appdir ? setenv("APPDIR", c.appdir, 1) : unsetenv("APPDIR");
    setenv("APPIMAGE", c.appimage, 1);
    remember_command_line(1, argv);
    EXPECT_EQ(replacement_command_line().at(0), c.expected) << (c.appdir ? c.appdir : "-");
  }
  unsetenv("APPDIR");
  unsetenv("APPIMAGE");
  std::filesystem::remove(image);
}
#endif  // _WIN32

TEST(ProcessRestart, HeadlessHostEndsAndANewInstanceTakesOverTheSamePipes) {
  testing::HeadlessHost host;
  Json reply = host.call(1, "Nope");
  ASSERT_TRUE(reply["err"].is_string());
  host.send({{"id", 2}, {"facility", "process"}, {"op", "restart"}});
  EXPECT_EQ(host.next()["id"], 2);
  // The first instance ends cleanly; only then does the next one read the shared stdin.
  EXPECT_EQ(host.process().wait(10s), 0);
  host.send({{"id", 3}, {"facility", "core"}, {"op", "app_info"}});
  Json info = host.next();
  if (testing::is_wine_hid_report(info)) info = host.next();  // the new instance's first look
  EXPECT_EQ(info["id"], 3) << info.dump();
  EXPECT_EQ(info["ok"]["name"], "Veltra Connect");
}

}  // namespace
}  // namespace veltra
