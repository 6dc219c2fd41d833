#pragma once
// The window backend on GTK 3 + WebKitGTK 4.1: the one window from the static configuration,
// its menu bar, the page bridge, event delivery and the UI's URI scheme.
#include <memory>
#include <optional>
#include <string>

#include "shell/shell.hpp"

namespace veltra {

struct GtkBackendOptions {
  // Load this development URL instead of the built UI (loopback http(s) only).
  std::optional<std::string> dev_url;
  // Serve the built UI from this folder instead of ui/ beside the executable.
  std::optional<std::string> ui_dir;
  // Let WebDriver (WebKitWebDriver) drive the window.
  bool automation = false;
};

// The configured development URL (http://localhost:1420/).
std::string default_dev_url();

// Checks the options (a development URL must be http(s) on this machine) and makes the backend.
Result<std::unique_ptr<ShellBackend>> make_gtk_backend(GtkBackendOptions options);

}  // namespace veltra
