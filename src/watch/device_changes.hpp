#pragma once
// Where the board watcher hears that devices came or went: the system's notifications, or the
// program's own word (the simulated world, tests). Both behind one interface.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/result.hpp"
#include "platform/device_changes.hpp"

namespace veltra {

using platform::DeviceWait;

class DeviceChanges {
 public:
  virtual ~DeviceChanges() = default;
  // Waits up to `timeout` for a change; one thread waits at a time. Fails when the source broke.
  virtual Result<DeviceWait> wait(std::chrono::milliseconds timeout) = 0;
  // Ends the current wait (or the next one) with Woken; from any thread.
  virtual void wake() = 0;
};

// The system's notifications (platform/device_changes.hpp). Fails with the system's reason.
Result<std::shared_ptr<DeviceChanges>> system_device_changes();

// Changes told by the program itself: notify() from any thread, as often as it likes; one wait
// takes every notification that came before it.
class SignalledChanges final : public DeviceChanges {
 public:
  void notify();
  Result<DeviceWait> wait(std::chrono::milliseconds timeout) override;
  void wake() override;

 private:
  std::mutex mutex_;
  std::condition_variable signalled_;
  bool changed_ = false;
  bool woken_ = false;
};

}  // namespace veltra
