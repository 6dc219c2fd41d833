/*
 * Turns HID enumeration records into entries, JSON and log text, and picks out the records that
 * belong to a board. The functions keep no state of their own. is_candidate and
 * choose_reconnect_candidate each apply the vendor and usage page tests, so a change to the
 * accepted pages has to be made in both.
 */
#include "hid/device_entry.hpp"

#include <algorithm>
#include <cstdio>

#include "core/debug_string.hpp"

namespace veltra {

Json to_json(const HidDeviceEntry& entry) {
  Json json;
  json["path"] = entry.path;
  json["vendor_id"] = entry.vendor_id;
  json["product_id"] = entry.product_id;
  json["product_string"] = entry.product_string;
  json["manufacturer_string"] = entry.manufacturer_string;
  json["usage_page"] = entry.usage_page;
  json["interface_number"] = entry.interface_number;
  // Written as null rather than left out, so the key is there for every entry.
  json["location"] = entry.location ? Json(*entry.location) : Json(nullptr);
  json["serial_number"] = entry.serial_number ? Json(*entry.serial_number) : Json(nullptr);
  return json;
}

std::string decoded_path(std::string_view raw_path) {
  // Without a NUL, find gives npos and substr keeps the whole path.
  return utf8_lossy(raw_path.substr(0, raw_path.find('\0')));
}

HidDeviceEntry entry_from_record(const HidDeviceRecord& record,
                                 std::string_view manufacturer_default) {
  HidDeviceEntry entry;
  entry.path = decoded_path(record.path);
  entry.vendor_id = record.vendor_id;
  entry.product_id = record.product_id;
  // Only an absent string gets the default; one that is present but empty stays empty.
  entry.product_string = record.product_string.value_or(std::string(kDefaultProductString));
  entry.manufacturer_string =
      record.manufacturer_string.value_or(std::string(manufacturer_default));
  entry.usage_page = record.usage_page;
  entry.interface_number = record.interface_number;
  entry.location = record.location;
  entry.serial_number = record.serial_number;
  return entry;
}

// Location and serial number stay unset, as a path alone does not tell them.
HidDeviceEntry fallback_entry(std::string path) {
  HidDeviceEntry entry;
  entry.path = std::move(path);
  entry.vendor_id = kFallbackVendorId;
  entry.product_id = kFallbackProductId;
  entry.product_string = kDefaultProductString;
  entry.manufacturer_string = MAKER_MANUFACTURER;
  entry.usage_page = kFallbackUsagePage;
  entry.interface_number = 0;
  return entry;
}

bool is_accepted_vendor(std::uint16_t vendor_id) {
  return std::ranges::find(ACCEPTED_VENDOR_IDS, vendor_id) != ACCEPTED_VENDOR_IDS.end();
}

bool is_vendor_defined_page(std::uint16_t usage_page) {
  // The type ends at 0xFFFF, so no upper bound is needed.
  return usage_page >= 0xFF00;
}

bool is_candidate(const HidDeviceRecord& record) {
  return is_accepted_vendor(record.vendor_id) &&
         (record.usage_page == 0x0000 || is_vendor_defined_page(record.usage_page));
}

std::optional<HidDeviceRecord> choose_reconnect_candidate(
    std::span<const HidDeviceRecord> records) {
  // Takes the first match in listing order. Running it once per kind of page lets a 0xFF00 record
  // win over a 0x0000 record listed before it.
  auto first = [&](auto page_matches) -> std::optional<HidDeviceRecord> {
    for (const auto& record : records) {
      if (is_accepted_vendor(record.vendor_id) && page_matches(record.usage_page)) return record;
    }
    return std::nullopt;
  };
  if (auto chosen = first(is_vendor_defined_page)) return chosen;
  return first([](std::uint16_t page) { return page == 0x0000; });
}

std::string quoted_path(std::string_view raw_path) {
  std::string out = "\"";
  std::size_t run_start = 0;
  // Valid text is escaped as any debug text; each byte outside it becomes \xNN.
  auto flush_run = [&](std::size_t end) {
    if (end == run_start) return;
    const std::string quoted = debug_quoted(raw_path.substr(run_start, end - run_start));
    // Drops the quotes debug_quoted puts around each run, since the whole path gets a single pair.
    out.append(quoted, 1, quoted.size() - 2);
  };
  std::size_t pos = 0;
  while (pos < raw_path.size()) {
    // Valid sequences only lengthen the current run. For the bytes a, 0xFF, b the run "a" is
    // flushed, \xff is added, and "b" is flushed after the loop.
    if (const Utf8Sequence sequence = decode_utf8(raw_path, pos); sequence.code_point) {
      pos += sequence.length;
      continue;
    }
    flush_run(pos);
    char escaped[8];
    // The cast keeps a negative char from being sign-extended, which would print 0xFF as ffffffff.
    std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(raw_path[pos]));
    out += escaped;
    // Skips just the one bad byte, as the next may start a valid sequence.
    run_start = ++pos;
  }
  flush_run(pos);
  out.push_back('"');
  return out;
}

}  // namespace veltra
