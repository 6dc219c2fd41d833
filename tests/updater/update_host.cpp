// The application's headless host with an updater that reaches a test update site: the same
// shell, JSON-lines backend, grants, updater and process facilities and restart path as
// `veltra-connect --headless`, with the updater's settings given on the command line instead of
// built in. The bundle it updates is the one it runs from.
//
//   updater_test_host --endpoint URL --ca FILE --pubkey BASE64 --downloads DIR
#include <cstdio>
#include <string>

#include "core/log.hpp"
#include "ipc/updater_facility.hpp"
#include "shell/facilities/core.hpp"
#include "shell/facilities/process.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/run.hpp"
#include "support/update_site.hpp"

int main(int argc, char** argv) {
  veltra::remember_command_line(argc, argv);
  veltra::test::OptionValues options;
  for (int i = 1; i + 1 < argc; i += 2)
    options[argv[i]] = argv[i + 1];

  const veltra::updater::UpdaterSettings settings = veltra::test::update_site_settings(options);

  veltra::HeadlessBackend::block_termination_signals();
  return veltra::run_shell(
      std::make_unique<veltra::HeadlessBackend>(stdin, stdout), [&settings](veltra::Shell& shell) {
        shell.set_grants(veltra::configured_grants());
        shell.add_facility(veltra::updater::make_updater_facility(shell, settings));
        shell.add_facility(veltra::make_process_facility());
      });
}
