#include "core/clock.hpp"

#include <thread>

#include "platform/precise_sleep.hpp"

namespace veltra {

namespace {

using namespace std::chrono_literals;

// Below this a sleep asks the system to overshoot as little as it can (the 0.5 ms pause after
// every flash block); longer ones may overshoot as usual.
constexpr Clock::Duration kPreciseSleepLimit = 10ms;

}  // namespace

void SystemClock::sleep_for(Duration duration) {
  if (duration < kPreciseSleepLimit) {
    platform::sleep_precisely(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

std::shared_ptr<Clock> machine_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

// The manual clock starts at an arbitrary fixed instant; only differences matter.
ManualClock::ManualClock()
    : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)) {}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::sleep_for(Duration duration) {
  std::unique_lock lock(mutex_);
  const TimePoint deadline = now_ + duration;
  while (now_ < deadline) {
    ++idle_rounds_;
    changed_.notify_all();
    changed_.wait_for(lock, kPollSlice);
  }
}

bool ManualClock::wait_for(Duration timeout, const RealWait& wait) {
  const TimePoint deadline = now() + timeout;
  for (;;) {
    if (wait(kPollSlice)) return true;
    std::unique_lock lock(mutex_);
    if (now_ >= deadline) return false;
    ++idle_rounds_;
    changed_.notify_all();
    // A real wait that returns at once must not turn this loop into a busy spin.
    changed_.wait_for(lock, kPollSlice, [&] { return now_ >= deadline; });
  }
}

void ManualClock::advance(Duration step) {
  {
    std::lock_guard lock(mutex_);
    now_ += step;
  }
  changed_.notify_all();
}

bool ManualClock::settle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = idle_rounds_ + 2;
  return changed_.wait_for(lock, limit, [&] { return idle_rounds_ >= target; });
}

bool SteppingClock::wait_for(Duration timeout, const RealWait& wait) {
  if (wait(Duration::zero())) return true;
  advance(timeout);
  return false;
}

}  // namespace veltra
