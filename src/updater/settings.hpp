#pragma once
// What the updater works with. The application's settings are fixed when it is built
// (built_in_updater_settings); tests construct their own.
#include <filesystem>
#include <string>
#include <vector>

#include "updater/https_client.hpp"

namespace veltra::updater {

// How a Windows installer that an update brings runs.
enum class WindowsInstallMode {
  Interactive,  // as the installer itself shows it (the default)
  Quiet,        // asking nothing, for machines nobody sits at: NSIS's /S, msiexec's /quiet
};

struct UpdaterSettings {
  std::string endpoint;         // the manifest's https URL
  std::string pubkey;           // Base64 of a minisign public key file; empty: updates disabled
  std::string current_version;  // the running version, a semantic version
  std::string platform;         // the manifest's platform key of this build
  HttpsOptions https;           // by default the system's certificate store
  std::filesystem::path download_root;  // where downloads are kept; empty: the temp folder
  WindowsInstallMode windows_install_mode = WindowsInstallMode::Interactive;
  std::vector<std::string> installer_arguments;  // given to a Windows installer after the mode's
};

// The manifest's name for the platform this build runs on: "linux-x86_64",
// "windows-x86_64", …
std::string running_platform();

// The endpoint, key and version this build was made with.
UpdaterSettings built_in_updater_settings();

}  // namespace veltra::updater
