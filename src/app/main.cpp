#include <cstdio>
#include <cstring>
#include <string_view>

#include "app/wiring.hpp"
#include "core/log.hpp"
#include "shell/headless/headless_backend.hpp"

namespace {

void print_usage() {
  std::fputs(
      "usage: veltra-connect [--headless] [--simulate] [--dev] [--automation]\n"
      "  --headless    run without a window, speaking JSON lines on stdin/stdout\n"
      "  --simulate    attach the simulated board\n"
      "  --dev         load the UI from the development server (http://localhost:1420/)\n"
      "  --automation  allow WebDriver automation of the window\n",
      stdout);
}

}  // namespace

int main(int argc, char** argv) {
  veltra::AppOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--simulate") {
      options.simulate = true;
    } else if (arg == "--dev") {
      options.dev = true;
    } else if (arg == "--automation") {
      options.automation = true;
    } else if (arg == "--help" || arg == "-h") {
      print_usage();
      return 0;
    } else {
      std::fprintf(stderr, "veltra-connect: unknown option %s\n", argv[i]);
      return 2;
    }
  }

  if (!options.headless) {
    std::fputs(
        "error while running application: this build has no window backend; use --headless\n",
        stderr);
    return 1;
  }

  veltra::HeadlessBackend::block_termination_signals();
  veltra::Shell shell(std::make_unique<veltra::HeadlessBackend>(stdin, stdout));
  veltra::wire_application(shell, options);
  auto result = shell.run();
  if (!result) {
    veltra::log_line(result.error());
    return 1;
  }
  return *result;
}
