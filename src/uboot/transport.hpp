#pragma once
// The UBOOT transport: finding and claiming a board in the JieLi UBOOT download mode (or a
// JL-Prog dongle), single vendor commands over USB Mass Storage Bulk-Only Transport, framed
// block writes with CRC-16, and the request that reboots a running board into UBOOT.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/boards.hpp"  // UBOOT_VENDOR_IDS, UBOOT_PRODUCT_IDS, JIELI_RUNTIME_VENDOR_IDS
#include "config/contract.hpp"
#include "uboot/usb_api.hpp"

namespace veltra {

// Which devices an operation may touch: every one, or only the device in one USB socket
// (a device whose location the platform cannot tell never matches a location).
struct UsbTarget {
  std::optional<std::string> location;  // nullopt: any device

  bool admits(UsbDevice& device) const { return !location || device.location() == location; }
};

// Any combination of a UBOOT vendor id and a UBOOT product id.
bool is_uboot_identity(std::uint16_t vendor_id, std::uint16_t product_id);
// A board running its firmware that the reboot request addresses.
bool is_reboot_target(std::uint16_t vendor_id, std::uint16_t product_id);

inline constexpr unsigned kBulkTimeoutMs = 5000;
inline constexpr unsigned kStatusTimeoutMs = 3000;
inline constexpr unsigned kRebootRequestTimeoutMs = 500;
inline constexpr std::size_t kCbwLength = 31;
inline constexpr std::size_t kCswLength = 13;
inline constexpr std::size_t kMaxCommandParameters = 14;

// An open handle that records the interfaces claimed through it. Destroying it releases every
// interface still recorded (failures ignored) and then closes the handle.
class ClaimedHandle {
 public:
  explicit ClaimedHandle(std::unique_ptr<UsbDeviceHandle> handle);
  ClaimedHandle(ClaimedHandle&&) noexcept = default;
  ClaimedHandle& operator=(ClaimedHandle&&) noexcept;
  ClaimedHandle(const ClaimedHandle&) = delete;
  ClaimedHandle& operator=(const ClaimedHandle&) = delete;
  ~ClaimedHandle();

  UsbStatus claim_interface(std::uint8_t interface_number);
  // A release that fails leaves the interface recorded, so closing tries it again.
  UsbStatus release_interface(std::uint8_t interface_number);

  UsbDeviceHandle& device() { return *handle_; }
  UsbDeviceHandle* operator->() { return handle_.get(); }

 private:
  void release_all() noexcept;

  struct Claims {
    std::mutex mutex;
    std::array<bool, 256> claimed{};
  };
  std::unique_ptr<UsbDeviceHandle> handle_;
  std::unique_ptr<Claims> claims_;
};

// An open, claimed UBOOT device, owned by one caller.
struct UbootDevice {
  ClaimedHandle handle;
  std::uint64_t write_chunk = 512;  // bytes per flash write command
  std::uint32_t tag = 0;            // tag of the last CBW sent
  std::uint8_t interface_number = 0;
  std::uint8_t endpoint_in = 0;   // bit 7 set
  std::uint8_t endpoint_out = 0;  // bit 7 clear
};

// Bulk transfers with the direction checks made before the bus is touched (a write to an IN
// endpoint or a read from an OUT endpoint is `InvalidParam`). A timeout or an interruption
// that moved at least one byte counts as success. The number of bytes moved on success.
UsbResult<std::size_t> checked_bulk_write(UsbDeviceHandle& handle, std::uint8_t endpoint,
                                          std::span<const std::uint8_t> data, unsigned timeout_ms);
UsbResult<std::size_t> checked_bulk_read(UsbDeviceHandle& handle, std::uint8_t endpoint,
                                         std::span<std::uint8_t> data, unsigned timeout_ms);

// The 31-byte Command Block Wrapper. `data_length` is the data-out length, or the requested
// data-in length when `data_in` is true.
std::array<std::uint8_t, kCbwLength> build_cbw(std::uint32_t tag, std::uint16_t opcode,
                                               std::span<const std::uint8_t> parameters,
                                               std::uint32_t data_length, bool data_in);

// The 9 parameter bytes of a framed block: address (big-endian), length's low 16 bits
// (big-endian), 0x00, CRC-16 of the data (little-endian).
std::array<std::uint8_t, 9> block_parameters(std::uint32_t address,
                                             std::span<const std::uint8_t> data);

// Finds, opens and claims the first UBOOT device (among those `target` admits).
Result<UbootDevice> open_uboot_device(UsbApi& usb, const UsbTarget& target = {});

// One Bulk-Only transaction: CBW, at most one data phase (`data_out`, or `data_in_length`
// bytes in), then the CSW when `read_status` is set. The bytes received (possibly empty).
Result<std::vector<std::uint8_t>> uboot_command(
    UbootDevice& device, std::uint16_t opcode, std::span<const std::uint8_t> parameters,
    std::optional<std::span<const std::uint8_t>> data_out, std::uint32_t data_in_length,
    bool read_status);

Status uboot_write_block(UbootDevice& device, std::uint16_t opcode, std::uint32_t address,
                         std::span<const std::uint8_t> data);

// The product string of an open device as ASCII (at most 254 characters); nullopt when it has
// none, it cannot be read or it is not valid UTF-8.
std::optional<std::string> read_product_string(UsbDeviceHandle& handle);

// Releases the claimed interface (failure ignored), then closes the device.
void release_uboot_device(UbootDevice device);

// What a round of reboot requests reached.
struct RebootRequests {
  std::size_t sent = 0;
  // The first board that could not be opened for lack of permission: "usb open: " + the
  // display text. A request to it never went out.
  std::optional<std::string> access_denied;
};

// Sends the reboot-into-UBOOT request to every running JieLi board that `target` admits;
// success also when there is none. Fails only when the device list cannot be read.
Result<RebootRequests> send_reboot_requests(UsbApi& usb, const UsbTarget& target = {});

// The same, for callers that need only success or the device list's failure.
Status trigger_uboot(UsbApi& usb, const UsbTarget& target = {});

}  // namespace veltra
