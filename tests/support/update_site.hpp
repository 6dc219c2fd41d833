#pragma once
// The updater's settings for a test update site, from the options the test hosts take:
//   --endpoint URL --ca FILE --pubkey BASE64 --downloads DIR
//   [--install-mode quiet] [--installer-argument ARG]
#include <functional>
#include <map>
#include <string>

#include "updater/settings.hpp"

namespace veltra::test {

using OptionValues = std::map<std::string, std::string, std::less<>>;

inline updater::UpdaterSettings update_site_settings(const OptionValues& values) {
  auto value = [&values](const char* name) {
    auto found = values.find(name);
    return found == values.end() ? std::string() : found->second;
  };
  updater::UpdaterSettings settings;
  settings.endpoint = value("--endpoint");
  settings.pubkey = value("--pubkey");
  settings.current_version = "1.0.0";
  settings.platform = updater::running_platform();
  settings.https.ca_file = value("--ca");
  settings.download_root = value("--downloads");
  // A Windows installer's mode and one argument for it (e.g. NSIS's /D=folder).
  if (value("--install-mode") == "quiet") {
    settings.windows_install_mode = updater::WindowsInstallMode::Quiet;
  }
  if (auto argument = value("--installer-argument"); !argument.empty()) {
    settings.installer_arguments.push_back(argument);
  }
  return settings;
}

}  // namespace veltra::test
