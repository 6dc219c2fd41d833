#include "app/wiring.hpp"

#include "app/menu.hpp"

namespace veltra {

void wire_application(Shell& shell, const AppOptions& /*options*/) {
  shell.set_setup_hook([](Shell& s) -> Status {
    if (auto installed = s.backend().install_menu(build_app_menu()); !installed) {
      return installed;
    }
    return {};
  });
  shell.set_menu_listener(on_menu_event);
}

}  // namespace veltra
