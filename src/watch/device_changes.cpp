#include "watch/device_changes.hpp"

namespace veltra {

namespace {

class SystemDeviceChanges final : public DeviceChanges {
 public:
  explicit SystemDeviceChanges(platform::DeviceChangeMonitor monitor)
      : monitor_(std::move(monitor)) {}
  Result<DeviceWait> wait(std::chrono::milliseconds timeout) override {
    return monitor_.wait(timeout);
  }
  void wake() override { monitor_.wake(); }

 private:
  platform::DeviceChangeMonitor monitor_;
};

}  // namespace

Result<std::shared_ptr<DeviceChanges>> system_device_changes() {
  auto monitor = platform::DeviceChangeMonitor::open();
  if (!monitor) return fail(monitor.error());
  return std::make_shared<SystemDeviceChanges>(std::move(*monitor));
}

void SignalledChanges::notify() {
  {
    std::lock_guard lock(mutex_);
    changed_ = true;
  }
  signalled_.notify_all();
}

Result<DeviceWait> SignalledChanges::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!signalled_.wait_for(lock, timeout, [&] { return changed_ || woken_; })) {
    return DeviceWait::TimedOut;
  }
  if (woken_) {
    woken_ = false;
    return DeviceWait::Woken;
  }
  changed_ = false;
  return DeviceWait::Changed;
}

void SignalledChanges::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  signalled_.notify_all();
}

}  // namespace veltra
