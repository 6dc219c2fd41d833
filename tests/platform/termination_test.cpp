// Termination requests (SIGINT, SIGTERM) turned into calls: held ones wait for the watcher,
// each one is one call, the latest callback gets them, and one that lands on a thread that does
// not hold them still arrives.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/termination.hpp"

namespace veltra::platform {
namespace {

using namespace std::chrono_literals;

using Counter = std::shared_ptr<std::atomic<int>>;

std::function<void()> counting(const Counter& counter) {
  return [counter] { ++*counter; };
}

// Waits up to 5 s for the counter to reach `expected`; returns what it holds then.
int settle(const Counter& counter, int expected) {
  for (int i = 0; i < 5000 && *counter < expected; ++i)
    std::this_thread::sleep_for(1ms);
  return *counter;
}

TEST(TerminationRequests, HeldOnesWaitForTheWatcherAndEachIsOneCall) {
  hold_termination_requests();
  ::kill(::getpid(), SIGTERM);
  ::kill(::getpid(), SIGINT);
  std::this_thread::sleep_for(50ms);  // still here: held, not acted on

  auto calls = std::make_shared<std::atomic<int>>(0);
  watch_termination_requests(counting(calls));
  EXPECT_EQ(settle(calls, 2), 2);
  ::kill(::getpid(), SIGINT);
  EXPECT_EQ(settle(calls, 3), 3);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(*calls, 3);
}

TEST(TerminationRequests, TheLatestCallbackGetsThem) {
  hold_termination_requests();
  auto first = std::make_shared<std::atomic<int>>(0);
  auto second = std::make_shared<std::atomic<int>>(0);
  watch_termination_requests(counting(first));
  watch_termination_requests(counting(second));
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(settle(second, 1), 1);
  EXPECT_EQ(*first, 0);
}

// A library's thread started before main does not hold the signals.
TEST(TerminationRequests, OneLandingOnAThreadThatDoesNotHoldThemStillArrives) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  watch_termination_requests(counting(calls));
  std::thread unheld([] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    pthread_kill(pthread_self(), SIGTERM);
    pthread_kill(pthread_self(), SIGINT);
  });
  unheld.join();
  EXPECT_EQ(settle(calls, 2), 2);
}

}  // namespace
}  // namespace veltra::platform
