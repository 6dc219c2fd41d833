#include "platform/precise_sleep.hpp"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <thread>

// Windows 10 1803 and later; older headers do not name it.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace veltra::platform {

namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Timer = std::unique_ptr<void, HandleCloser>;

}  // namespace

// Sleep (and so std::this_thread::sleep_for) waits for a tick of the system timer, 15.6 ms
// unless some program raised its rate. A high-resolution waitable timer wakes within a fraction
// of a millisecond and changes nothing for the rest of the system; where the system has none,
// the ordinary sleep serves.
void sleep_precisely(std::chrono::nanoseconds duration) {
  Timer timer(CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                     TIMER_ALL_ACCESS));
  LARGE_INTEGER due;
  // Negative: relative to now, in units of 100 ns, rounded up.
  due.QuadPart = -std::max<LONGLONG>(1, (duration.count() + 99) / 100);
  if (timer && SetWaitableTimer(timer.get(), &due, 0, nullptr, nullptr, FALSE)) {
    WaitForSingleObject(timer.get(), INFINITE);
    return;
  }
  std::this_thread::sleep_for(duration);
}

}  // namespace veltra::platform
