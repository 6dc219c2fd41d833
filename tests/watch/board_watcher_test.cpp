// The board watcher lists on a change, reports a set only when it differs, keeps boards in
// update mode unopened while that is not allowed, and stops at once when destroyed.
#include "watch/board_watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace veltra {
namespace {

using namespace std::chrono_literals;

HidDeviceEntry running_at(const std::string& location) {
  HidDeviceEntry entry;
  entry.path = "/dev/hidraw-" + location;
  entry.location = location;
  return entry;
}

UbootDeviceInfo updating_at(const std::string& location) {
  return UbootDeviceInfo{location, 0x4c4a, 0x2542, "UBOOT1.00"};
}

// What the listing finds, changed by the test, and what the watcher reported.
class Bench {
 public:
  explicit Bench(WatchTiming timing = kFastTiming) : timing_(timing) { (void)restart(); }
  ~Bench() { watcher_.reset(); }  // the thread uses the members below

  BoardListing listing() {
    BoardListing listing;
    listing.running = [this]() -> Result<std::vector<HidDeviceEntry>> {
      std::lock_guard lock(mutex_);
      ++running_lists_;
      if (running_error_) return fail(*running_error_);
      return running_;
    };
    listing.in_update_mode = [this]() -> Result<std::vector<UbootDeviceInfo>> {
      std::lock_guard lock(mutex_);
      ++update_mode_lists_;
      return in_update_mode_;
    };
    listing.may_open_update_mode = [this] { return may_open_.load(); };
    return listing;
  }

  Status restart() {
    watcher_.reset();
    auto started = BoardWatcher::start(
        changes_, listing(),
        [this](const BoardSet& set) {
          std::lock_guard lock(mutex_);
          reported_.push_back(set);
          reported_changed_.notify_all();
        },
        timing_);
    if (!started) return fail(started.error());
    watcher_.emplace(std::move(*started));
    return {};
  }

  // Waits until `count` sets were reported; returns them all.
  std::vector<BoardSet> reported(std::size_t count) {
    std::unique_lock lock(mutex_);
    reported_changed_.wait_for(lock, 5s, [&] { return reported_.size() >= count; });
    return reported_;
  }
  // Waits until the running boards were listed `count` times.
  int running_lists(int count) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (running_lists_ >= count) return running_lists_;
      }
      std::this_thread::sleep_for(2ms);
    }
    std::lock_guard lock(mutex_);
    return running_lists_;
  }
  int update_mode_lists() {
    std::lock_guard lock(mutex_);
    return update_mode_lists_;
  }
  template <typename Change>
  void change(Change change) {
    {
      std::lock_guard lock(mutex_);
      change(*this);
    }
    changes_->notify();
  }

  static constexpr WatchTiming kFastTiming{50ms, 300ms, 20ms, 50ms};
  const WatchTiming timing_;
  std::shared_ptr<SignalledChanges> changes_ = std::make_shared<SignalledChanges>();
  std::vector<HidDeviceEntry> running_{running_at("1-1")};
  std::optional<std::string> running_error_;
  std::vector<UbootDeviceInfo> in_update_mode_;
  std::atomic<bool> may_open_{true};
  int running_lists_ = 0;
  int update_mode_lists_ = 0;
  std::optional<BoardWatcher> watcher_;

 private:
  std::mutex mutex_;
  std::condition_variable reported_changed_;
  std::vector<BoardSet> reported_;
};

TEST(BoardWatcher, ReportsTheFirstSetAtOnceAndThenEachDifferentSet) {
  Bench bench;
  auto first = bench.reported(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].running, std::vector{running_at("1-1")});
  EXPECT_TRUE(first[0].in_update_mode.empty());

  // The board restarts into update mode: two changes, two sets.
  bench.change([](Bench& b) { b.running_.clear(); });
  bench.reported(2);
  bench.change([](Bench& b) { b.in_update_mode_ = {updating_at("1-1")}; });
  auto sets = bench.reported(3);
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_TRUE(sets[1].running.empty());
  EXPECT_TRUE(sets[1].in_update_mode.empty());
  EXPECT_EQ(sets[2].in_update_mode, std::vector{updating_at("1-1")});

  // A list that fails is a set of its own, with the error.
  bench.change([](Bench& b) { b.running_error_ = "hidapi error: Input/output error"; });
  sets = bench.reported(4);
  ASSERT_EQ(sets.size(), 4u);
  EXPECT_EQ(sets[3].running_error, "hidapi error: Input/output error");
}

TEST(BoardWatcher, WithNothingAttachedStaysSilentUntilTheFirstBoardComes) {
  Bench bench;
  bench.reported(1);
  bench.watcher_.reset();
  bench.running_.clear();  // no watcher runs now
  const int listed = bench.running_lists(0);
  ASSERT_TRUE(bench.restart());
  EXPECT_GT(bench.running_lists(listed + 1), listed) << "it lists at the start";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bench.reported(0).size(), 1u) << "no set for no board";
  bench.change([](Bench& b) { b.running_ = {running_at("1-3")}; });
  auto sets = bench.reported(2);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[1].running, std::vector{running_at("1-3")});
}

TEST(BoardWatcher, ABurstOfNotificationsIsOneListingAndAnUnchangedSetIsNotReported) {
  Bench bench({.settle = 300ms, .settle_limit = 3s});
  bench.reported(1);
  ASSERT_EQ(bench.running_lists(1), 1);
  // A plug is several kernel events, a little apart; nothing differs afterwards.
  for (int i = 0; i < 5; ++i) {
    bench.changes_->notify();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(bench.running_lists(2), 2);
  std::this_thread::sleep_for(500ms);  // longer than the burst's quiet
  EXPECT_EQ(bench.running_lists(2), 2);
  EXPECT_EQ(bench.reported(1).size(), 1u);
}

TEST(BoardWatcher, LeavesBoardsInUpdateModeUnopenedWhileNotAllowedAndListsThemAfter) {
  Bench bench;
  bench.reported(1);
  bench.may_open_ = false;
  bench.change([](Bench& b) {
    b.running_.clear();
    b.in_update_mode_ = {updating_at("1-1")};
  });
  auto sets = bench.reported(2);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_TRUE(sets[1].running.empty());
  EXPECT_TRUE(sets[1].in_update_mode.empty()) << "the last list stands";
  EXPECT_EQ(bench.update_mode_lists(), 1);
  // Allowed again: listed without another notification.
  bench.may_open_ = true;
  sets = bench.reported(3);
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[2].in_update_mode, std::vector{updating_at("1-1")});
}

TEST(BoardWatcher, StopsAtOnceWhenDestroyedAndListsByTimeWithoutANotificationSource) {
  Bench bench;
  bench.reported(1);
  const auto before = std::chrono::steady_clock::now();
  bench.watcher_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "the idle wait was woken";

  // Without a source the watcher lists every fallback period.
  std::vector<BoardSet> sets;
  std::mutex mutex;
  auto polling = BoardWatcher::start(
      nullptr, bench.listing(),
      [&](const BoardSet& set) {
        std::lock_guard lock(mutex);
        sets.push_back(set);
      },
      Bench::kFastTiming);
  ASSERT_TRUE(polling) << polling.error();
  const int listed = bench.running_lists(0);
  bench.running_lists(listed + 3);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(sets.size(), 1u) << "the same set is reported once";
  }
}

}  // namespace
}  // namespace veltra
