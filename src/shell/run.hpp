#pragma once
// The life of the application's process around one shell: build it over a backend, wire it, run
// the event loop, and start the new instance when a restart was asked for.
#include <functional>
#include <memory>
#include <string>

#include "shell/shell.hpp"

namespace veltra {

// Returns the process's exit status. The shell and everything it manages are gone before a
// restarted instance starts.
int run_shell(std::unique_ptr<ShellBackend> backend, const std::function<void(Shell&)>& wire);

// Ends the process at once with `code`, for a user who insists on quitting while work that
// holds the app runs (`work`: Shell::held_by, a firmware update): standard error is flushed,
// nothing is waited for and nothing is torn down under the threads still running.
[[noreturn]] void end_process_now(int code, const std::string& work = "firmware update");

// The log line of a shutdown that waits for `work` (Shell::held_by) to end.
std::string shutdown_wait_line(const std::string& work);

}  // namespace veltra
