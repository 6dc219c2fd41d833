#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/wiring.hpp"
#include "config/app.hpp"
#include "core/log.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"
#include "platform/termination.hpp"
#include "shell/facilities/process.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/run.hpp"
#ifdef VELTRA_HAS_GTK
#include "shell/platform/gtk/gtk_backend.hpp"
#endif

namespace {

void print_usage() {
  std::fputs(
      "usage: veltra-connect [--headless] [--simulate] [--dev] [--automation] [--ui-dir DIR]\n"
      "       veltra-connect --version | --help\n"
      "  --headless    run without a window, speaking JSON lines on stdin/stdout\n"
      "  --simulate    attach the simulated board (VELTRA_SIM_SCENARIO: a scenario file with\n"
      "                other boards)\n"
      "  --dev         load the UI from the development server (http://localhost:1420/,\n"
      "                or VELTRA_DEV_URL when set)\n"
      "  --automation  allow WebDriver automation of the window\n"
      "  --ui-dir DIR  serve the built UI from DIR (default: VELTRA_UI_DIR, else ui/ beside\n"
      "                the executable)\n"
      "  --version     print the version and exit\n"
      "  --help, -h    print this help and exit\n",
      stdout);
}

void print_version() {
  const std::string line = std::string(veltra::config::kPackageName) + " " +
                           std::string(veltra::config::kVersion) + "\n";
  std::fputs(line.c_str(), stdout);
}

struct CommandLine {
  veltra::AppOptions app;
  std::optional<std::string> ui_dir;
};

// An empty variable counts as unset, so VELTRA_DEV_URL set to nothing neither turns development
// mode on nor gives an empty URL.
[[maybe_unused]] std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The exit status when the command line is not understood, or nothing to run.
std::optional<int> parse(int argc, char** argv, CommandLine& line) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--headless") {
      line.app.headless = true;
    } else if (arg == "--simulate") {
      line.app.simulate = true;
    } else if (arg == "--dev") {
      line.app.dev = true;
    } else if (arg == "--automation") {
      line.app.automation = true;
    } else if (arg == "--ui-dir" && i + 1 < argc) {
      // The value is taken whatever it looks like: `--ui-dir --dev` names a directory called
      // --dev. As the last argument the option has no value, fails the bound here and ends in the
      // unknown option branch with status 2.
      line.ui_dir = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      print_usage();
      return 0;
    } else if (arg == "--version") {
      print_version();
      return 0;
    } else {
      std::fprintf(stderr, "veltra-connect: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  return std::nullopt;
}

std::unique_ptr<veltra::ShellBackend> headless_backend() {
  veltra::HeadlessBackend::block_termination_signals();
  // Lines end in "\n" alone and pass as UTF-8 bytes, on every system.
  veltra::platform::use_binary_mode(veltra::platform::StandardStream::Input);
  veltra::platform::use_binary_mode(veltra::platform::StandardStream::Output);
  return std::make_unique<veltra::HeadlessBackend>(stdin, stdout);
}

#ifdef VELTRA_HAS_GTK
veltra::Result<std::unique_ptr<veltra::ShellBackend>> window_backend(CommandLine& line) {
  veltra::GtkBackendOptions options;
  options.automation = line.app.automation;
  auto dev_url = environment("VELTRA_DEV_URL");
  if (dev_url) line.app.dev = true;
  if (line.app.dev) options.dev_url = dev_url.value_or(veltra::default_dev_url());
  options.ui_dir = line.ui_dir ? line.ui_dir : environment("VELTRA_UI_DIR");
  return veltra::make_gtk_backend(std::move(options));
}
#else
// A build without a window (the Windows build, until its window comes) still serves scripts
// and factory lines: it says so, names what to use instead and ends with a status of its own.
constexpr int kNoWindowStatus = 3;

int explain_no_window() {
  std::fputs(
      "veltra-connect: this build has no window yet. Everything else is here:\n"
      "  veltra-connect --headless [--simulate]   the same commands and events as JSON lines on\n"
      "                                           stdin and stdout, one request a line\n"
      "  jlflash --help                           the command-line tool: list, flash, reset,\n"
      "                                           diagnose, console and telemetry\n",
      stderr);
  return kNoWindowStatus;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // A reader of our output that goes away (a closed pipe, a terminal gone) must not end the
  // app, least of all in the middle of a firmware update.
  veltra::platform::ignore_broken_pipes();
  // The words in UTF-8 whatever the system's code page (a UI folder with any name).
  std::vector<std::string> words = veltra::platform::command_line_words(argc, argv);
  std::vector<char*> utf8_argv;
  for (auto& word : words)
    utf8_argv.push_back(word.data());
  utf8_argv.push_back(nullptr);
  argc = static_cast<int>(words.size());
  argv = utf8_argv.data();
  veltra::remember_command_line(argc, argv);
  CommandLine line;
  if (auto status = parse(argc, argv, line)) return *status;
#ifdef VELTRA_DIALOG_TEST_SEAM
  // Only in veltra-connect-automation, the window tests' build: dialogs answered from a file.
  if (line.app.automation) {
    line.app.dialog_answer_file = environment("VELTRA_DIALOG_ANSWER_FILE").value_or("");
  }
#endif

#ifdef VELTRA_HAS_GTK
  auto backend = line.app.headless
                     ? veltra::Result<std::unique_ptr<veltra::ShellBackend>>(headless_backend())
                     : window_backend(line);
#else
  if (!line.app.headless) return explain_no_window();
  veltra::Result<std::unique_ptr<veltra::ShellBackend>> backend = headless_backend();
#endif
  if (!backend) {
    veltra::log_line("error while running application: " + backend.error());
    return 1;
  }
  return veltra::run_shell(std::move(*backend), [&line](veltra::Shell& shell) {
    veltra::wire_application(shell, line.app);
  });
}
