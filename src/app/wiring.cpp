#include "app/wiring.hpp"

#include "app/menu.hpp"
#include "shell/facilities/core.hpp"

namespace veltra {

// The shell's facilities in their start order (core, opener, updater, process) and the window's
// grants from the static configuration.
void register_facilities(Shell& shell) {
  shell.set_grants(configured_grants());
  shell.add_facility(make_core_facility());
  shell.add_facility(make_opener_facility());
  // ---- the updater facility (src/updater) is added here, between opener and process ----
  shell.add_facility(make_process_facility());
}

void wire_application(Shell& shell, const AppOptions& /*options*/) {
  register_facilities(shell);
  shell.set_setup_hook([](Shell& s) -> Status {
    if (auto installed = s.backend().install_menu(build_app_menu()); !installed) {
      return installed;
    }
    return {};
  });
  shell.set_menu_listener(on_menu_event);
}

}  // namespace veltra
