// Precise sleeps: never shorter than asked, and the thread's timer slack is as it was.
#include <gtest/gtest.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <chrono>

#include "platform/precise_sleep.hpp"

namespace veltra::platform {
namespace {

using namespace std::chrono_literals;

// Sleeps once for each duration and checks it lasted at least that long; `after` runs after each.
template <typename After>
void sleep_each_duration(After after) {
  for (std::chrono::nanoseconds duration : {0ns, 1ns, 100'000ns, 500'000ns, 2'000'000ns}) {
    const auto start = std::chrono::steady_clock::now();
    sleep_precisely(duration);
    EXPECT_GE(std::chrono::steady_clock::now() - start, duration);
    after();
  }
}

#ifdef __linux__
TEST(PreciseSleep, LastsAtLeastTheDurationAndLeavesTheTimerSlackAsItWas) {
  const int original = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  ASSERT_GT(original, 0);
  // A pool thread may carry a slack of its own; it must come back unchanged.
  for (unsigned long slack : {static_cast<unsigned long>(original), 200'000UL}) {
    ASSERT_EQ(prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0), 0);
    sleep_each_duration(
        [&] { EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), static_cast<int>(slack)); });
  }
  prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(original), 0, 0, 0);
}
#else
// Windows' sleep changes no setting of the thread (a timer of its own, closed after each sleep).
TEST(PreciseSleep, LastsAtLeastTheDuration) {
  sleep_each_duration([] {});
}
#endif

}  // namespace
}  // namespace veltra::platform
