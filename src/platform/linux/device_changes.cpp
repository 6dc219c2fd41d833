#include "platform/device_changes.hpp"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace veltra::platform {

namespace {

std::string reason(const char* what, int error) {
  return std::string("udev monitor: ") + what + ": " + std::strerror(error);
}

// Takes every queued notification; true when at least one came.
bool drain(udev_monitor* monitor) {
  bool any = false;
  while (udev_device* device = udev_monitor_receive_device(monitor)) {
    udev_device_unref(device);
    any = true;
  }
  return any;
}

}  // namespace

struct DeviceChangeMonitor::State {
  udev* context = nullptr;
  udev_monitor* monitor = nullptr;
  int wake_fd = -1;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (monitor) udev_monitor_unref(monitor);
    if (context) udev_unref(context);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

DeviceChangeMonitor::DeviceChangeMonitor(std::unique_ptr<State> state) : state_(std::move(state)) {}
DeviceChangeMonitor::DeviceChangeMonitor(DeviceChangeMonitor&&) noexcept = default;
DeviceChangeMonitor& DeviceChangeMonitor::operator=(DeviceChangeMonitor&&) noexcept = default;
DeviceChangeMonitor::~DeviceChangeMonitor() = default;

Result<DeviceChangeMonitor> DeviceChangeMonitor::open() {
  auto state = std::make_unique<State>();
  state->context = udev_new();
  if (!state->context) return fail(reason("udev_new", errno));
  // udevd's events come after its rules have run (the node's permissions are set, and libusb,
  // which follows the same events, knows the device). Without udevd only the kernel's own
  // events exist.
  const bool udevd_runs = ::access("/run/udev/control", F_OK) == 0;
  state->monitor = udev_monitor_new_from_netlink(state->context, udevd_runs ? "udev" : "kernel");
  if (!state->monitor) return fail(reason("new_from_netlink", errno));
  for (const char* subsystem : {"usb", "hidraw"}) {
    if (int error =
            udev_monitor_filter_add_match_subsystem_devtype(state->monitor, subsystem, nullptr);
        error < 0) {
      return fail(reason("filter", -error));
    }
  }
  if (int error = udev_monitor_enable_receiving(state->monitor); error < 0) {
    return fail(reason("enable_receiving", -error));
  }
  state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0) return fail(reason("eventfd", errno));
  return DeviceChangeMonitor(std::move(state));
}

Result<DeviceWait> DeviceChangeMonitor::wait(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{udev_monitor_get_fd(state_->monitor), POLLIN, 0}, {state_->wake_fd, POLLIN, 0}};
  const int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
  if (ready < 0) {
    if (errno == EINTR) return DeviceWait::TimedOut;
    return fail(reason("poll", errno));
  }
  if (fds[1].revents & POLLIN) {
    std::uint64_t count = 0;
    (void)!::read(state_->wake_fd, &count, sizeof count);
    return DeviceWait::Woken;
  }
  if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return fail("udev monitor: socket closed");
  if ((fds[0].revents & POLLIN) && drain(state_->monitor)) return DeviceWait::Changed;
  return DeviceWait::TimedOut;
}

void DeviceChangeMonitor::wake() {
  const std::uint64_t one = 1;
  (void)!::write(state_->wake_fd, &one, sizeof one);
}

}  // namespace veltra::platform
