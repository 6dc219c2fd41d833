#include "platform/precise_sleep.hpp"

#include <sys/prctl.h>

#include <thread>

namespace veltra::platform {

// The kernel may stretch a sleep by the thread's timer slack (50 µs by default). The sleep asks
// for 1 µs and puts the slack back after, since the thread may belong to a shared pool.
void sleep_precisely(std::chrono::nanoseconds duration) {
  const int previous = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  if (previous > 0 && prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0) == 0) {
    std::this_thread::sleep_for(duration);
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous), 0, 0, 0);
    return;
  }
  std::this_thread::sleep_for(duration);
}

}  // namespace veltra::platform
