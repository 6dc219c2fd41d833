/*
 * Adapts libusb-1.0 to the interfaces the flashing code runs against. A listing yields device
 * objects that answer descriptor and location queries without being opened, and opening one yields
 * a handle object that carries the transfers. Negative libusb codes become UsbError values, and
 * raw descriptors are copied into plain structs before libusb frees them. Device and handle
 * objects each own one libusb object and give it back in their destructors.
 */
#include "uboot/libusb_api.hpp"

#include <libusb.h>

#include <array>
#include <climits>

#include "core/usb_location.hpp"

namespace veltra {

namespace {

// libusb_init on the default context, once per process; its outcome is kept.
int default_context_status() {
  // A failed start is remembered like a successful one, so later listings report the same code and
  // libusb_init is not tried again.
  static const int status = libusb_init(nullptr);
  return status;
}

UsbStatus status_of(int code) {
  if (code < 0) return usb_fail(UsbError::from_code(code));
  return {};
}

// For calls that return a count or an error in the same int. The sign is tested before the cast,
// since a negative code converted to std::size_t would look like a huge length.
template <typename T>
UsbResult<T> count_of(int code) {
  if (code < 0) return usb_fail(UsbError::from_code(code));
  return static_cast<T>(code);
}

// The initialiser is positional, so it has to follow the member order of UsbDeviceDescriptor.
UsbDeviceDescriptor copy_descriptor(const libusb_device_descriptor& raw) {
  return UsbDeviceDescriptor{raw.idVendor, raw.idProduct, raw.iManufacturer, raw.iProduct,
                             raw.iSerialNumber};
}

// Copies the tree of interfaces, alternate settings and endpoints by value, so the result stays
// valid once the raw descriptor is freed.
UsbConfigDescriptor copy_config(const libusb_config_descriptor& raw) {
  UsbConfigDescriptor config;
  config.configuration_value = raw.bConfigurationValue;
  for (int i = 0; i < raw.bNumInterfaces; ++i) {
    const libusb_interface& raw_interface = raw.interface[i];
    UsbInterface interface;
    for (int a = 0; a < raw_interface.num_altsetting; ++a) {
      const libusb_interface_descriptor& raw_alt = raw_interface.altsetting[a];
      UsbAltSetting alt{
          raw_alt.bInterfaceNumber, raw_alt.bAlternateSetting, raw_alt.bInterfaceClass, {}};
      for (int e = 0; e < raw_alt.bNumEndpoints; ++e) {
        alt.endpoints.push_back(
            {raw_alt.endpoint[e].bEndpointAddress, raw_alt.endpoint[e].bmAttributes});
      }
      interface.alt_settings.push_back(std::move(alt));
    }
    config.interfaces.push_back(std::move(interface));
  }
  return config;
}

struct ConfigFree {
  void operator()(libusb_config_descriptor* config) const { libusb_free_config_descriptor(config); }
};

// The 1 makes libusb drop its own reference on each device along with the list. Devices that were
// wrapped survive because LibusbDevice holds a second reference.
struct DeviceListFree {
  void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};

// Owns one open libusb handle. It starts out null and LibusbDevice::open fills it in. Copying is
// deleted because two owners would close the same handle twice.
class LibusbHandle final : public UsbDeviceHandle {
 public:
  LibusbHandle() = default;
  ~LibusbHandle() override {
    // The handle is still null when libusb_open failed, and there is nothing to close then.
    if (handle_) libusb_close(handle_);
  }
  LibusbHandle(const LibusbHandle&) = delete;
  LibusbHandle& operator=(const LibusbHandle&) = delete;

  UsbResult<UsbDeviceDescriptor> device_descriptor() override {
    libusb_device_descriptor raw{};
    if (int code = libusb_get_device_descriptor(libusb_get_device(handle_), &raw); code < 0) {
      return usb_fail(UsbError::from_code(code));
    }
    return copy_descriptor(raw);
  }

