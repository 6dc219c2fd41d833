/*
 * Holds what the writer needs whatever its piece type: the bounded wait and the start of its
 * thread. The wait reads all_written and progress under the caller's lock, which is let go only
 * while it sleeps on progressed.
 */
#include "core/background_writer.hpp"

#include <algorithm>

#include "platform/thread.hpp"

namespace veltra::detail {

namespace {

// The longest single wait: a wait without bounds looks again now and then instead of adding a
// duration to the clock's last instant.
constexpr Clock::Duration kLongestWait = std::chrono::hours(1);

}  // namespace

WaitEnd wait_written(std::unique_lock<std::mutex>& lock, std::condition_variable& progressed,
                     Clock& clock, const std::function<bool()>& all_written,
                     const WriteProgress& progress, const WriteWait& bounds) {
  const Clock::TimePoint since = bounds.since.value_or(clock.now());
  for (;;) {
    // Asked before the bounds, so a deadline already past still reports Written when nothing is
    // left.
    if (all_written()) return WaitEnd::Written;
    const Clock::TimePoint now = clock.now();
    // With a stall of 5 s, a wait since 10:00:00 and a piece finished at 10:00:03, this is
    // 10:00:08.
    const Clock::TimePoint stalls_at = bounds.stall
                                           ? std::max(since, progress.last_taken) + *bounds.stall
                                           : Clock::TimePoint::max();
    if (now >= stalls_at) return WaitEnd::Stalled;
    if (now >= bounds.deadline) return WaitEnd::Deadline;
    // A changed count ends the sleep, so that the stall is counted anew from that piece.
    const std::uint64_t taken = progress.taken;
    const Clock::Duration left = std::min(stalls_at, bounds.deadline) - now;
    clock.wait_for(std::min(left, kLongestWait), [&](Clock::Duration slice) {
      return progressed.wait_for(lock, slice,
                                 [&] { return all_written() || progress.taken != taken; });
    });
  }
}

Status start_writing_thread(const std::string& name, std::move_only_function<void()> body) {
  return platform::start_detached_thread({.name = name}, std::move(body));
}

}  // namespace veltra::detail
