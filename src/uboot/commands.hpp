#pragma once
// The commands of the USB side: `fw_diagnose` (the diagnostic report) and `trigger_dfu` (the
// reboot-into-UBOOT request on its own). Both run their USB work on a blocking worker.
#include <memory>

#include "shell/router.hpp"
#include "uboot/usb_api.hpp"

namespace veltra {

void register_uboot_commands(CommandRouter& router, std::shared_ptr<UsbApi> usb);

}  // namespace veltra