  // A result of 0 means the device is not configured, which prepare_handle in the transport code
  // tests for.
  UsbResult<int> get_configuration() override {
    int configuration = 0;
    if (int code = libusb_get_configuration(handle_, &configuration); code < 0) {
      return usb_fail(UsbError::from_code(code));
    }
    return configuration;
  }

  UsbStatus set_configuration(int configuration) override {
    return status_of(libusb_set_configuration(handle_, configuration));
  }
  UsbStatus set_auto_detach_kernel_driver(bool enable) override {
    return status_of(libusb_set_auto_detach_kernel_driver(handle_, enable ? 1 : 0));
  }
  UsbResult<bool> kernel_driver_active(std::uint8_t interface_number) override {
    // libusb answers 1 for an attached driver, 0 for none and a negative code on failure, so
    // "could not tell" stays distinct from "no driver".
    auto active = count_of<int>(libusb_kernel_driver_active(handle_, interface_number));
    if (!active) return usb_fail(active.error());
    return *active == 1;
  }
  UsbStatus detach_kernel_driver(std::uint8_t interface_number) override {
    return status_of(libusb_detach_kernel_driver(handle_, interface_number));
  }
  UsbStatus claim_interface(std::uint8_t interface_number) override {
    return status_of(libusb_claim_interface(handle_, interface_number));
  }
  UsbStatus release_interface(std::uint8_t interface_number) override {
    return status_of(libusb_release_interface(handle_, interface_number));
  }
  UsbStatus clear_halt(std::uint8_t endpoint) override {
    return status_of(libusb_clear_halt(handle_, endpoint));
  }

  UsbBulkOutcome bulk_write(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                            unsigned timeout_ms) override {
    // libusb takes a mutable buffer for both directions; it never writes to an OUT buffer.
    return bulk(endpoint, const_cast<std::uint8_t*>(data.data()), data.size(), timeout_ms);
  }
  UsbBulkOutcome bulk_read(std::uint8_t endpoint, std::span<std::uint8_t> data,
                           unsigned timeout_ms) override {
    return bulk(endpoint, data.data(), data.size(), timeout_ms);
  }

  UsbResult<std::size_t> control_transfer(std::uint8_t request_type, std::uint8_t request,
                                          std::uint16_t value, std::uint16_t index,
                                          std::span<std::uint8_t> data,
                                          unsigned timeout_ms) override {
    // The length field of a control request has 16 bits: 65,536 bytes would be cast to 0, so
    // larger buffers are refused first.
    if (data.size() > UINT16_MAX) return usb_fail(UsbError::Kind::InvalidParam);
    return count_of<std::size_t>(
        libusb_control_transfer(handle_, request_type, request, value, index, data.data(),
                                static_cast<std::uint16_t>(data.size()), timeout_ms));
  }

  UsbResult<std::string> string_descriptor_ascii(std::uint8_t index,
                                                 std::size_t capacity) override {
    // libusb takes the length as an int, so a larger capacity is cut to INT_MAX.
    std::string buffer(std::min<std::size_t>(capacity, INT_MAX), '\0');
    int code = libusb_get_string_descriptor_ascii(handle_, index,
                                                  reinterpret_cast<unsigned char*>(buffer.data()),
                                                  static_cast<int>(buffer.size()));
    if (code < 0) return usb_fail(UsbError::from_code(code));
    // The code is now the number of characters written; the unused zero bytes after them are
    // dropped.
    buffer.resize(static_cast<std::size_t>(code));
    return buffer;
  }

 private:
  // Serves both directions: libusb reads the direction from the top bit of the endpoint address,
  // not from the method that was called.
  UsbBulkOutcome bulk(std::uint8_t endpoint, std::uint8_t* data, std::size_t size,
                      unsigned timeout_ms) {
    if (size > INT_MAX) return {usb_fail(UsbError::Kind::InvalidParam), 0};
    int transferred = 0;
    int code = libusb_bulk_transfer(handle_, endpoint, data, static_cast<int>(size), &transferred,
                                    timeout_ms);
    // The count is returned even beside an error, since a transfer that times out may have moved
    // part of its data: 512 of 4,096 bytes gives a timeout status together with 512.
    return {status_of(code), static_cast<std::size_t>(std::max(transferred, 0))};
  }

