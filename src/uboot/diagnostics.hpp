#pragma once
// The USB diagnostic report: every attached device in the JieLi vendor-id range, where it is and
// its serial number, whether it opens, per interface alternate setting its class, endpoints and
// whether it can be claimed, and a verdict in plain words.
//
// One examination (diagnose_usb) gives per-device records; the text report the window shows and
// the JSON form (`jlflash diagnose --json`) are both made from them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/boards.hpp"  // JIELI_RANGE_VENDOR_IDS: the UBOOT and the runtime vendor ids
#include "core/json.hpp"
#include "uboot/usb_api.hpp"

namespace veltra {

// One alternate setting of one interface.
struct UsbInterfaceProbe {
  std::uint8_t interface_number = 0;
  std::uint8_t alternate_setting = 0;
  std::uint8_t interface_class = 0;
  std::vector<UsbEndpointDescriptor> endpoints;
  // Asked only of a device that opened; nullopt otherwise.
  std::optional<UsbStatus> claim;
  std::optional<UsbResult<bool>> kernel_driver_active;
};

// What a device of the range is, by its ids.
enum class UsbDeviceMode {
  Running,     // a board running its firmware (a target of the reboot request)
  UpdateMode,  // a board in the UBOOT download mode
  Other,       // a vendor id of the range with a product id no board uses
};

enum class SerialNumberStatus {
  Read,         // serial_number holds it
  NotReported,  // the device names no serial number string
  NotOpened,    // the device was not opened, so it could not be asked
  Unreadable,   // reading it failed (serial_error)
};

struct UsbDeviceDiagnosis {
  std::optional<std::string> location;  // nullopt: the platform cannot tell
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  UsbDeviceMode mode = UsbDeviceMode::Other;
  SerialNumberStatus serial_status = SerialNumberStatus::NotOpened;
  std::optional<std::string> serial_number;
  std::optional<UsbError> serial_error;
  // The configuration descriptor could not be read: nothing else was asked.
  std::optional<UsbError> config_error;
  // Whether the device opened; when it did not (and its configuration was read), why.
  bool opened = false;
  std::optional<UsbError> open_error;
  std::vector<UsbInterfaceProbe> interfaces;
};

struct UsbDiagnosis {
  // The device list could not be read: there are no devices.
  std::optional<UsbError> list_error;
  std::vector<UsbDeviceDiagnosis> devices;  // in list order
};

// Examines every device of the range. Never fails: a device list that cannot be read is
// recorded. Leaves nothing claimed or open.
UsbDiagnosis diagnose_usb(UsbApi& usb);

// The verdict in plain words: "running board, reachable", "in update mode, can be programmed",
// "cannot be opened: Access denied (insufficient permissions) — install the udev rule", …
std::string verdict(const UsbDeviceDiagnosis& device);

// The report text. Per device, after a line break: a line with its location and serial number,
// then the device's ids ("device 0x4c4a:0x2542"), "  open: OK" (or why not), a line per
// interface alternate setting ("  iface #0 class 0x08 eps[0x81/Bulk,0x01/Bulk] claim:OK
// kdrv_active:Ok(false)") and "  verdict: …". Without devices "No JieLi-range USB devices found
// at all.\n"; without a device list "usb enumerate failed: " + the display text.
std::string report_text(const UsbDiagnosis& diagnosis);

// {"location", "vendor_id", "product_id", "serial_number", "mode" ("running", "update-mode",
//  "other"), "opened", "error" (why it could not be examined or opened; null), "interfaces":
//  [{"number", "alternate", "class", "endpoints": [{"address", "type"}], "claim" ("OK", the
//  failure's display text, null: not tried), "kernel_driver_active" (bool; null: not asked or
//  unknown)}], "verdict"}; numbers are JSON numbers, absent values null.
Json to_json(const UsbDeviceDiagnosis& device);
// {"error": "usb enumerate failed: …" | null, "devices": [...]}.
Json to_json(const UsbDiagnosis& diagnosis);

// report_text(diagnose_usb(usb)): what `fw_diagnose` answers.
std::string usb_diagnostic_report(UsbApi& usb);

}  // namespace veltra
