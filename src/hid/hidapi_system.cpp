/*
 * Carries out the HidApi and HidDevice calls directly on the hidapi C library, with owning
 * pointers that close its handles and free its lists. A device call that returns a negative number
 * becomes a failure carrying the library's message for that device, and enumerated entries are
 * copied into records before their list is freed. Only initialisation takes a lock; the other
 * calls rely on the single actor thread.
 */
#include "hid/hidapi_system.hpp"

#include <hidapi.h>

#include <mutex>

#include "core/usb_location.hpp"

namespace veltra {

namespace {

// A null device asks for the library-wide message, which is what a failed open needs because no
// handle exists then. hidapi owns the returned text, so it is converted to an own string at once.
std::string last_error_text(hid_device* device) {
  return hid_error_text(wide_to_utf8(hid_error(device)));
}

struct DeviceCloser {
  void operator()(hid_device* device) const noexcept { hid_close(device); }
};

struct EnumerationFreer {
  void operator()(hid_device_info* list) const noexcept { hid_free_enumeration(list); }
};

class SystemHidDevice final : public HidDevice {
 public:
  explicit SystemHidDevice(hid_device* device) : device_(device) {}

  Result<std::size_t> read_timeout(std::span<std::uint8_t> buffer, int timeout_ms) override {
    return outcome(hid_read_timeout(device_.get(), buffer.data(), buffer.size(), timeout_ms));
  }
  Result<std::size_t> write(std::span<const std::uint8_t> report) override {
    return outcome(hid_write(device_.get(), report.data(), report.size()));
  }
  Result<std::size_t> get_feature_report(std::span<std::uint8_t> buffer) override {
    return outcome(hid_get_feature_report(device_.get(), buffer.data(), buffer.size()));
  }

 private:
  // Only negative results are failures. Zero passes through as a success, so a read that timed out
  // with no data is not mistaken for a lost device.
  Result<std::size_t> outcome(int result) {
    if (result < 0) return fail(last_error_text(device_.get()));
    return static_cast<std::size_t>(result);
  }

  std::unique_ptr<hid_device, DeviceCloser> device_;
};

HidDeviceRecord to_record(const hid_device_info& info) {
  HidDeviceRecord record;
  // A std::string must not be built from a null pointer, so a missing path becomes an empty one.
  record.path = info.path ? info.path : "";
  record.vendor_id = info.vendor_id;
  record.product_id = info.product_id;
  record.serial_number = wide_to_utf8(info.serial_number);
  record.release_number = info.release_number;
  record.manufacturer_string = wide_to_utf8(info.manufacturer_string);
  record.product_string = wide_to_utf8(info.product_string);
  record.usage_page = info.usage_page;
  record.usage = info.usage;
  record.interface_number = info.interface_number;
  record.bus_type = static_cast<int>(info.bus_type);
#ifdef __linux__
  // The location is derived from the hidraw path, so record.path must be set first; on other
  // platforms it stays nullopt.
  record.location = hidraw_usb_location(record.path);
#endif
  return record;
}

// hid_enumerate returns NULL both on failure and when the system has no HID device at all; in
// the second case the library's message says so ("No HID devices found in the system.").
bool reports_no_devices(const std::optional<std::string>& message) {
  // An absent message gives false, so the caller reports an error rather than an empty list.
  return message && message->starts_with("No HID devices");
}

class SystemHidApi final : public HidApi {
 public:
  Status init() override {
    // Function statics make the lock and the flag common to all instances in the process. The flag
    // is set only after hid_init succeeds, so a failed attempt can be repeated.
    static std::mutex mutex;
    static bool initialised = false;
    std::lock_guard lock(mutex);
    if (initialised) return {};
    if (hid_init() == -1) return fail(kHidInitFailedText);
    initialised = true;
    return {};
  }

  Result<std::vector<HidDeviceRecord>> enumerate() override {
    // The owner frees the whole list on every way out, also when adding a record throws.
    std::unique_ptr<hid_device_info, EnumerationFreer> list(hid_enumerate(0, 0));
    if (!list) {
      auto message = wide_to_utf8(hid_error(nullptr));
      if (reports_no_devices(message)) return std::vector<HidDeviceRecord>{};
      return fail(hid_error_text(message));
    }
    std::vector<HidDeviceRecord> records;
    for (const hid_device_info* info = list.get(); info; info = info->next) {
      records.push_back(to_record(*info));
    }
    return records;
  }

  Result<std::unique_ptr<HidDevice>> open_path(const std::string& path) override {
    hid_device* device = hid_open_path(path.c_str());
    if (!device) {
      // hidraw's messages name the device; Windows' ("open_device: (0x00000002) File not
      // found.") do not, and a log line must say which device would not open.
      std::string text = last_error_text(nullptr);
      if (text.find(path) == std::string::npos) text += " (" + path + ")";
      return fail(text);
    }
    return std::unique_ptr<HidDevice>(std::make_unique<SystemHidDevice>(device));
  }
};

}  // namespace

std::shared_ptr<HidApi> make_system_hid_api() {
  return std::make_shared<SystemHidApi>();
}

}  // namespace veltra
