#include "shell/run.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/log.hpp"
#include "shell/facilities/process.hpp"

namespace veltra {

int run_shell(std::unique_ptr<ShellBackend> backend, const std::function<void(Shell&)>& wire) {
  int exit_code = 1;
  {
    Shell shell(std::move(backend));
    wire(shell);
    auto result = shell.run();
    if (!result) {
      log_line(result.error());
      return 1;
    }
    exit_code = *result;
  }
  // A restart starts the new instance only now, after this one released everything it held.
  if (auto restarted = start_replacement_if_requested(); !restarted) {
    log_line(restarted.error());
    return 1;
  }
  return exit_code;
}

std::string shutdown_wait_line(const std::string& work) {
  return "[SHUTDOWN] waiting for the running " + work +
         " to finish before exiting (signal again to quit now)";
}

[[noreturn]] void end_process_now(int code, const std::string& work) {
  log_line("[SHUTDOWN] quitting now; the running " + work + " is cut short");
  // Neither fflush(nullptr) nor fflush(stdout): the input reader may sit in a read holding the
  // lock of stdin, and the headless host's output thread in a write to a controller that no
  // longer reads, holding the lock of stdout (which it keeps unbuffered, so nothing waits
  // there to be flushed).
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace veltra
