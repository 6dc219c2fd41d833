#pragma once
// jlflash as a function: the command line in, an exit code out. main() gives it the process's
// streams, the system's (or with --simulate the simulator's) boards and the interrupt handling;
// tests give it their own streams and a simulated world they can look into.
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/context.hpp"

namespace veltra::cli {

struct Environment {
  Environment(std::ostream& out_stream, std::ostream& err_stream, std::istream& in_stream)
      : out(out_stream), err(err_stream), in(in_stream) {}

  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  bool out_is_terminal = false;
  bool in_is_terminal = false;
  bool err_is_terminal = false;
  // The boards: the system's, or with `simulate` the simulated world's.
  std::function<Result<Backends>(bool simulate)> backends;
  FirmwareUpdateOptions update_options;
  std::function<std::optional<std::string>(std::string_view)> variable;
  Interrupts* interrupts = nullptr;
  // Ends the process at once with the code, without flushing, when jlflash's output still
  // holds lines that a reader did not take within the bounded wait at the end (the stream
  // can then be neither flushed nor closed). Unset: `run` returns, and the lines are dropped.
  std::function<void(ExitCode)> end_with_output_unwritten;
};

// `args`: the arguments after the program name.
ExitCode run(std::span<const std::string> args, const Environment& environment);

// The system's hidapi and libusb; with `simulate`, the world of VELTRA_SIM_SCENARIO.
Result<Backends> default_backends(bool simulate);

}  // namespace veltra::cli
