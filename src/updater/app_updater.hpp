#pragma once
// The application's updater facility, as the shell registers it.
#include <memory>

#include "shell/facility.hpp"
#include "updater/settings.hpp"

namespace veltra::updater {

// The updater with `settings` (the built-in ones, or a test update site's), the shell's events
// for progress, the process facility's restart after a Linux install and the shell's exit after
// starting a Windows installer.
std::unique_ptr<Facility> make_updater_facility(Shell& shell, UpdaterSettings settings);

}  // namespace veltra::updater
