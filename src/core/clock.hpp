#pragma once
// The one time source of every wait in the app: the HID actor's request waits, read timeouts
// and pauses, the UBOOT procedure's settle, reopen and block pauses, and the simulated board.
//
// Everything that waits takes a Clock, so that tests drive time by hand (ManualClock) or let
// every wait pass at once (SteppingClock) instead of sleeping through a 1.2 s reconnection scan
// or a 20 s wait for a board.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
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

// The monotonic clock of the machine. Sleeps shorter than 10 ms are made with 1 µs of timer
// slack instead of the thread's own, so that a 0.5 ms pause is not stretched by a tenth.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration duration) override;
  bool wait_for(Duration timeout, const RealWait& wait) override { return wait(timeout); }
};

// One SystemClock shared by everything that runs on the machine's time.
std::shared_ptr<Clock> machine_clock();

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

// A clock that only moves when someone sleeps on it (or advances it): every sleep returns at
// once with the time moved forward by its duration, and a wait whose condition does not hold
// at once moves the time to its deadline and reports a time-out. Starts at the clock's epoch.
// Safe to share between threads.
class SteppingClock final : public Clock {
 public:
  TimePoint now() const override { return TimePoint(elapsed()); }
  void sleep_for(Duration duration) override { advance(duration); }
  bool wait_for(Duration timeout, const RealWait& wait) override;

  void advance(Duration duration) { ticks_ += duration.count(); }
  // Total time slept, waited or advanced so far.
  Duration elapsed() const { return Duration(ticks_.load()); }

 private:
  std::atomic<Duration::rep> ticks_{0};
};

}  // namespace veltra
