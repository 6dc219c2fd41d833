// The app's command line outside a run: the version, the help, and an option it does not know.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/app.hpp"
#include "support/child_process.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// Everything the app printed on stdout and how it ended.
struct Outcome {
  std::string out;
  std::optional<int> status;
};

Outcome run_app(const std::vector<std::string>& args) {
  ChildProcess app(VELTRA_APP_BINARY, args);
  app.close_stdin();
  Outcome outcome;
  while (auto line = app.read_line(10s))
    outcome.out += *line + "\n";
  outcome.status = app.wait(10s);
  return outcome;
}

TEST(CommandLine, VersionHelpAndUnknownOptions) {
  const auto version = run_app({"--version"});
#ifdef _WIN32
  // Text output on Windows ends its lines with "\r\n" (the C library's text mode).
  const std::string line_end = "\r\n";
#else
  const std::string line_end = "\n";
#endif
  EXPECT_EQ(version.out,
            std::string(config::kPackageName) + " " + std::string(config::kVersion) + line_end);
  EXPECT_EQ(version.status, 0);

  const auto help = run_app({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--headless", "--simulate", "--dev", "--automation", "--ui-dir",
                             "--version", "--help", "VELTRA_SIM_SCENARIO"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option << " in\n" << help.out;
  }

  const auto unknown = run_app({"--versions"});
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.status, 2);
}

}  // namespace
}  // namespace veltra
