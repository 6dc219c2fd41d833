#pragma once
// The boards on the USB side, found by their USB location: running boards that the reboot
// request reaches and boards in the UBOOT download mode; and bringing a board in UBOOT back to
// its firmware.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/json.hpp"
#include "uboot/usb_api.hpp"

namespace veltra {

// A board an update can go to.
struct AttachedBoard {
  std::optional<std::string> location;  // nullopt: the platform cannot tell
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  bool in_update_mode = false;  // a UBOOT device; otherwise a running board
};

// Every running JieLi board (a target of the reboot request) and every UBOOT device, in list
// order. Fails with "usb enumerate: " + display text.
Result<std::vector<AttachedBoard>> list_attached_boards(UsbApi& usb);

// A board in update mode as `list_uboot_devices` reports it.
struct UbootDeviceInfo {
  std::optional<std::string> location;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> product_string;  // nullopt: none, or it could not be read

  bool operator==(const UbootDeviceInfo&) const = default;
};

// {"location", "vendor_id", "product_id", "product_string"}; absent values are null.
Json to_json(const UbootDeviceInfo& device);

// Every UBOOT device attached. Each is opened briefly to read its product string (and closed
// again at once); one that cannot be opened is listed without it.
Result<std::vector<UbootDeviceInfo>> list_uboot_devices(UsbApi& usb);

// Sends the reset that ends an update to the UBOOT device at `location`, so that it restarts the
// firmware in its flash. Releases the device on every path. Fails with "no board in update mode
// at USB location …", or the texts of opening and claiming it ("usb open: …", "claim interface …").
Status leave_uboot_mode(UsbApi& usb, const std::string& location);

// The reboot-into-update-mode request. Without a location every running board gets it; with
// one, a running board must be there: fails with "no board at USB location …" or "the board at
// USB location … is already in update mode", else with the device list's failure.
Status reboot_into_update_mode(UsbApi& usb, const std::optional<std::string>& location);

}  // namespace veltra
