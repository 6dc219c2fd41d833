#pragma once
// The device side of a Linux USB gadget: a configfs gadget (identity, strings, one
// configuration holding one FunctionFS function) and the FunctionFS instance behind it (ep0
// with its descriptors and events, and the endpoint files). Linux only; needs configfs mounted
// on /sys/kernel/config and the usb_f_fs module.
//
// Kernel documentation: Documentation/usb/functionfs.rst and gadget_configfs.rst.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sim/usb_device.hpp"

namespace veltra::gadget {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// One endpoint as the function declares it; the controller may give it another number, which
// the host reads from the descriptors.
struct EndpointSpec {
  bool in = false;
  std::uint8_t type = 2;  // 2 bulk, 3 interrupt
  std::uint16_t full_speed_packet = 64;
  std::uint16_t high_speed_packet = 512;
  std::uint8_t full_speed_interval = 0;
  std::uint8_t high_speed_interval = 0;
};

// One interface with its class descriptors (e.g. the HID descriptor) and endpoints.
struct InterfaceSpec {
  std::uint8_t interface_class = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  std::vector<std::uint8_t> class_descriptors;  // placed between interface and endpoints
  std::vector<EndpointSpec> endpoints;
  std::string name;  // the interface string
};

// The descriptor and string blocks FunctionFS reads from ep0 (format version 2), with
// control requests of every recipient routed to the function.
std::vector<std::uint8_t> functionfs_descriptors(const InterfaceSpec& interface);
std::vector<std::uint8_t> functionfs_strings(const InterfaceSpec& interface);

// The identity of the device the gadget shows on the bus.
struct DeviceIdentity {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t release = 0x0100;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial;
};

// An event of ep0: the kind (FUNCTIONFS_BIND … FUNCTIONFS_RESUME) and, for SETUP, the request.
struct Ep0Event {
  std::uint8_t type = 0;
  sim::SimControlRecord setup;
};

// A FunctionFS function inside a configfs gadget. Creating it builds the gadget's folders,
// mounts the function and writes its descriptors; it is not on the bus until bind().
class FunctionFsGadget {
 public:
  // `name` names the gadget folder, the function instance and the mount point (/run/ffs-name).
  static Result<std::unique_ptr<FunctionFsGadget>> create(const std::string& name,
                                                          const DeviceIdentity& identity,
                                                          const InterfaceSpec& interface);
  FunctionFsGadget(const FunctionFsGadget&) = delete;
  FunctionFsGadget& operator=(const FunctionFsGadget&) = delete;
  // Unbinds; the configfs folders stay (the guest they live in is short-lived).
  ~FunctionFsGadget();

  // Plugs the device into the controller (e.g. "dummy_udc.0") / takes it off again.
  Status bind(const std::string& udc);
  Status unbind();
  // Changes the identity; only while unbound.
  Status set_identity(const DeviceIdentity& identity);

  // Waits up to `timeout_ms` for an ep0 event; nullopt on time-out.
  Result<std::optional<Ep0Event>> next_event(int timeout_ms);
  // Answers the pending SETUP: data for an IN request (at most its length), the data stage of
  // an OUT request (`length` bytes; zero acknowledges a request without data), or a stall.
  Status reply(std::span<const std::uint8_t> data);
  Result<std::vector<std::uint8_t>> receive(std::size_t length);
  void stall(const sim::SimControlRecord& setup);

  // The endpoint files, in the order the interface declared them.
  int endpoint(std::size_t index) const { return endpoints_.at(index).get(); }

 private:
  FunctionFsGadget() = default;

  std::string name_;
  std::string gadget_dir_;
  std::string mount_dir_;
  Fd ep0_;
  std::vector<Fd> endpoints_;
  bool bound_ = false;
};

// Halts an endpoint the way FunctionFS does it: an I/O in the wrong direction.
void halt_endpoint(int endpoint_fd, bool in);

}  // namespace veltra::gadget
