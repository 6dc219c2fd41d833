#pragma once
// What a subcommand runs with: the parsed command line, the output, the boards' backends (the
// system's or the simulator's), the firmware settings and the interrupt handling.
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/arguments.hpp"
#include "cli/exit_codes.hpp"
#include "cli/interrupts.hpp"
#include "cli/output.hpp"
#include "firmware/update.hpp"
#include "hid/hid_actor.hpp"
#include "uboot/backend.hpp"

namespace veltra::cli {

struct Backends {
  HidBackend hid;
  UbootBackend uboot;
  // What the backends need kept alive (the simulated world's USB side); may be null.
  std::shared_ptr<const void> owner;
};

struct Context {
  const Invocation& invocation;
  Output& output;
  Backends backends;
  FirmwareUpdateOptions update_options;
  // An environment variable's value; nullopt when unset.
  std::function<std::optional<std::string>(std::string_view)> variable;
  Interrupts* interrupts = nullptr;  // null: interrupts are not watched
  std::istream& input;
  bool input_is_terminal = false;
  bool error_is_terminal = false;
};

// A failure: reported on standard error, and its exit code.
ExitCode report_failure(Context& context, ExitCode code, std::string_view text);

ExitCode run_list(Context& context);
ExitCode run_flash(Context& context);
ExitCode run_reboot(Context& context);
ExitCode run_reset(Context& context);
ExitCode run_diagnose(Context& context);
ExitCode run_console(Context& context);
ExitCode run_telemetry(Context& context);

}  // namespace veltra::cli
