// Termination requests (SIGINT, SIGTERM, SIGHUP) turned into calls: held ones wait for the
// watcher, each one is one call naming what it was, the latest callback gets them, and one that
// lands on a thread that does not hold them still arrives. Broken pipes end nothing.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

// The requests a watcher was called with.
struct Requests {
  std::mutex mutex;
  std::vector<TerminationRequest> seen;

  std::function<void(TerminationRequest)> recorder() {
    return [this](TerminationRequest request) {
      std::lock_guard lock(mutex);
      seen.push_back(request);
    };
  }
  // Waits up to 5 s for `count` requests; returns them sorted.
  std::vector<TerminationRequest> settle(std::size_t count) {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(mutex);
        if (seen.size() >= count) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard lock(mutex);
    auto sorted = seen;
    std::ranges::sort(sorted);
    return sorted;
  }
};

TEST(TerminationRequests, HeldOnesWaitForTheWatcherAndEachIsOneCallNamingItsKind) {
  hold_termination_requests();
  ::kill(::getpid(), SIGTERM);
  ::kill(::getpid(), SIGINT);
  ::kill(::getpid(), SIGHUP);
  std::this_thread::sleep_for(50ms);  // still here: held, not acted on

  static Requests requests;  // the watcher may call it for the rest of the process
  watch_termination_requests(requests.recorder());
  using enum TerminationRequest;
  EXPECT_EQ(requests.settle(3), (std::vector{Interrupt, Terminate, HangUp}));
  ::kill(::getpid(), SIGHUP);
  EXPECT_EQ(requests.settle(4), (std::vector{Interrupt, Terminate, HangUp, HangUp}));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(requests.settle(0).size(), 4u);  // no more than one call each
}

TEST(TerminationRequests, TheLatestCallbackGetsThemAlsoWithoutAskingTheirKind) {
  hold_termination_requests();
  auto first = std::make_shared<std::atomic<int>>(0);
  auto second = std::make_shared<std::atomic<int>>(0);
  watch_termination_requests(counting(first));
  watch_termination_requests(counting(second));
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(settle(second, 1), 1);
  ::kill(::getpid(), SIGHUP);
  EXPECT_EQ(settle(second, 2), 2);
  EXPECT_EQ(*first, 0);
}

// A library's thread started before main does not hold the signals.
TEST(TerminationRequests, OneLandingOnAThreadThatDoesNotHoldThemStillArrives) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  watch_termination_requests(counting(calls));
  std::thread unheld([] {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
      sigaddset(&set, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    pthread_kill(pthread_self(), SIGTERM);
    pthread_kill(pthread_self(), SIGINT);
    pthread_kill(pthread_self(), SIGHUP);
  });
  unheld.join();
  EXPECT_EQ(settle(calls, 3), 3);
}

// A reader that went away: the write fails and the program goes on (before, SIGPIPE ended it).
TEST(BrokenPipes, AWriteToAPipeWithoutReaderFailsWithEpipe) {
  ignore_broken_pipes();
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::close(pipe_ends[0]);
  errno = 0;
  EXPECT_EQ(::write(pipe_ends[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(::write(pipe_ends[1], "again", 5), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(pipe_ends[1]);
}

}  // namespace
}  // namespace veltra::platform
