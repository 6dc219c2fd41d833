#pragma once
// The commands of the USB side, each running its USB work on a blocking worker:
// `fw_diagnose` (the diagnostic report), `trigger_dfu` {device?} (the reboot-into-UBOOT request
// on its own: to every running board, or to the one at a USB location), `list_uboot_devices`
// (the boards in update mode) and `leave_uboot_mode` {device} (brings the board in update mode
// at that location back to its firmware).
#include <memory>

#include "shell/app_handle.hpp"
#include "shell/router.hpp"
#include "uboot/flash.hpp"
#include "uboot/usb_api.hpp"

namespace veltra {

// The flashing procedure's progress as "fw-progress" events ({"stage": text}, {"percent": n}
// or {"done": true}); a failure to emit is ignored.
FlashProgressSink flash_progress_to(AppHandle app);

void register_uboot_commands(CommandRouter& router, std::shared_ptr<UsbApi> usb);

}  // namespace veltra
