#include "uboot/diagnostics.hpp"

#include <algorithm>
#include <optional>

#include "uboot/text.hpp"
#include "uboot/transport.hpp"

namespace veltra {

namespace {

std::string_view transfer_type_name(std::uint8_t attributes) {
  switch (attributes & kUsbTransferTypeMask) {
    case 0:
      return "Control";
    case 1:
      return "Isochronous";
    case 2:
      return "Bulk";
    default:
      return "Interrupt";
  }
}

std::string endpoint_list(const UsbAltSetting& alt) {
  std::string list;
  for (const auto& endpoint : alt.endpoints) {
    if (!list.empty()) list += ',';
    list += hex_text(endpoint.address, 2);
    list += '/';
    list += transfer_type_name(endpoint.attributes);
  }
  return list;
}

// The outcome of libusb_kernel_driver_active in debug form: Ok(false), Err(NotSupported).
std::string debug_form(const UsbResult<bool>& outcome) {
  if (outcome) return *outcome ? "Ok(true)" : "Ok(false)";
  return "Err(" + std::string(outcome.error().name()) + ")";
}

// " claim:OK kdrv_active:Ok(false)": a claim that succeeds is released at once.
std::string claim_probe(ClaimedHandle& handle, std::uint8_t interface_number) {
  auto driver = handle->kernel_driver_active(interface_number);
  std::string text;
  if (auto claimed = handle.claim_interface(interface_number); claimed) {
    text = " claim:OK";
    (void)handle.release_interface(interface_number);
  } else {
    text = " claim:FAIL(" + claimed.error().display_text() + ")";
  }
  return text + " kdrv_active:" + debug_form(driver);
}

void describe_device(UsbDevice& device, const UsbDeviceDescriptor& descriptor, std::string& out) {
  out += "\ndevice " + hex_text(descriptor.vendor_id, 4) + ":" +
         hex_text(descriptor.product_id, 4) + "\n";
  auto config = device.active_config_descriptor();
  if (!config) {
    out += "  config desc error: " + config.error().display_text() + "\n";
    return;
  }
  std::optional<ClaimedHandle> handle;
  if (auto opened = device.open(); opened) {
    out += "  open: OK\n";
    handle.emplace(std::move(*opened));
  } else {
    out += "  open: FAILED: " + opened.error().display_text() + "\n";
  }
  for (const auto& interface : config->interfaces) {
    for (const auto& alt : interface.alt_settings) {
      out += "  iface #" + std::to_string(alt.interface_number) + " class " +
             hex_text(alt.interface_class, 2) + " eps[" + endpoint_list(alt) + "]";
      if (handle) out += claim_probe(*handle, alt.interface_number);
      out += "\n";
    }
  }
}  // the handle closes here, releasing whatever a failed release left claimed

}  // namespace

std::string usb_diagnostic_report(UsbApi& usb) {
  auto list = usb.device_list();
  if (!list) return "usb enumerate failed: " + list.error().display_text();
  std::string report;
  int counted = 0;
  for (auto& device : *list) {
    auto descriptor = device->device_descriptor();
    if (!descriptor) continue;
    if (std::ranges::find(JIELI_RANGE_VENDOR_IDS, descriptor->vendor_id) ==
        JIELI_RANGE_VENDOR_IDS.end()) {
      continue;
    }
    describe_device(*device, *descriptor, report);
    ++counted;
  }
  if (counted == 0) report += "No JieLi-range USB devices found at all.\n";
  return report;
}

}  // namespace veltra
