/*
 * Drives waits on a hand-moved ManualClock from a second thread: settle() confirms that the thread
 * is waiting before the test moves time or changes the condition, and join() then shows that the
 * wait ended.
 */
#include "hid/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace veltra {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, WaitsEndOnlyWhenAdvancedPastTheirDeadline) {
  ManualClock clock;
  const auto start = clock.now();
  std::atomic<bool> done = false;
  std::thread sleeper([&] {
    clock.sleep_for(50ms);
    done = true;
  });
  ASSERT_TRUE(clock.settle());
  clock.advance(49ms);
  ASSERT_TRUE(clock.settle());
  EXPECT_FALSE(done);
  // 49 ms left the sleeper waiting; this last millisecond reaches the 50 ms deadline exactly, and
  // that is enough.
  clock.advance(1ms);
  sleeper.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(clock.now() - start, 50ms);
}

TEST(ManualClock, WaitReturnsAsSoonAsItsConditionHolds) {
  ManualClock clock;
  std::atomic<bool> ready = false;
  std::atomic<int> outcome = -1;
  std::thread waiter([&] {
    outcome = clock.wait_for(100ms, [&](Clock::Duration) { return ready.load(); }) ? 1 : 0;
  });
  ASSERT_TRUE(clock.settle());
  EXPECT_EQ(outcome, -1);
  // Time stands still here, so the changed condition alone must end the wait.
  ready = true;
  waiter.join();
  EXPECT_EQ(outcome, 1);

  std::thread timed_out(
      [&] { outcome = clock.wait_for(100ms, [](Clock::Duration) { return false; }) ? 1 : 0; });
  ASSERT_TRUE(clock.settle());
  clock.advance(100ms);
  timed_out.join();
  EXPECT_EQ(outcome, 0);
}

TEST(ManualClock, SettleFailsWhenNobodyWaits) {
  ManualClock clock;
  EXPECT_FALSE(clock.settle(20ms));
}

}  // namespace
}  // namespace veltra
