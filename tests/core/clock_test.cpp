/*
 * Tests three clocks that share one interface for sleeping and conditional waits. ManualClock
 * stands still until the test advances it, so each test first calls settle() to know that the
 * other thread is waiting. SteppingClock moves its own time forward by each sleep or timed-out
 * wait, and machine_clock() takes real time.
 */
#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sys/prctl.h>
#endif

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
  // Advancing before the sleeper waits could put its deadline after 50ms, and the join below would
  // then hang.
  ASSERT_TRUE(clock.settle());
  clock.advance(49ms);
  ASSERT_TRUE(clock.settle());
  EXPECT_FALSE(done);
  clock.advance(1ms);
  sleeper.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(clock.now() - start, 50ms);
}

TEST(ManualClock, WaitReturnsAsSoonAsItsConditionHolds) {
  ManualClock clock;
  std::atomic<bool> ready = false;
  // -1 means still waiting, 1 that the condition held, 0 that the time ran out.
  std::atomic<int> outcome = -1;
  std::thread waiter([&] {
    outcome = clock.wait_for(100ms, [&](Clock::Duration) { return ready.load(); }) ? 1 : 0;
  });
  ASSERT_TRUE(clock.settle());
  EXPECT_EQ(outcome, -1);
  // The clock is not advanced here, so only the condition can end this wait.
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

TEST(SteppingClock, SleepsAndTimedOutWaitsMoveTheTimeAtOnce) {
  SteppingClock clock;
  const auto start = clock.now();
  clock.sleep_for(20s);
  clock.advance(500us);
  int checks = 0;
  EXPECT_FALSE(clock.wait_for(600ms, [&](Clock::Duration slice) {
    ++checks;
    // A zero slice tells the condition not to spend real time waiting by itself.
    EXPECT_EQ(slice, Clock::Duration::zero());
    return false;
  }));
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(clock.now() - start, 20s + 600ms + 500us);
  EXPECT_EQ(clock.elapsed(), 20s + 600ms + 500us);
}

TEST(SteppingClock, AWaitWhoseConditionHoldsTakesNoTime) {
  SteppingClock clock;
  EXPECT_TRUE(clock.wait_for(1s, [](Clock::Duration) { return true; }));
  EXPECT_EQ(clock.elapsed(), Clock::Duration::zero());
}

TEST(SteppingClock, SleepsOfManyThreadsAllCount) {
  SteppingClock clock;
  std::vector<std::thread> sleepers;
  for (int t = 0; t < 4; ++t) {
    sleepers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        clock.sleep_for(1ms);
    });
  }
  for (auto& sleeper : sleepers)
    sleeper.join();
  // 4 threads of 1000 sleeps of 1ms make 4s; a lost update would leave less.
  EXPECT_EQ(clock.elapsed(), 4s);
}

TEST(SystemClock, ShortAndLongSleepsLastAtLeastTheirDuration) {
  for (const Clock::Duration duration : {Clock::Duration(500us), Clock::Duration(10ms)}) {
    const auto start = machine_clock()->now();
    machine_clock()->sleep_for(duration);
    EXPECT_GE(machine_clock()->now() - start, duration);
  }
}

#ifdef __linux__
// Pool threads share their timer slack with whatever runs on them next.
TEST(SystemClock, AShortSleepLeavesTheThreadsTimerSlackAsItWas) {
  // The slack belongs to the calling thread, so both readings and the sleep have to happen on this
  // one.
  const int before = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  machine_clock()->sleep_for(500us);
  EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), before);
}
#endif

}  // namespace
}  // namespace veltra
