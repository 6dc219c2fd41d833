#pragma once
// Time as the UBOOT path sees it: a monotonic clock and the sleeps the procedure must make.
// Tests and the simulated board replace it so that a 20 s wait passes in no time.
#include <atomic>
#include <chrono>
#include <memory>

namespace veltra {

class UbootClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~UbootClock() = default;
  virtual time_point now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The steady clock and real sleeps.
std::shared_ptr<UbootClock> system_uboot_clock();

// A clock that only moves when someone sleeps on it (or advances it): every sleep returns at
// once with the time moved forward by its duration. Safe to share between threads.
class SteppingClock final : public UbootClock {
 public:
  time_point now() const override { return time_point(std::chrono::nanoseconds(ticks_.load())); }
  void sleep_for(std::chrono::nanoseconds duration) override { advance(duration); }
  void advance(std::chrono::nanoseconds duration) { ticks_ += duration.count(); }
  // Total time slept or advanced so far.
  std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(ticks_.load()); }

 private:
  std::atomic<std::chrono::nanoseconds::rep> ticks_{0};
};

}  // namespace veltra
