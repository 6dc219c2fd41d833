#pragma once
// Word from the system that USB devices or HID nodes came or went, so that a caller lists the
// boards again only then instead of polling.
#include <chrono>
#include <memory>

#include "base/result.hpp"

namespace veltra::platform {

enum class DeviceWait {
  Changed,   // a device came or went (one or more notifications, all taken)
  TimedOut,  // nothing within the timeout
  Woken,     // wake() was called
};

// One subscription to the system's device notifications; move-only, closed when destroyed.
// Linux: a udev monitor on the "usb" and "hidraw" subsystems (udevd's events once it has applied
// its rules, the kernel's own where no udevd runs). Windows: no notification source yet; every
// wait ends as Changed after at most two seconds, so the caller lists and compares (polling).
class DeviceChangeMonitor {
 public:
  // Fails with the system's reason ("udev monitor: …").
  static Result<DeviceChangeMonitor> open();

  DeviceChangeMonitor(DeviceChangeMonitor&&) noexcept;
  DeviceChangeMonitor& operator=(DeviceChangeMonitor&&) noexcept;
  ~DeviceChangeMonitor();

  // Waits up to `timeout` for a notification; one thread waits at a time. Fails when the
  // notification source broke.
  Result<DeviceWait> wait(std::chrono::milliseconds timeout);
  // Ends the current wait (or the next one) with Woken; from any thread.
  void wake();

  struct State;

 private:
  explicit DeviceChangeMonitor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace veltra::platform
