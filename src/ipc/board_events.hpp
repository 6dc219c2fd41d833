#pragma once
// The board watcher's face to the shell: its listing through the same paths as the list
// commands (the HID actor's enumeration, the USB listing on a blocking worker) and the set of
// boards as the "boards-changed" state event.
#include <functional>
#include <memory>

#include "base/result.hpp"
#include "core/json.hpp"
#include "shell/app_handle.hpp"
#include "uboot/usb_api.hpp"
#include "watch/board_watcher.hpp"

namespace veltra {

class Shell;

// "boards-changed" (contract::event::boards_changed) carries every board attached, sent whenever
// that set changes: a state, so a page that loads later is handed the latest set.

// {"running": [HidDeviceEntry…], "running_error": text|null,
//  "update_mode": [UbootDeviceEntry…], "update_mode_error": text|null}
Json boards_payload(const BoardSet& boards);

// The sets as "boards-changed" events.
BoardSetSink board_events_to(AppHandle app);

// The set-up hook's part, after the HID actor has started: starts the watcher on `changes`
// (null: it lists every two seconds) and registers it as managed state, so that it stops at
// shutdown before the actor and the runtime. `may_open_update_mode` says false while an update
// writes to a board.
Status start_board_watcher(Shell& shell, std::shared_ptr<DeviceChanges> changes,
                           std::shared_ptr<UsbApi> usb, std::function<bool()> may_open_update_mode);

}  // namespace veltra
