#include "platform/termination.hpp"

#include <windows.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace veltra::platform {

namespace {

// Requests that come before a watcher are kept and handed over when it arrives.
struct Watch {
  std::mutex mutex;
  std::function<void(TerminationRequest)> call;
  std::vector<TerminationRequest> held;
};

Watch& the_watch() {
  static Watch watch;
  return watch;
}

void deliver(TerminationRequest request) {
  auto& watch = the_watch();
  std::function<void(TerminationRequest)> call;
  {
    std::lock_guard lock(watch.mutex);
    if (!watch.call) {
      watch.held.push_back(request);
      return;
    }
    call = watch.call;
  }
  call(request);
}

// The system runs this on a thread of its own for each console event.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      deliver(TerminationRequest::Interrupt);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process as soon as this returns (or after its grace of a few
      // seconds): waiting here gives the orderly end that time; its exit ends this thread.
      deliver(TerminationRequest::HangUp);
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

void install_handler() {
  static std::once_flag installed;
  std::call_once(installed, [] { SetConsoleCtrlHandler(on_console_event, TRUE); });
}

}  // namespace

// Writes to a closed pipe fail with an error on Windows; nothing ends the process.
void ignore_broken_pipes() {}

void hold_termination_requests() {
  install_handler();
}

void watch_termination_requests(std::function<void(TerminationRequest)> on_request) {
  auto& watch = the_watch();
  std::vector<TerminationRequest> held;
  {
    std::lock_guard lock(watch.mutex);
    watch.call = on_request;
    held = std::exchange(watch.held, {});
  }
  install_handler();
  if (!on_request) return;
  for (TerminationRequest request : held)
    on_request(request);
}

void watch_termination_requests(std::function<void()> on_request) {
  std::function<void(TerminationRequest)> call;
  if (on_request) call = [on_request = std::move(on_request)](TerminationRequest) { on_request(); };
  watch_termination_requests(std::move(call));
}

}  // namespace veltra::platform
