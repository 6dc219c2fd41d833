// Precise sleeps: never shorter than asked, and the thread's timer slack is as it was.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <chrono>

#include "platform/precise_sleep.hpp"

namespace veltra::platform {
namespace {

using namespace std::chrono_literals;

TEST(PreciseSleep, LastsAtLeastTheDurationAndLeavesTheTimerSlackAsItWas) {
  const int original = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  ASSERT_GT(original, 0);
  // A pool thread may carry a slack of its own; it must come back unchanged.
  for (unsigned long slack : {static_cast<unsigned long>(original), 200'000UL}) {
    ASSERT_EQ(prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0), 0);
    for (std::chrono::nanoseconds duration : {0ns, 1ns, 100'000ns, 500'000ns, 2'000'000ns}) {
      const auto start = std::chrono::steady_clock::now();
      sleep_precisely(duration);
      EXPECT_GE(std::chrono::steady_clock::now() - start, duration);
      EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), static_cast<int>(slack));
    }
  }
  prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(original), 0, 0, 0);
}

}  // namespace
}  // namespace veltra::platform
