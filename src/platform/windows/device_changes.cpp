#include "platform/device_changes.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace veltra::platform {

namespace {
// No notification source yet (a port would register for WM_DEVICECHANGE or CM_Register_
// Notification here): every wait ends as a change after this period, and the caller compares.
constexpr std::chrono::milliseconds kPollPeriod{2000};
}  // namespace

struct DeviceChangeMonitor::State {
  std::mutex mutex;
  std::condition_variable woken;
  bool wake_requested = false;
};

DeviceChangeMonitor::DeviceChangeMonitor(std::unique_ptr<State> state) : state_(std::move(state)) {}
DeviceChangeMonitor::DeviceChangeMonitor(DeviceChangeMonitor&&) noexcept = default;
DeviceChangeMonitor& DeviceChangeMonitor::operator=(DeviceChangeMonitor&&) noexcept = default;
DeviceChangeMonitor::~DeviceChangeMonitor() = default;

Result<DeviceChangeMonitor> DeviceChangeMonitor::open() {
  return DeviceChangeMonitor(std::make_unique<State>());
}

Result<DeviceWait> DeviceChangeMonitor::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  const auto period = std::min(timeout, kPollPeriod);
  if (state_->woken.wait_for(lock, period, [&] { return state_->wake_requested; })) {
    state_->wake_requested = false;
    return DeviceWait::Woken;
  }
  return period == kPollPeriod ? DeviceWait::Changed : DeviceWait::TimedOut;
}

void DeviceChangeMonitor::wake() {
  {
    std::lock_guard lock(state_->mutex);
    state_->wake_requested = true;
  }
  state_->woken.notify_all();
}

}  // namespace veltra::platform
