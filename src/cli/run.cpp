#include "cli/run.hpp"

#include <ostream>

#include "core/log.hpp"
#include "sim/board_world.hpp"
#include "sim/hid_adapter.hpp"
#include "sim/usb_world.hpp"

namespace veltra::cli {

namespace {

using Runner = ExitCode (*)(Context&);

Runner runner_of(std::string_view command) {
  if (command == "list") return run_list;
  if (command == "flash") return run_flash;
  if (command == "reboot") return run_reboot;
  if (command == "reset") return run_reset;
  if (command == "diagnose") return run_diagnose;
  if (command == "console") return run_console;
  if (command == "telemetry") return run_telemetry;
  return nullptr;
}

}  // namespace

Result<Backends> default_backends(bool simulate) {
  if (!simulate) return Backends{system_hid_backend(), system_uboot_backend(), nullptr};
  auto world = sim::world_from_environment();
  if (!world) return fail("simulated boards: " + world.error());
  // The bus asks the USB side for its boards for as long as that side lives.
  auto usb = sim::SimUsbWorld::make(*world);
  return Backends{sim::sim_hid_backend(*world), sim::sim_uboot_backend(*usb), usb};
}

ExitCode run(std::span<const std::string> args, const Environment& environment) {
  auto invocation = parse_arguments(args, environment.variable);
  if (!invocation) {
    environment.err << "jlflash: " << invocation.error() << "\n" << std::flush;
    return ExitCode::Usage;
  }
  // The libraries' diagnostic lines ("[HID_AUTO] …") are for whoever asks for them.
  show_log_lines(invocation->verbose);
  if (invocation->version) {
    environment.out << version_text() << std::flush;
    return ExitCode::Ok;
  }
  const SubcommandSpec* spec = find_subcommand(invocation->command);
  if (invocation->help) {
    environment.out << (spec ? subcommand_help(*spec) : general_help()) << std::flush;
    return ExitCode::Ok;
  }
  if (!spec) {
    environment.err << general_help() << std::flush;
    return ExitCode::Usage;
  }
  Output output(environment.out, environment.err, invocation->json, environment.out_is_terminal,
                invocation->quiet);
  auto backends = environment.backends(invocation->simulate);
  if (!backends) {
    output.error(backends.error());
    // A scenario file that cannot be used is the command line's fault, not the boards'.
    return invocation->simulate ? ExitCode::Usage : ExitCode::Device;
  }
  Context context{*invocation,
                  output,
                  std::move(*backends),
                  environment.update_options,
                  environment.variable,
                  environment.interrupts,
                  environment.in,
                  environment.in_is_terminal,
                  environment.err_is_terminal};
  const ExitCode code = runner_of(spec->name)(context);
  // A reader that takes nothing more never keeps jlflash from ending with the boards' code.
  if (!output.wait_written(std::chrono::steady_clock::now() + StreamWriter::kFinalWait) &&
      environment.end_with_output_unwritten) {
    environment.end_with_output_unwritten(code);
  }
  return code;
}

}  // namespace veltra::cli
