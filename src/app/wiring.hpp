#pragma once
// Attaches the application to a shell: command table, set-up hook, menu listener.
#include <optional>

#include "shell/shell.hpp"
#include "updater/settings.hpp"

namespace veltra {

struct AppOptions {
  bool headless = false;
  bool simulate = false;    // attach the simulated board
  bool dev = false;         // load the UI from the development server
  bool automation = false;  // allow WebDriver to drive the window
  // The updater's settings; none: the ones built in. Tests point the updater at their own site.
  std::optional<updater::UpdaterSettings> updater_settings;
};

void wire_application(Shell& shell, const AppOptions& options);

}  // namespace veltra