  friend class LibusbDevice;
  libusb_device_handle* handle_ = nullptr;
};

class LibusbDevice final : public UsbDevice {
 public:
  // Takes a reference of its own, dropped again on destruction.
  explicit LibusbDevice(libusb_device* device) : device_(libusb_ref_device(device)) {}
  ~LibusbDevice() override { libusb_unref_device(device_); }
  LibusbDevice(const LibusbDevice&) = delete;
  LibusbDevice& operator=(const LibusbDevice&) = delete;

  UsbResult<UsbDeviceDescriptor> device_descriptor() override {
    libusb_device_descriptor raw{};
    if (int code = libusb_get_device_descriptor(device_, &raw); code < 0) {
      return usb_fail(UsbError::from_code(code));
    }
    return copy_descriptor(raw);
  }

  // A device that is not configured has no active configuration, and libusb reports that as an
  // error, which is passed on.
  UsbResult<UsbConfigDescriptor> active_config_descriptor() override {
    libusb_config_descriptor* raw = nullptr;
    if (int code = libusb_get_active_config_descriptor(device_, &raw); code < 0) {
      return usb_fail(UsbError::from_code(code));
    }
    std::unique_ptr<libusb_config_descriptor, ConfigFree> owned(raw);
    // Catches a success code without a descriptor, which copy_config would otherwise dereference.
    if (!owned) return usb_fail(UsbError::Kind::BadDescriptor);
    return copy_config(*owned);
  }

  std::optional<std::string> location() override {
    std::array<std::uint8_t, 7> ports{};  // USB 3 allows at most seven tiers of hubs
    const int count = libusb_get_port_numbers(device_, ports.data(), ports.size());
    // A root hub has no port numbers and gives 0; that and a libusb error both mean no location.
    if (count <= 0) return std::nullopt;
    // Only the filled part of the array is passed on: with a count of 2, the five zeros behind it
    // do not become ports.
    return usb_location_text(libusb_get_bus_number(device_),
                             std::span(ports).first(static_cast<std::size_t>(count)));
  }

  UsbResult<std::unique_ptr<UsbDeviceHandle>> open() override {
    // The owner exists before the handle does, so no path can lose it.
    auto handle = std::make_unique<LibusbHandle>();
    // libusb_open takes a device reference of its own, so the handle may outlive this object and
    // the list it came from.
    if (int code = libusb_open(device_, &handle->handle_); code < 0) {
      return usb_fail(UsbError::from_code(code));
    }
    if (!handle->handle_) return usb_fail(UsbError::Kind::NoDevice);
    return std::unique_ptr<UsbDeviceHandle>(std::move(handle));
  }

 private:
  libusb_device* device_;
};

class LibusbApi final : public UsbApi {
 public:
  UsbResult<UsbDeviceList> device_list() override {
    // Checked here because devices and handles come only from a listing, which makes this the
    // first use of libusb.
    if (int status = default_context_status(); status < 0) {
      return usb_fail(UsbError::init_failure(UsbError::from_code(status).kind()));
    }
    libusb_device** raw = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &raw);
    if (count < 0) return usb_fail(UsbError::from_code(static_cast<int>(count)));
    // Ownership starts only after the count check, as a failed call leaves no list to free.
    std::unique_ptr<libusb_device*, DeviceListFree> list(raw);
    UsbDeviceList devices;
    devices.reserve(static_cast<std::size_t>(count));
    for (ssize_t i = 0; i < count; ++i)
      devices.push_back(std::make_unique<LibusbDevice>(raw[i]));
    return devices;
  }
};

}  // namespace

std::shared_ptr<UsbApi> make_libusb_api() {
  return std::make_shared<LibusbApi>();
}

}  // namespace veltra
