// jlflash: the command-line tool over the boards' libraries (docs/jlflash.md).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "cli/run.hpp"
#include "platform/error_output.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"
#include "platform/termination.hpp"

namespace {

// The build writes the manual page with the same texts as --help: `jlflash --manual-page FILE`.
int write_manual_page(const char* path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << veltra::cli::manual_page();
  file.close();
  if (!file) {
    std::fprintf(stderr, "jlflash: cannot write %s\n", path);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace veltra;
  if (argc == 3 && std::strcmp(argv[1], "--manual-page") == 0) return write_manual_page(argv[2]);
  // Interrupts wait for the watcher from here on: threads started later inherit it.
  platform::hold_termination_requests();
  cli::Interrupts interrupts(
      [](std::string_view text) {
        platform::write_error_output("jlflash: " + std::string(text) + "\n");
      },
      // Every output line was flushed when written: nothing is lost by ending here.
      [](int code) { std::_Exit(code); });
  platform::watch_termination_requests(
      [&interrupts](platform::TerminationRequest kind) { interrupts.request(kind); });

  const std::vector<std::string> words = platform::command_line_words(argc, argv);
  const std::vector<std::string> args(words.begin() + (words.empty() ? 0 : 1), words.end());
  cli::Environment environment(std::cout, std::cerr, std::cin);
  environment.out_is_terminal = platform::is_terminal(platform::StandardStream::Output);
  environment.in_is_terminal = platform::is_terminal(platform::StandardStream::Input);
  environment.err_is_terminal = platform::is_terminal(platform::StandardStream::Error);
  environment.backends = cli::default_backends;
  environment.variable = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  environment.interrupts = &interrupts;
  // A thread still blocked writing to a reader that stopped reading holds the stream: flushing
  // it at exit would block too.
  environment.end_with_output_unwritten = [](cli::ExitCode code) { std::_Exit(cli::to_int(code)); };
  return cli::to_int(cli::run(args, environment));
}
