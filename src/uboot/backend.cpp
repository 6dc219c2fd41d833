/*
 * Pairs one libusb backend with a flasher that shares it.
 */
#include "uboot/backend.hpp"

#include "uboot/libusb_api.hpp"

namespace veltra {

UbootBackend system_uboot_backend() {
  auto usb = make_libusb_api();
  return {usb, make_flasher(usb)};
}

}  // namespace veltra
