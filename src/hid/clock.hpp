#pragma once
// The time source of the HID actor and of the simulated board.
//
// Every wait of the actor (the request wait, the read timeout, the pauses between frames and
// after a close) goes through a Clock, so that tests can drive time by hand instead of sleeping
// through a 1.2 s reconnection scan.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace veltra {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  // Performs one real wait of at most `slice` (on a channel, a condition variable, …) and
  // returns true once what the caller waits for is there.
  using RealWait = std::function<bool(Duration slice)>;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual void sleep_for(Duration duration) = 0;
  // Waits until `wait` reports success or `timeout` has passed on this clock; true on success.
  virtual bool wait_for(Duration timeout, const RealWait& wait) = 0;
};

// The monotonic clock of the machine.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration duration) override;
  bool wait_for(Duration timeout, const RealWait& wait) override { return wait(timeout); }
};

// A clock that moves only when told to. Waits on it block until the clock has been advanced
// past their deadline (or what they wait for arrives), so a test decides exactly when a
// reconnection scan or a telemetry poll falls due.
class ManualClock final : public Clock {
 public:
  ManualClock();

  TimePoint now() const override;
  void sleep_for(Duration duration) override;
  bool wait_for(Duration timeout, const RealWait& wait) override;

  void advance(Duration step);
  // Returns once every thread that uses this clock is blocked in a wait that is not yet due
  // and has seen everything posted to it before this call. False when that does not happen
  // within `limit` of real time (a thread is busy or not waiting on this clock at all).
  bool settle(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Real time slice with which blocked waits look for what they wait for.
  static constexpr std::chrono::microseconds kPollSlice{500};

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  TimePoint now_;
  std::uint64_t idle_rounds_ = 0;  // rounds in which a waiter found nothing and was not due
};

}  // namespace veltra
