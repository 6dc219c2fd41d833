// The application's headless host with an updater that reaches a test update site: the same
// shell, JSON-lines backend, grants, updater and process facilities and restart path as
// `veltra-connect --headless`, with the updater's settings given on the command line instead of
// built in. The bundle it updates is the one it runs from.
//
//   updater_test_host --endpoint URL --ca FILE --pubkey BASE64 --downloads DIR
#include <cstdio>
#include <map>
#include <string>

#include "core/log.hpp"
#include "shell/facilities/core.hpp"
#include "shell/facilities/process.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/shell.hpp"
#include "updater/updater_facility.hpp"

int main(int argc, char** argv) {
  veltra::remember_command_line(argc, argv);
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2)
    options[argv[i]] = argv[i + 1];

  veltra::updater::UpdaterSettings settings;
  settings.endpoint = options["--endpoint"];
  settings.pubkey = options["--pubkey"];
  settings.current_version = "1.0.0";
  settings.platform = veltra::updater::running_platform();
  settings.https.ca_file = options["--ca"];
  settings.download_root = options["--downloads"];

  veltra::HeadlessBackend::block_termination_signals();
  int exit_code = 1;
  {
    veltra::Shell shell(std::make_unique<veltra::HeadlessBackend>(stdin, stdout));
    shell.set_grants(veltra::configured_grants());
    veltra::updater::ProcessControl process;
    process.restart = [&shell] { veltra::restart_application(shell); };
    process.exit = [&shell](int code) { shell.backend().request_exit(code); };
    shell.add_facility(std::make_unique<veltra::updater::UpdaterFacility>(
        settings, shell.app_handle(), std::move(process),
        veltra::updater::make_platform_installer()));
    shell.add_facility(veltra::make_process_facility());
    auto result = shell.run();
    if (!result) {
      veltra::log_line(result.error());
      return 1;
    }
    exit_code = *result;
  }
  if (auto restarted = veltra::start_replacement_if_requested(); !restarted) {
    veltra::log_line(restarted.error());
    return 1;
  }
  return exit_code;
}
