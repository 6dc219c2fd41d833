#pragma once
// Which HID interfaces count as boards, and how a board is described to the user interface.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/boards.hpp"  // ACCEPTED_VENDOR_IDS, MAKER_MANUFACTURER and the other defaults
#include "core/json.hpp"
#include "hid/hid_api.hpp"

namespace veltra {

struct HidDeviceEntry {
  std::string path;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string product_string;
  std::string manufacturer_string;
  std::uint16_t usage_page = 0;
  std::int32_t interface_number = 0;
  std::optional<std::string> location;  // USB location; null when the platform cannot tell
  std::optional<std::string> serial_number;  // null when the board reports none

  bool operator==(const HidDeviceEntry&) const = default;
};

Json to_json(const HidDeviceEntry& entry);

// The path bytes up to the first NUL, with invalid UTF-8 replaced by U+FFFD.
std::string decoded_path(std::string_view raw_path);

// An entry from an enumeration record; absent strings take the given defaults.
HidDeviceEntry entry_from_record(const HidDeviceRecord& record,
                                 std::string_view manufacturer_default);

// The entry of a board opened by a path that the last enumeration did not report.
HidDeviceEntry fallback_entry(std::string path);

bool is_accepted_vendor(std::uint16_t vendor_id);
bool is_vendor_defined_page(std::uint16_t usage_page);

// An accepted vendor on usage page 0x0000 or a vendor-defined page (0xFF00..0xFFFF).
bool is_candidate(const HidDeviceRecord& record);

// The record the reconnection scan opens: the first candidate on a vendor-defined page, else the
// first candidate on usage page 0x0000.
std::optional<HidDeviceRecord> choose_reconnect_candidate(std::span<const HidDeviceRecord> records);

// The raw path in double quotes for a log line: backslash and quote escaped, control characters
// written as escape sequences (\n, \u{1b}) and bytes that are not UTF-8 as \xNN.
std::string quoted_path(std::string_view raw_path);

}  // namespace veltra
