#include "platform/termination.hpp"

#include <windows.h>

#include <memory>
#include <mutex>
#include <utility>

namespace veltra::platform {

namespace {

// Requests that come before a watcher are counted and handed over when it arrives.
struct Watch {
  std::mutex mutex;
  std::function<void()> call;
  int held = 0;
};

Watch& the_watch() {
  static Watch watch;
  return watch;
}

void deliver() {
  auto& watch = the_watch();
  std::function<void()> call;
  {
    std::lock_guard lock(watch.mutex);
    if (!watch.call) {
      ++watch.held;
      return;
    }
    call = watch.call;
  }
  call();
}

// The system runs this on a thread of its own for each console event.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      deliver();
      return TRUE;
    case CTRL_CLOSE_EVENT:
      // The system ends the process as soon as this returns (or after its grace of a few
      // seconds): waiting here gives the orderly end that time; its exit ends this thread.
      deliver();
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

void hold_termination_requests() {
  install_handler();
}

void watch_termination_requests(std::function<void()> on_request) {
  auto& watch = the_watch();
  int held = 0;
  {
    std::lock_guard lock(watch.mutex);
    watch.call = on_request;
    held = std::exchange(watch.held, 0);
  }
  install_handler();
  for (; held > 0; --held)
    on_request();
}

}  // namespace veltra::platform
