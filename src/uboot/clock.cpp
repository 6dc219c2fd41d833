#include "uboot/clock.hpp"

#include <thread>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace veltra {

namespace {

using namespace std::chrono_literals;

// The kernel may stretch a sleep by the thread's timer slack (50 µs by default), a tenth of the
// 0.5 ms pause after every flash block. Short pauses ask for 1 µs and put the slack back after,
// since the thread belongs to a shared pool.
void precise_sleep(std::chrono::nanoseconds duration) {
#ifdef __linux__
  const int previous = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  if (previous > 0 && prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0) == 0) {
    std::this_thread::sleep_for(duration);
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous), 0, 0, 0);
    return;
  }
#endif
  std::this_thread::sleep_for(duration);
}

class SystemUbootClock final : public UbootClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override {
    if (duration < 10ms) {
      precise_sleep(duration);
    } else {
      std::this_thread::sleep_for(duration);
    }
  }
};

}  // namespace

std::shared_ptr<UbootClock> system_uboot_clock() {
  static const std::shared_ptr<UbootClock> clock = std::make_shared<SystemUbootClock>();
  return clock;
}

}  // namespace veltra
