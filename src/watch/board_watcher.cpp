#include "watch/board_watcher.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/log.hpp"
#include "platform/thread.hpp"

namespace veltra {

using Millis = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

struct BoardWatcher::Loop {
  std::shared_ptr<DeviceChanges> changes;
  BoardListing listing;
  BoardSetSink sink;
  WatchTiming timing;

  std::mutex mutex;
  std::condition_variable state_changed;
  bool stop_requested = false;
  bool finished = false;

  // Only the watcher's thread touches these. Before the first report the set is "no board": a
  // machine with nothing attached stays silent until something comes.
  BoardSet reported;
  std::vector<UbootDeviceInfo> last_in_update_mode;
  std::optional<std::string> last_update_mode_error;
  bool update_mode_held = false;  // listed without the boards in update mode: list them later
  bool source_failed = false;

  bool stopping() {
    std::lock_guard lock(mutex);
    return stop_requested;
  }

  void run() {
    list_and_report();
    while (!stopping()) {
      if (!next_change()) continue;
      if (stopping()) break;
      list_and_report();
    }
    std::lock_guard lock(mutex);
    finished = true;
    state_changed.notify_all();
  }

  // Waits for the next reason to list: true for a change (its burst settled), or when boards
  // in update mode held back may be listed now.
  bool next_change() {
    if (source_failed) return poll_instead();
    const Millis idle = update_mode_held ? timing.recheck : Millis(std::chrono::hours(1));
    auto waited = changes->wait(idle);
    if (!waited) return source_broke(waited.error());
    if (*waited == DeviceWait::Woken) return false;
    if (*waited == DeviceWait::TimedOut) return update_mode_held && may_open_update_mode();
    settle();
    return true;
  }

  // The rest of a burst: waits until no notification came for `settle`, at most `settle_limit`.
  void settle() {
    const auto limit = SteadyClock::now() + timing.settle_limit;
    while (!stopping()) {
      const auto left = std::chrono::duration_cast<Millis>(limit - SteadyClock::now());
      if (left <= Millis(0)) return;
      auto waited = changes->wait(std::min(timing.settle, left));
      if (!waited || *waited != DeviceWait::Changed) return;
    }
  }

  bool source_broke(const std::string& error) {
    log_line("[WATCH] device notifications failed (" + error + "): listing every " +
             std::to_string(timing.fallback_poll.count()) + " ms instead");
    source_failed = true;
    return false;
  }

  bool poll_instead() {
    std::unique_lock lock(mutex);
    return !state_changed.wait_for(lock, timing.fallback_poll, [&] { return stop_requested; });
  }

  bool may_open_update_mode() const {
    return !listing.may_open_update_mode || listing.may_open_update_mode();
  }

  void list_and_report() {
    BoardSet set;
    if (auto running = listing.running(); running) {
      set.running = std::move(*running);
    } else {
      set.running_error = running.error();
    }
    update_mode_held = !may_open_update_mode();
    if (!update_mode_held) {
      auto listed = listing.in_update_mode();
      last_in_update_mode = listed ? std::move(*listed) : std::vector<UbootDeviceInfo>{};
      last_update_mode_error = listed ? std::nullopt : std::optional(listed.error());
    }
    set.in_update_mode = last_in_update_mode;
    set.update_mode_error = last_update_mode_error;
    if (set == reported) return;
    reported = set;
    if (sink) sink(set);
  }

  void request_stop() {
    {
      std::lock_guard lock(mutex);
      stop_requested = true;
    }
    state_changed.notify_all();
    if (changes) changes->wake();
  }

  void wait_finished() {
    std::unique_lock lock(mutex);
    state_changed.wait(lock, [&] { return finished; });
  }
};

BoardWatcher::BoardWatcher(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}
BoardWatcher::BoardWatcher(BoardWatcher&&) noexcept = default;
BoardWatcher& BoardWatcher::operator=(BoardWatcher&& other) noexcept {
  if (this == &other) return *this;
  BoardWatcher stopped(std::move(*this));
  loop_ = std::move(other.loop_);
  return *this;
}

BoardWatcher::~BoardWatcher() {
  if (!loop_) return;
  loop_->request_stop();
  loop_->wait_finished();
}

Result<BoardWatcher> BoardWatcher::start(std::shared_ptr<DeviceChanges> changes,
                                         BoardListing listing, BoardSetSink sink,
                                         WatchTiming timing) {
  auto loop = std::make_shared<Loop>();
  loop->changes = std::move(changes);
  loop->listing = std::move(listing);
  loop->sink = std::move(sink);
  loop->timing = timing;
  loop->source_failed = !loop->changes;
  auto started =
      platform::start_detached_thread({.name = "board-watcher"}, [loop] { loop->run(); });
  if (!started) return fail("Failed to spawn board-watcher thread: " + started.error());
  return BoardWatcher(std::move(loop));
}

}  // namespace veltra
