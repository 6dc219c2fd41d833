#pragma once
// The process facility: `exit` with a code and `restart`. Both end the event loop the way a
// window close does, so the managed state (the HID actor's handle) is dropped before the
// process ends; a restart starts the new instance only after that.
#include <string>
#include <vector>

#include "base/result.hpp"
#include "shell/facility.hpp"

namespace veltra {

class Shell;

// Records how this process was started, for a later restart. Call first thing in main.
void remember_command_line(int argc, char** argv);

// Ends the application and starts it again with the same arguments once the event loop has
// ended (main calls start_replacement_if_requested). Safe from any thread. The updater calls
// this after installing an update.
void restart_application(Shell& shell);

// When a restart was asked for: starts the new instance (with the default signal mask) and
// returns its outcome; otherwise does nothing.
Status start_replacement_if_requested();

// The command line a restart runs: the executable as it was at start and the same arguments.
std::vector<std::string> replacement_command_line();

class ProcessFacility final : public ShellBoundFacility {
 public:
  std::string name() const override { return "process"; }
  void call(std::string_view operation, Json args, Reply reply) override;
};

// An exit code argument: an integer that fits a process exit status word (32-bit).
Result<int> exit_code_argument(const Json& args);

}  // namespace veltra
