#pragma once
// The thin interface over the libusb calls the UBOOT path makes. The production adapter
// (libusb_api.hpp) maps it one to one onto libusb-1.0 with the default context; the simulated
// board implements it too, so everything above it runs unchanged against either.
//
// Descriptors come back as plain values: the adapter copies what it needs and frees the
// library's descriptor at once, so no caller ever holds a libusb descriptor.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltra {

// The kind of a failed libusb call: a name for debug output and a display text for messages.
class UsbError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    InvalidParam,
    Access,
    NoDevice,
    NotFound,
    Busy,
    Timeout,
    Overflow,
    Pipe,
    Interrupted,
    NoMem,
    NotSupported,
    BadDescriptor,
    Other,
  };

  constexpr UsbError(Kind kind) : kind_(kind) {}  // NOLINT: a kind is an error
  // libusb's negative return codes; any code outside the table is `Other`.
  static UsbError from_code(int code);
  // The library itself could not be initialised; `cause` is what libusb_init reported.
  static UsbError init_failure(Kind cause);

  Kind kind() const { return kind_; }
  // "Io", "NotSupported", …
  std::string_view name() const;
  // "Input/Output Error", …; for an initialisation failure
  // "libusb-1.0 could not be initialised (Input/Output Error)".
  std::string display_text() const;

  friend bool operator==(const UsbError&, const UsbError&) = default;

 private:
  Kind kind_;
  bool init_failed_ = false;
};

template <typename T>
using UsbResult = std::expected<T, UsbError>;
using UsbStatus = std::expected<void, UsbError>;

inline std::unexpected<UsbError> usb_fail(UsbError error) {
  return std::unexpected(error);
}

struct UsbDeviceDescriptor {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t manufacturer_string_index = 0;
  std::uint8_t product_string_index = 0;
  std::uint8_t serial_string_index = 0;
};

struct UsbEndpointDescriptor {
  std::uint8_t address = 0;     // bit 7 set: IN
  std::uint8_t attributes = 0;  // bits 0-1: transfer type
};

inline constexpr std::uint8_t kUsbEndpointDirIn = 0x80;
inline constexpr std::uint8_t kUsbTransferTypeMask = 0x03;
inline constexpr std::uint8_t kUsbTransferTypeBulk = 0x02;
inline constexpr std::uint8_t kUsbTransferTypeInterrupt = 0x03;
inline constexpr std::uint8_t kUsbClassMassStorage = 0x08;
inline constexpr std::uint8_t kUsbClassHid = 0x03;

struct UsbAltSetting {
  std::uint8_t interface_number = 0;
  std::uint8_t alternate_setting = 0;
  std::uint8_t interface_class = 0;
  std::vector<UsbEndpointDescriptor> endpoints;
};

struct UsbInterface {
  std::vector<UsbAltSetting> alt_settings;
};

struct UsbConfigDescriptor {
  std::uint8_t configuration_value = 1;
  std::vector<UsbInterface> interfaces;
};

// The outcome of one synchronous bulk transfer: libusb reports an error code and, separately,
// how many bytes moved before it (a timeout may still have moved data).
struct UsbBulkOutcome {
  std::expected<void, UsbError> status;
  std::size_t transferred = 0;
};

// An open device (libusb_device_handle). Destroying it closes the handle; it does not release
// interfaces by itself (see ClaimedHandle in uboot/transport.hpp for that bookkeeping).
class UsbDeviceHandle {
 public:
  virtual ~UsbDeviceHandle() = default;

  // libusb_get_device_descriptor on the handle's device.
  virtual UsbResult<UsbDeviceDescriptor> device_descriptor() = 0;
  virtual UsbResult<int> get_configuration() = 0;
  virtual UsbStatus set_configuration(int configuration) = 0;
  virtual UsbStatus set_auto_detach_kernel_driver(bool enable) = 0;
  virtual UsbResult<bool> kernel_driver_active(std::uint8_t interface_number) = 0;
  virtual UsbStatus detach_kernel_driver(std::uint8_t interface_number) = 0;
  virtual UsbStatus claim_interface(std::uint8_t interface_number) = 0;
  virtual UsbStatus release_interface(std::uint8_t interface_number) = 0;
  virtual UsbStatus clear_halt(std::uint8_t endpoint) = 0;
  // One libusb_bulk_transfer each: `data` is sent to an OUT endpoint or filled from an IN
  // endpoint. Callers check the endpoint's direction first (uboot/transport.hpp).
  virtual UsbBulkOutcome bulk_write(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                                    unsigned timeout_ms) = 0;
  virtual UsbBulkOutcome bulk_read(std::uint8_t endpoint, std::span<std::uint8_t> data,
                                   unsigned timeout_ms) = 0;
  // One libusb_control_transfer; the number of bytes moved.
  virtual UsbResult<std::size_t> control_transfer(std::uint8_t request_type, std::uint8_t request,
                                                  std::uint16_t value, std::uint16_t index,
                                                  std::span<std::uint8_t> data,
                                                  unsigned timeout_ms) = 0;
  // libusb_get_string_descriptor_ascii into a buffer of `capacity` bytes: the raw bytes read.
  virtual UsbResult<std::string> string_descriptor_ascii(std::uint8_t index,
                                                         std::size_t capacity) = 0;
};

// A device reference from a device list (libusb_device).
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  virtual UsbResult<UsbDeviceDescriptor> device_descriptor() = 0;
  virtual UsbResult<UsbConfigDescriptor> active_config_descriptor() = 0;
  // libusb_open; an open that reports success without a handle is `NoDevice`.
  virtual UsbResult<std::unique_ptr<UsbDeviceHandle>> open() = 0;
  // The device's USB location ("1-4.2", core/usb_location.hpp) from its bus and port numbers;
  // nullopt when the platform cannot tell.
  virtual std::optional<std::string> location() { return std::nullopt; }
};

// The device list; dropping it drops every reference it holds.
using UsbDeviceList = std::vector<std::unique_ptr<UsbDevice>>;

class UsbApi {
 public:
  virtual ~UsbApi() = default;
  // libusb_get_device_list on the default context (initialised once, on first use).
  virtual UsbResult<UsbDeviceList> device_list() = 0;
};

}  // namespace veltra
