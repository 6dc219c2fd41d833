#include "uboot/clock.hpp"

#include <thread>

namespace veltra {

namespace {

class SystemUbootClock final : public UbootClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

std::shared_ptr<UbootClock> system_uboot_clock() {
  static const std::shared_ptr<UbootClock> clock = std::make_shared<SystemUbootClock>();
  return clock;
}

}  // namespace veltra
