#include "shell/run.hpp"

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

}  // namespace veltra
