#pragma once
// Attaches the application to a shell: command table, set-up hook, menu listener.
#include <filesystem>
#include <optional>

#include "shell/shell.hpp"
#include "updater/settings.hpp"

namespace veltra {

struct AppOptions {
  bool headless = false;
  bool simulate = false;    // attach the simulated board
  bool dev = false;         // load the UI from the development server
  bool automation = false;  // allow WebDriver to drive the window
  // The dialog test seam's answer file (shell/facilities/dialog.hpp); empty: the real dialogs.
  // Only the window tests' build of the app sets it.
  std::filesystem::path dialog_answer_file;
  // The updater's settings; none: the ones built in. Tests point the updater at their own site.
  std::optional<updater::UpdaterSettings> updater_settings;
};

void wire_application(Shell& shell, const AppOptions& options);

}  // namespace veltra
