#pragma once
// The thin interface over the hidapi calls the HID actor makes. Only the actor thread calls it.
//
// Two implementations exist: the system adapter over the installed hidapi library
// (hidapi_system.hpp) and the simulated board (src/sim). Failures carry the HID error text:
// "hidapi error: " + the library's message for that device (the library-wide one for a failed
// open or enumeration).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace veltra {

inline constexpr const char* kHidInitFailedText = "Failed to initialize hidapi";

// One record of an enumeration, as hidapi reports it.
struct HidDeviceRecord {
  std::string path;  // raw bytes up to the terminating NUL; not necessarily UTF-8
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  // Strings are nullopt when hidapi reports none or the text cannot be converted.
  std::optional<std::string> serial_number;
  std::uint16_t release_number = 0;
  std::optional<std::string> manufacturer_string;
  std::optional<std::string> product_string;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  std::int32_t interface_number = -1;
  int bus_type = 0;
  // The USB location of the board the interface belongs to ("1-4.2", core/usb_location.hpp);
  // nullopt when the platform cannot tell.
  std::optional<std::string> location;
};

// An open HID interface. Destroying it closes it (hid_close).
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // hid_read_timeout: bytes read, 0 when nothing arrived within the timeout.
  virtual Result<std::size_t> read_timeout(std::span<std::uint8_t> buffer, int timeout_ms) = 0;
  // hid_write of the whole buffer (report ID first): bytes written.
  virtual Result<std::size_t> write(std::span<const std::uint8_t> report) = 0;
  // hid_get_feature_report: `buffer[0]` holds the report ID on entry; bytes returned.
  virtual Result<std::size_t> get_feature_report(std::span<std::uint8_t> buffer) = 0;
};

class HidApi {
 public:
  virtual ~HidApi() = default;
  // hid_init, at most once successfully per process; fails with "Failed to initialize hidapi".
  virtual Status init() = 0;
  // hid_enumerate(0, 0) + hid_free_enumeration: every HID interface of every vendor, in
  // enumeration order. A machine without HID devices yields an empty list, not an error.
  virtual Result<std::vector<HidDeviceRecord>> enumerate() = 0;
  // hid_open_path. `path` holds no NUL byte.
  virtual Result<std::unique_ptr<HidDevice>> open_path(const std::string& path) = 0;
};

// "hidapi error: " + message, or the fixed text for an absent or unconvertible message.
std::string hid_error_text(const std::optional<std::string>& message);

// A wide string from hidapi as UTF-8; nullopt for a null pointer or a value that is not a
// Unicode scalar (surrogates, values above U+10FFFF).
std::optional<std::string> wide_to_utf8(const wchar_t* text);

// UTF-16 as UTF-8; nullopt where a surrogate half stands without its other half.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

}  // namespace veltra
