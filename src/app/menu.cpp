/*
 * Builds the menu bar and turns a chosen entry's id into an event for the page. Both functions use
 * the same id constants, so a new application entry needs a branch in on_menu_event as well.
 */
#include "app/menu.hpp"

#include "config/contract.hpp"

namespace veltra {

MenuBar build_app_menu() {
  using Kind = MenuEntry::Kind;
  MenuEntry check{Kind::Item, "Check for App Updates\u2026", std::string(kCheckAppUpdateId), {}};
  // Quit has an empty id, so no branch of on_menu_event matches it.
  MenuEntry quit{Kind::Quit, "Quit", {}, {}};
  MenuEntry app_menu{Kind::Submenu, "Veltra Connect", {}, {std::move(check), std::move(quit)}};
  MenuEntry update{Kind::Item, "Update Firmware\u2026", std::string(kUpdateFirmwareId), {}};
  MenuEntry firmware{Kind::Submenu, "Firmware", {}, {std::move(update)}};
  return MenuBar{{std::move(app_menu), std::move(firmware)}};
}

void on_menu_event(const AppHandle& app, std::string_view id) {
  if (id == kCheckAppUpdateId) {
    app.emit(contract::event::menu_check_app_update, nullptr);
  } else if (id == kUpdateFirmwareId) {
    app.emit(contract::event::menu_update_firmware, nullptr);
  }
}

}  // namespace veltra
