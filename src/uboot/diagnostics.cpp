/*
 * Examines the attached USB devices of the vendor range once and renders the findings as text or
 * JSON. diagnose_usb filters the device list by vendor id and has examine fill one record per
 * device, step by step: configuration, opening, serial number, interfaces. A step that fails
 * leaves its error in the record instead of ending the run. Both renderings read these records
 * without touching USB again and share verdict, so they agree on the conclusion. They rely on the
 * order in which examine fills a record, above all on an unopened device carrying either a
 * configuration or an open error.
 */
#include "uboot/diagnostics.hpp"

#include <algorithm>
#include <optional>

#include "core/debug_string.hpp"
#include "uboot/text.hpp"
#include "uboot/transport.hpp"

namespace veltra {

namespace {

// A USB string descriptor gives its length in one byte: at most 255 bytes, of which 2 are header
// and the rest 16-bit units. That makes 126 characters at most, so this capacity cuts nothing off.
constexpr std::size_t kSerialNumberCapacity = 255;

// In the USB standard the type is the low two bits of an endpoint's attributes, which leaves just
// the value 3, interrupt, for the default branch.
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

// The update-mode identity is tested first and wins should an id pair ever satisfy both checks.
UsbDeviceMode mode_of(const UsbDeviceDescriptor& descriptor) {
  if (is_uboot_identity(descriptor.vendor_id, descriptor.product_id))
    return UsbDeviceMode::UpdateMode;
  if (is_reboot_target(descriptor.vendor_id, descriptor.product_id)) return UsbDeviceMode::Running;
  return UsbDeviceMode::Other;
}

void read_serial_number(UsbDeviceHandle& handle, const UsbDeviceDescriptor& descriptor,
                        UsbDeviceDiagnosis& out) {
  // In USB, string index 0 means that the device has no such string, so asking for it would turn a
  // normal device into an apparent read failure. NotOpened is not set here: it is the record's
  // initial value and stays when examine never gets to this call.
  if (descriptor.serial_string_index == 0) {
    out.serial_status = SerialNumberStatus::NotReported;
    return;
  }
  auto text = handle.string_descriptor_ascii(descriptor.serial_string_index, kSerialNumberCapacity);
  if (!text) {
    out.serial_status = SerialNumberStatus::Unreadable;
    out.serial_error = text.error();
    return;
  }
  out.serial_status = SerialNumberStatus::Read;
  out.serial_number = utf8_lossy(*text);
}

// Claims each interface alternate setting and releases it at once; asks whether a kernel
// driver holds it first.
void probe_interfaces(ClaimedHandle* handle, const UsbConfigDescriptor& config,
                      UsbDeviceDiagnosis& out) {
  // One record per alternate setting, so an interface with two settings is claimed and released
  // twice. A null handle still lists the interfaces but leaves both answers unset, which the
  // renderings keep apart from a refused claim.
  for (const auto& interface : config.interfaces) {
    for (const auto& alt : interface.alt_settings) {
      UsbInterfaceProbe probe{alt.interface_number, alt.alternate_setting, alt.interface_class,
                              alt.endpoints,        std::nullopt,          std::nullopt};
      if (handle) {
        // Asked before the claim, so that the answer describes the state the claim meets.
        probe.kernel_driver_active = (*handle)->kernel_driver_active(alt.interface_number);
        probe.claim = handle->claim_interface(alt.interface_number);
        // Released at once so that the next setting of the same interface meets an unclaimed
        // interface. A failed release is ignored here because closing the handle makes up for it.
        if (*probe.claim) (void)handle->release_interface(alt.interface_number);
      }
      out.interfaces.push_back(std::move(probe));
    }
  }
}

UsbDeviceDiagnosis examine(UsbDevice& device, const UsbDeviceDescriptor& descriptor) {
  UsbDeviceDiagnosis out;
  out.location = device.location();
  out.vendor_id = descriptor.vendor_id;
  out.product_id = descriptor.product_id;
  out.mode = mode_of(descriptor);
  // Read before opening, since the interfaces to probe come from it. On failure the record keeps
  // opened false, no open error and no interfaces; verdict and report_text therefore look at
  // config_error first.
  auto config = device.active_config_descriptor();
  if (!config) {
    out.config_error = config.error();
    return out;
  }
  // Declared outside the branch so that the open handle lasts until the interfaces have been
  // probed.
  std::optional<ClaimedHandle> handle;
  if (auto opened = device.open(); opened) {
    out.opened = true;
    handle.emplace(std::move(*opened));
    read_serial_number(handle->device(), descriptor, out);
  } else {
    out.open_error = opened.error();
  }
  probe_interfaces(handle ? &*handle : nullptr, *config, out);
  return out;
}  // the handle closes here, releasing whatever a failed release left claimed

// What the user can do about a device that does not open, after a dash; empty when nothing.
std::string open_hint(const UsbError& error) {
  switch (error.kind()) {
    // On Linux, access to a USB device node is granted by udev rules, hence the different advice
    // per platform.
    case UsbError::Kind::Access:
#ifdef _WIN32
      return " — its driver does not let this user open it";
#else
      return " — install the udev rule";
#endif
    case UsbError::Kind::Busy:
      return " — another program is using it";
    case UsbError::Kind::NoDevice:
      return " — it left the bus while it was examined";
    default:
      return "";
  }
}

// Whether the UBOOT mass-storage interface can be taken: the empty text when it can, else why.
std::optional<std::string> programmable(const UsbDeviceDiagnosis& device) {
  // This refusal stands if the loop finds no mass-storage setting that was tried. A single
  // successful claim is enough and returns nullopt, even after a refused one; if several are
  // refused, the last error is the one told. Unopened devices have no claims and would get the
  // first text, but verdict sorts them out earlier.
  std::optional<std::string> refusal = "it shows no mass-storage interface";
  for (const auto& probe : device.interfaces) {
    if (probe.interface_class != kUsbClassMassStorage || !probe.claim) continue;
    if (*probe.claim) return std::nullopt;
    refusal = "its interface cannot be claimed (" + probe.claim->error().display_text() + ")";
  }
  return refusal;
}

// Uses the error's short name, while the claim part of the same line uses the display text.
std::string debug_form(const UsbResult<bool>& outcome) {
  if (outcome) return *outcome ? "Ok(true)" : "Ok(false)";
  return "Err(" + std::string(outcome.error().name()) + ")";
}

// The address is printed whole, direction included: its top bit marks an IN endpoint, so 0x81 and
// 0x01 are endpoint 1 in and out.
std::string endpoint_list(const UsbInterfaceProbe& probe) {
  std::string list;
  for (const auto& endpoint : probe.endpoints) {
    if (!list.empty()) list += ',';
    list += hex_text(endpoint.address, 2);
    list += '/';
    list += transfer_type_name(endpoint.attributes);
  }
  return list;
}

// "  iface #0 class 0x08 eps[0x81/Bulk,0x01/Bulk] claim:OK kdrv_active:Ok(false)"
std::string interface_line(const UsbInterfaceProbe& probe) {
  std::string line = "  iface #" + std::to_string(probe.interface_number) + " class " +
                     hex_text(probe.interface_class, 2) + " eps[" + endpoint_list(probe) + "]";
  // An unopened device gets neither suffix, so its line ends after the endpoint list.
  if (probe.claim) {
    line += *probe.claim ? " claim:OK" : " claim:FAIL(" + probe.claim->error().display_text() + ")";
  }
  if (probe.kernel_driver_active) line += " kdrv_active:" + debug_form(*probe.kernel_driver_active);
  return line;
}

std::string serial_text(const UsbDeviceDiagnosis& device) {
  switch (device.serial_status) {
    case SerialNumberStatus::Read:
      return "serial number " + device.serial_number.value_or("");
    case SerialNumberStatus::NotReported:
      return "no serial number";
    case SerialNumberStatus::NotOpened:
      return "serial number unknown (not opened)";
    case SerialNumberStatus::Unreadable:
      return "serial number unreadable (" +
             (device.serial_error ? device.serial_error->display_text() : std::string("?")) + ")";
  }
  return {};
}

// "USB 1-2, serial number SIM0002": twins differ at least in where they are plugged in. Where
// the platform cannot tell, the place in this report tells them apart.
std::string whereabouts_line(const UsbDeviceDiagnosis& device, std::size_t number) {
  // The number is the device's place in this one report, counted from 1; it can change from one
  // run to the next.
  const std::string where = device.location ? "USB " + *device.location
                                            : "USB location unknown (device " +
                                                  std::to_string(number) + " in this report)";
  return where + ", " + serial_text(device);
}

// These words are the "mode" values of the JSON form, so changing one changes what its readers
// have to match.
std::string_view mode_name(UsbDeviceMode mode) {
  switch (mode) {
    case UsbDeviceMode::Running:
      return "running";
    case UsbDeviceMode::UpdateMode:
      return "update-mode";
    case UsbDeviceMode::Other:
      return "other";
  }
  return "other";
}

Json nullable(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json to_json(const UsbInterfaceProbe& probe) {
  Json endpoints = Json::array();
  for (const auto& endpoint : probe.endpoints) {
    Json entry;
    entry["address"] = endpoint.address;
    entry["type"] = std::string(transfer_type_name(endpoint.attributes));
    endpoints.push_back(std::move(entry));
  }
  Json json;
  json["number"] = probe.interface_number;
  json["alternate"] = probe.alternate_setting;
  json["class"] = probe.interface_class;
  json["endpoints"] = std::move(endpoints);
  // The first test asks whether a claim was tried, the second whether it succeeded.
  json["claim"] = !probe.claim   ? Json(nullptr)
                  : *probe.claim ? Json("OK")
                                 : Json(probe.claim->error().display_text());
  // Two layers again: the question may not have been asked, or asking may have failed. Both become
  // null here; the text report shows the second as Err(...).
  const bool known = probe.kernel_driver_active && probe.kernel_driver_active->has_value();
  json["kernel_driver_active"] = known ? Json(probe.kernel_driver_active->value()) : Json(nullptr);
  return json;
}

}  // namespace

UsbDiagnosis diagnose_usb(UsbApi& usb) {
  UsbDiagnosis diagnosis;
  auto list = usb.device_list();
  if (!list) {
    diagnosis.list_error = list.error();
    return diagnosis;
  }
  for (auto& device : *list) {
    auto descriptor = device->device_descriptor();
    // Without a descriptor there is no vendor id to compare, so the device is left out rather than
    // recorded as a failure.
    if (!descriptor) continue;
    if (std::ranges::find(JIELI_RANGE_VENDOR_IDS, descriptor->vendor_id) ==
        JIELI_RANGE_VENDOR_IDS.end()) {
      continue;
    }
    diagnosis.devices.push_back(examine(*device, *descriptor));
  }
  return diagnosis;
}

std::string verdict(const UsbDeviceDiagnosis& device) {
  // The order matters. A device whose configuration could not be read has no open error either,
  // and would otherwise fall through to the switch and be called reachable by its ids alone.
  if (device.config_error) return "cannot be examined: " + device.config_error->display_text();
  if (device.open_error) {
    return "cannot be opened: " + device.open_error->display_text() + open_hint(*device.open_error);
  }
  switch (device.mode) {
    case UsbDeviceMode::Running:
      return "running board, reachable";
    case UsbDeviceMode::UpdateMode:
      // Ids only show the mode; whether the board can be programmed is decided by the claims made
      // in probe_interfaces.
      if (auto refusal = programmable(device))
        return "in update mode, cannot be programmed: " + *refusal;
      return "in update mode, can be programmed";
    case UsbDeviceMode::Other:
      break;
  }
  return "not a board: its product id is not one of the boards'";
}

std::string report_text(const UsbDiagnosis& diagnosis) {
  // A missing list is told apart from an empty one, which gets the closing line of this function
  // instead.
  if (diagnosis.list_error) return "usb enumerate failed: " + diagnosis.list_error->display_text();
  std::string report;
  std::size_t number = 0;
  for (const auto& device : diagnosis.devices) {
    ++number;
    report += "\n" + whereabouts_line(device, number) + "\n";
    report +=
        "device " + hex_text(device.vendor_id, 4) + ":" + hex_text(device.product_id, 4) + "\n";
    if (device.config_error) {
      report += "  config desc error: " + device.config_error->display_text() + "\n";
    } else {
      // Reading open_error here relies on examine: with a configuration and opened false, it has
      // set that error. A record built elsewhere must keep to this.
      report += device.opened ? std::string("  open: OK\n")
                              : "  open: FAILED: " + device.open_error->display_text() + "\n";
      for (const auto& probe : device.interfaces)
        report += interface_line(probe) + "\n";
    }
    report += "  verdict: " + verdict(device) + "\n";
  }
  if (diagnosis.devices.empty()) report += "No JieLi-range USB devices found at all.\n";
  return report;
}

Json to_json(const UsbDeviceDiagnosis& device) {
  Json interfaces = Json::array();
  for (const auto& probe : device.interfaces)
    interfaces.push_back(to_json(probe));
  std::optional<std::string> error;
  // examine sets at most one of the two errors; if a record had both, the open error would be
  // reported. A serial number that could not be read is not an error here, it just leaves
  // "serial_number" null.
  if (device.config_error) error = device.config_error->display_text();
  if (device.open_error) error = device.open_error->display_text();
  Json json;
  json["location"] = nullable(device.location);
  json["vendor_id"] = device.vendor_id;
  json["product_id"] = device.product_id;
  json["serial_number"] = nullable(device.serial_number);
  json["mode"] = std::string(mode_name(device.mode));
  json["opened"] = device.opened;
  json["error"] = nullable(error);
  json["interfaces"] = std::move(interfaces);
  json["verdict"] = verdict(device);
  return json;
}

Json to_json(const UsbDiagnosis& diagnosis) {
  Json devices = Json::array();
  for (const auto& device : diagnosis.devices)
    devices.push_back(to_json(device));
  Json json;
  // The same wording as in report_text. "devices" is still present then, as an empty array.
  json["error"] = diagnosis.list_error
                      ? Json("usb enumerate failed: " + diagnosis.list_error->display_text())
                      : Json(nullptr);
  json["devices"] = std::move(devices);
  return json;
}

std::string usb_diagnostic_report(UsbApi& usb) {
  return report_text(diagnose_usb(usb));
}

}  // namespace veltra
