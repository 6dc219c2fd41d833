/*
 * Builds the updater facility, binding its restart and exit actions to the shell and handing it
 * the platform's installer.
 */
#include "updater/app_updater.hpp"

#include "shell/facilities/process.hpp"
#include "shell/shell.hpp"
#include "updater/updater_facility.hpp"

namespace veltra::updater {

std::unique_ptr<Facility> make_updater_facility(Shell& shell, UpdaterSettings settings) {
  ProcessControl process;
  // Both callbacks capture the shell by reference, so it must outlive them.
  process.restart = [&shell] { restart_application(shell); };
  process.exit = [&shell](int code) { shell.backend().request_exit(code); };
  return std::make_unique<UpdaterFacility>(std::move(settings), shell.app_handle(),
                                           std::move(process), make_platform_installer());
}

}  // namespace veltra::updater
