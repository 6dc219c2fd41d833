#pragma once
// What the application's USB side runs on: a USB backend and the flashing procedure bound to
// it. The firmware update command receives `flasher`; `fw_diagnose` and `trigger_dfu` use `usb`.
#include <memory>

#include "uboot/flash.hpp"
#include "uboot/usb_api.hpp"

namespace veltra {

struct UbootBackend {
  std::shared_ptr<UsbApi> usb;
  Flasher flasher;
  // The time the boards and the flasher run on: waits for a board use it too.
  std::shared_ptr<Clock> clock = machine_clock();
};

// libusb with its default context, the real clock and the loader embedded at build time.
UbootBackend system_uboot_backend();

}  // namespace veltra
