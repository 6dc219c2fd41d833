#include "platform/termination.hpp"

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <mutex>
#include <thread>

namespace veltra::platform {

namespace {

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Shared with the watcher thread, which outlives every static (it is never joined).
struct Callback {
  std::mutex mutex;
  std::function<void()> call;
};

std::shared_ptr<Callback> the_callback() {
  static const auto callback = std::make_shared<Callback>();
  return callback;
}

pthread_t watcher_thread;  // set once, before the forwarding handler is installed

// A thread that a library started before main (the web engine's, linked into the same
// executable) does not hold the signals; one that lands there is handed to the watcher.
void forward_to_watcher(int signal_number) {
  pthread_kill(watcher_thread, signal_number);
}

void watch(const std::shared_ptr<Callback>& callback) {
  const sigset_t set = termination_signals();
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) continue;
    std::function<void()> call;
    {
      std::lock_guard lock(callback->mutex);
      call = callback->call;
    }
    if (call) call();
  }
}

void start_watcher() {
  // sigwait takes only signals its thread holds: the watcher starts holding them, whatever its
  // starter does.
  const sigset_t set = termination_signals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  std::thread watcher([callback = the_callback()] { watch(callback); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  watcher_thread = watcher.native_handle();
  watcher.detach();

  struct sigaction action {};
  action.sa_handler = forward_to_watcher;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

void hold_termination_requests() {
  const sigset_t set = termination_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watch_termination_requests(std::function<void()> on_request) {
  const auto callback = the_callback();
  {
    std::lock_guard lock(callback->mutex);
    callback->call = std::move(on_request);
  }
  static std::once_flag started;
  std::call_once(started, start_watcher);
}

}  // namespace veltra::platform
