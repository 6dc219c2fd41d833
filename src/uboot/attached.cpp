#include "uboot/attached.hpp"

#include <algorithm>

#include "config/contract.hpp"
#include "uboot/flash.hpp"
#include "uboot/transport.hpp"

namespace veltra {

namespace {

Json nullable(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

std::string enumerate_failed(const UsbError& error) {
  return std::string(contract::text::usb_enumerate) + ": " + error.display_text();
}

}  // namespace

Result<std::vector<AttachedBoard>> list_attached_boards(UsbApi& usb) {
  auto list = usb.device_list();
  if (!list) return fail(enumerate_failed(list.error()));
  std::vector<AttachedBoard> boards;
  for (auto& device : *list) {
    auto descriptor = device->device_descriptor();
    if (!descriptor) continue;
    const bool uboot = is_uboot_identity(descriptor->vendor_id, descriptor->product_id);
    if (!uboot && !is_reboot_target(descriptor->vendor_id, descriptor->product_id)) continue;
    boards.push_back({device->location(), descriptor->vendor_id, descriptor->product_id, uboot});
  }
  return boards;
}

Json to_json(const UbootDeviceInfo& device) {
  Json json;
  json["location"] = nullable(device.location);
  json["vendor_id"] = device.vendor_id;
  json["product_id"] = device.product_id;
  json["product_string"] = nullable(device.product_string);
  return json;
}

Result<std::vector<UbootDeviceInfo>> list_uboot_devices(UsbApi& usb) {
  auto list = usb.device_list();
  if (!list) return fail(enumerate_failed(list.error()));
  std::vector<UbootDeviceInfo> devices;
  for (auto& device : *list) {
    auto descriptor = device->device_descriptor();
    if (!descriptor || !is_uboot_identity(descriptor->vendor_id, descriptor->product_id)) continue;
    UbootDeviceInfo info{device->location(), descriptor->vendor_id, descriptor->product_id, {}};
    // The handle lives only for this if statement, so each device is closed before the next one is
    // opened.
    if (auto handle = device->open()) info.product_string = read_product_string(**handle);
    devices.push_back(std::move(info));
  }
  return devices;
}

Status leave_uboot_mode(UsbApi& usb, const std::string& location) {
  auto device = open_uboot_device(usb, UsbTarget{location});
  if (!device) {
    if (device.error() == contract::text::no_uboot_device) {
      return fail(contract::text::no_uboot_board_at(location));
    }
    return fail(device.error());
  }
  reset_board(*device);
  release_uboot_device(std::move(*device));
  return {};
}

Status reboot_into_update_mode(UsbApi& usb, const std::optional<std::string>& location) {
  if (location) {
    auto boards = list_attached_boards(usb);
    if (!boards) return fail(boards.error());
    auto at = std::ranges::find(*boards, location, &AttachedBoard::location);
    if (at == boards->end()) return fail(contract::text::no_board_at(*location));
    if (at->in_update_mode) {
      return fail("the board at USB location " + *location + " is already in update mode");
    }
  }
  return trigger_uboot(usb, UsbTarget{location});
}

}  // namespace veltra
