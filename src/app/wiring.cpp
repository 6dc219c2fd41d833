#include "app/wiring.hpp"

#include "app/menu.hpp"
#include "config/contract.hpp"
#include "core/log.hpp"
#include "ipc/board_events.hpp"
#include "ipc/firmware_commands.hpp"
#include "ipc/hid_commands.hpp"
#include "ipc/sim_commands.hpp"
#include "ipc/uboot_commands.hpp"
#include "ipc/updater_facility.hpp"
#include "shell/facilities/core.hpp"
#include "shell/facilities/dialog.hpp"
#include "uboot/attached.hpp"
#include "uboot/backend.hpp"
#include "watch/device_changes.hpp"

namespace veltra {

// The shell's facilities in their start order (core, opener, updater, process, dialog) and the
// window's grants from the static configuration.
void register_facilities(Shell& shell, const AppOptions& options) {
  shell.set_grants(configured_grants());
  shell.add_facility(make_core_facility());
  shell.add_facility(make_opener_facility());
  shell.add_facility(updater::make_updater_facility(
      shell, options.updater_settings.value_or(updater::built_in_updater_settings())));
  shell.add_facility(make_process_facility());
  shell.add_facility(std::make_unique<DialogFacility>(options.dialog_answer_file));
}

void wire_application(Shell& shell, const AppOptions& options) {
  register_facilities(shell, options);
  // The events that report a state (whether a board is open, which boards are attached): a page
  // that loads later is told the current ones.
  shell.set_state_events({contract::kStateEvents.begin(), contract::kStateEvents.end()});
  // The device link talks to the system's hidapi, or with --simulate to one simulated world
  // whose boards every device face shares; the board watcher hears of changes from the same.
  Result<HidBackend> hid = system_hid_backend();
  UbootBackend uboot = system_uboot_backend();
  std::shared_ptr<DeviceChanges> changes;
  if (options.simulate) {
    auto world = sim::world_from_environment();
    hid = world ? Result<HidBackend>(sim::attach_sim_hid(shell.commands(), *world))
                : fail(world.error());
    if (world) {
      uboot = sim::attach_sim_usb(shell.commands(), *world);
      auto signalled = std::make_shared<SignalledChanges>();
      (*world)->set_change_listener([signalled] { signalled->notify(); });
      changes = std::move(signalled);
    }
  } else if (auto system = system_device_changes(); system) {
    changes = std::move(*system);
  } else {
    log_line("[WATCH] " + system.error() + ": the boards are listed every two seconds");
  }
  register_hid_commands(shell.commands());
  register_uboot_commands(shell.commands(), uboot.usb);
  // An update goes to one board: the one named, else the one connected over HID, else the only
  // one attached. It asks the board its version through the HID actor, which owns the boards'
  // HID side.
  UpdateDevices devices{uboot.flasher, [usb = uboot.usb] { return list_attached_boards(*usb); },
                        connected_board_location, actor_board_asker, uboot.clock};
  RunningUpdates updates = register_firmware_commands(shell.commands(), std::move(devices));
  shell.set_close_guard([updates]() -> std::optional<std::string> {
    if (updates->load() == 0) return std::nullopt;
    return "A firmware update is running. Quitting now interrupts it, and the board may not "
           "start again until it is updated. Keep the application open until the update has "
           "finished.";
  });
  shell.set_setup_hook([hid, changes, usb = uboot.usb, updates](Shell& s) -> Status {
    if (!hid) return fail(hid.error());
    if (auto started = start_hid_actor(s, *hid); !started) return started;
    // Boards in update mode are opened to be listed: never while an update writes to one.
    auto no_update_runs = [updates] { return updates->load() == 0; };
    if (auto watching = start_board_watcher(s, changes, usb, no_update_runs); !watching) {
      return watching;
    }
    if (auto installed = s.backend().install_menu(build_app_menu()); !installed) {
      return installed;
    }
    return {};
  });
  shell.set_menu_listener(on_menu_event);
}

}  // namespace veltra
