#pragma once
// The simulated USB bus: devices as libusb lists them, opens them and talks to them, behind the
// same UsbApi as the libusb adapter. SimUsbDevice holds what every device shares (descriptors,
// open handles, claimed interfaces, injected failures); a device type adds its transfers.
// The board's USB face (usb_board.hpp) is one such type; SimStaticUsbDevice is another, for
// dongles, other candidates and devices with odd descriptors.
//
// Thread safety: every public method may be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "uboot/usb_api.hpp"

namespace veltra::sim {

// What a device shows on the bus while it is attached.
struct SimUsbFace {
  UsbDeviceDescriptor descriptor;
  UsbConfigDescriptor config;
  // String descriptors by index; nullopt: reading it fails (the device stalls the request).
  std::map<std::uint8_t, std::optional<std::string>> strings;
};

// Failures that the device's calls report while set.
struct SimUsbFailures {
  std::optional<UsbError> descriptor;  // libusb_get_device_descriptor
  std::optional<UsbError> config;      // libusb_get_active_config_descriptor
  std::optional<UsbError> open;
  std::optional<UsbError> claim;
  std::optional<UsbError> release;
  UsbResult<bool> kernel_driver = false;  // libusb_kernel_driver_active
};

// One control request a device received.
struct SimControlRecord {
  std::uint8_t request_type = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::size_t length = 0;
};

class SimUsbDevice : public std::enable_shared_from_this<SimUsbDevice> {
 public:
  explicit SimUsbDevice(std::shared_ptr<Clock> clock);
  virtual ~SimUsbDevice() = default;
  struct Presence {
    std::uint64_t epoch = 0;
    const SimUsbFace* face = nullptr;
  };
  // A transfer's outcome and how long the device kept the host waiting for it.
  struct Transfer {
    UsbBulkOutcome outcome;
    std::chrono::milliseconds wait{0};
  };
  SimUsbDevice(const SimUsbDevice&) = delete;
  SimUsbDevice& operator=(const SimUsbDevice&) = delete;

  // The device as one enumeration sees it; nullopt while it is off the bus. `epoch` changes
  // whenever it leaves or (re-)enumerates, and handles of an older epoch report NoDevice.
  struct Listing {
    std::uint64_t epoch = 0;
    UsbResult<UsbDeviceDescriptor> descriptor;
    UsbResult<UsbConfigDescriptor> config;
    std::optional<std::string> location;
  };
  std::optional<Listing> listing();
  UsbResult<std::unique_ptr<UsbDeviceHandle>> open(std::uint64_t epoch);

  // The socket the device sits in ("1-2"); nullopt: the platform cannot tell.
  void set_location(std::optional<std::string> location);
  std::optional<std::string> location() const;
  void set_failures(SimUsbFailures failures);
  SimUsbFailures failures() const;
  // Handles not yet closed, and interfaces claimed through them.
  std::size_t open_handles() const;
  std::size_t claimed_interfaces() const;
  std::vector<SimControlRecord> control_requests() const;
  Clock& clock() const { return *clock_; }
  // Runs whatever is due on the device's clock (a re-enumeration, say).
  void poll();
  Json usage_json() const;

 protected:
  // ---- what a device type defines; called with mutex_ held ------------------------------
  virtual std::optional<Presence> present_locked() = 0;
  // Defaults: bulk transfers time out, control requests stall, clear-halt succeeds.
  virtual Transfer bulk_write_locked(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                                     unsigned timeout_ms);
  virtual Transfer bulk_read_locked(std::uint8_t endpoint, std::span<std::uint8_t> data,
                                    unsigned timeout_ms);
  virtual UsbResult<std::size_t> control_locked(const SimControlRecord& request);
  virtual UsbStatus clear_halt_locked(std::uint8_t endpoint);

  // Runs `work` once the lock is released (calls into the board's other face).
  void notify_after_unlock(std::function<void()> work);
  // The face leaves the bus or changes: claims end, handles go stale.
  void forget_claims_locked() { claims_.clear(); }

  // Runs the work queued by notify_after_unlock; call with mutex_ not held.
  void run_notifications();

  mutable std::mutex mutex_;

 private:
  friend class SimUsbHandle;

  template <typename R, typename Body>
  R live_call(std::uint64_t epoch, R gone, Body&& body);
  void close_handle(std::uint64_t handle_id);

  const std::shared_ptr<Clock> clock_;
  std::optional<std::string> location_;
  SimUsbFailures failures_;
  std::uint64_t next_handle_id_ = 1;
  std::size_t open_handles_ = 0;
  std::map<std::uint8_t, std::uint64_t> claims_;  // interface → handle
  std::vector<SimControlRecord> control_log_;
  std::vector<std::function<void()>> notifications_;
};

// A device with fixed descriptors and no protocol behind its endpoints: a dongle identity,
// a second UBOOT candidate, a device with odd descriptors.
class SimStaticUsbDevice final : public SimUsbDevice {
 public:
  SimStaticUsbDevice(SimUsbFace face, std::shared_ptr<Clock> clock);

 protected:
  std::optional<Presence> present_locked() override;

 private:
  SimUsbFace face_;
};

class SimUsbBus final : public UsbApi {
 public:
  explicit SimUsbBus(std::shared_ptr<Clock> clock);

  // Devices listed before the attached ones, asked for at every enumeration (the boards).
  using Source = std::function<std::vector<std::shared_ptr<SimUsbDevice>>()>;
  void set_source(Source source);
  // Devices are listed in the order they were attached.
  void attach(std::shared_ptr<SimUsbDevice> device);
  bool detach(const SimUsbDevice& device);
  std::vector<std::shared_ptr<SimUsbDevice>> devices() const;
  // The next enumerations fail with this error while it is set.
  void set_list_failure(std::optional<UsbError> failure);

  UsbResult<UsbDeviceList> device_list() override;
  const std::shared_ptr<Clock>& clock() const { return clock_; }

 private:
  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  Source source_;
  std::vector<std::shared_ptr<SimUsbDevice>> attached_;
  std::optional<UsbError> list_failure_;
};

// ---- descriptions in JSON (docs/simulator.md) ----------------------------------------------
// {"vendor_id": "0x4c4a", "product_id": 4096, "product": "…" | null, "serial": "…" | null
//  (null: reading it fails), "interfaces": [[alt, …], …],
//  "open_error": "Access", "claim_error": "Busy", "config_error": "Io", "kernel_driver": false |
//  true | "NotSupported", "location": "2-1"}; an alt is {"number": 0, "class": 8, "endpoints":
//  [{"address": "0x81",
// "type": "bulk"}]}.
Result<SimUsbFace> parse_usb_face(const Json& json);
Result<SimUsbFailures> parse_usb_failures(const Json& json);
// Sets the failures named in `json` (a null value clears one).
Status apply_usb_failures(const Json& json, SimUsbFailures& failures);
Result<UsbError> parse_usb_error(const Json& json);
// A 16-bit number given as a JSON number or as "0x…" text.
Result<std::uint16_t> parse_u16(const Json& json, std::string_view what);

}  // namespace veltra::sim
