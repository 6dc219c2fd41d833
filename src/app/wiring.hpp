#pragma once
// Attaches the application to a shell: command table, set-up hook, menu listener.
#include "shell/shell.hpp"

namespace veltra {

struct AppOptions {
  bool headless = false;
  bool simulate = false;    // attach the simulated board
  bool dev = false;         // load the UI from the development server
  bool automation = false;  // allow WebDriver to drive the window
};

void wire_application(Shell& shell, const AppOptions& options);

}  // namespace veltra
