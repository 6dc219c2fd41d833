#include "platform/termination.hpp"

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <mutex>
#include <thread>

namespace veltra::platform {

namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kTerminationSignals)
    sigaddset(&set, signal_number);
  return set;
}

TerminationRequest request_of(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return TerminationRequest::Interrupt;
    case SIGHUP:
      return TerminationRequest::HangUp;
    default:
      return TerminationRequest::Terminate;
  }
}

// Shared with the watcher thread, which outlives every static (it is never joined).
struct Callback {
  std::mutex mutex;
  std::function<void(TerminationRequest)> call;
};

std::shared_ptr<Callback> the_callback() {
  static const auto callback = std::make_shared<Callback>();
  return callback;
}

pthread_t watcher_thread;  // set once, before the forwarding handler is installed

// A thread that a library started before main (the web engine's, linked into the same
// executable), or any thread of a program that does not hold the signals, gets them here; they
// are handed to the watcher.
void forward_to_watcher(int signal_number) {
  pthread_kill(watcher_thread, signal_number);
}

void watch(const std::shared_ptr<Callback>& callback) {
  const sigset_t set = termination_signals();
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) continue;
    std::function<void(TerminationRequest)> call;
    {
      std::lock_guard lock(callback->mutex);
      call = callback->call;
    }
    if (call) call(request_of(signal_number));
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
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kTerminationSignals)
    sigaction(signal_number, &action, nullptr);
}

// SIGPIPE comes from the failing write itself, on the writing thread: returning from it leaves
// the write failing with EPIPE. A handler rather than SIG_IGN because an ignored signal stays
// ignored across exec, in every program this one starts; a handler is reset to the default.
void on_broken_pipe(int) {}

}  // namespace

void ignore_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = on_broken_pipe;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

void hold_termination_requests() {
  ignore_broken_pipes();
  const sigset_t set = termination_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watch_termination_requests(std::function<void(TerminationRequest)> on_request) {
  const auto callback = the_callback();
  {
    std::lock_guard lock(callback->mutex);
    callback->call = std::move(on_request);
  }
  static std::once_flag started;
  std::call_once(started, start_watcher);
}

void watch_termination_requests(std::function<void()> on_request) {
  std::function<void(TerminationRequest)> call;
  if (on_request) call = [on_request = std::move(on_request)](TerminationRequest) { on_request(); };
  watch_termination_requests(std::move(call));
}

}  // namespace veltra::platform
