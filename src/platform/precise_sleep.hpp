#pragma once
// Short sleeps that overshoot by as little as the system allows: the flashing procedure pauses
// 0.5 ms after every block, and a sleep stretched to the system's usual slack (50 µs on Linux,
// a timer tick of up to 15.6 ms on Windows) would slow every update down.
#include <chrono>

namespace veltra::platform {

// Sleeps at least `duration`, waking as soon after it as the system can. Meant for sleeps of a
// few milliseconds at most; the calling thread's timer settings are the same afterwards.
void sleep_precisely(std::chrono::nanoseconds duration);

}  // namespace veltra::platform
