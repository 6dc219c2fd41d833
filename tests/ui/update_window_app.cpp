// The application's window, wired as `veltra-connect` wires it, with an updater that reaches a
// test update site instead of the built-in one. The bundle it updates is the one it runs from.
//
//   update_window_app [--automation] [--simulate] --ui-dir DIR
//                     --endpoint URL --ca FILE --pubkey BASE64 --downloads DIR
#include <cstdio>
#include <string>
#include <string_view>

#include "app/wiring.hpp"
#include "core/log.hpp"
#include "shell/facilities/process.hpp"
#include "shell/platform/gtk/gtk_backend.hpp"
#include "shell/run.hpp"
#include "support/update_site.hpp"

int main(int argc, char** argv) {
  veltra::remember_command_line(argc, argv);
  veltra::AppOptions app;
  veltra::test::OptionValues values;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--automation") {
      app.automation = true;
    } else if (arg == "--simulate") {
      app.simulate = true;
    } else if (i + 1 < argc) {
      values[std::string(arg)] = argv[++i];
    } else {
      std::fprintf(stderr, "update_window_app: unknown option %s\n", argv[i]);
      return 2;
    }
  }

  app.updater_settings = veltra::test::update_site_settings(values);

  veltra::GtkBackendOptions window;
  window.automation = app.automation;
  window.ui_dir = values["--ui-dir"];
  auto backend = veltra::make_gtk_backend(std::move(window));
  if (!backend) {
    veltra::log_line("error while running application: " + backend.error());
    return 1;
  }
  return veltra::run_shell(std::move(*backend),
                           [&app](veltra::Shell& shell) { veltra::wire_application(shell, app); });
}
