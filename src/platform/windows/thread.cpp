#include "platform/thread.hpp"

#include <windows.h>

#include <memory>

#include "platform/windows/win32.hpp"

namespace veltra::platform {

namespace {

struct ThreadStart {
  std::string name;
  std::move_only_function<void()> body;
};

// SetThreadDescription exists from Windows 10 1607 on and is missing from older import
// libraries: it is looked up at run time, and a system without it keeps threads unnamed.
void name_this_thread(const std::string& name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  // Through void(*)(): GetProcAddress's type says nothing about the function it finds.
  auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set_description != nullptr) set_description(GetCurrentThread(), windows::wide(name).c_str());
}

DWORD WINAPI thread_main(LPVOID argument) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  name_this_thread(start->name);
  start->body();
  return 0;
}

}  // namespace

Status start_detached_thread(const ThreadOptions& options, std::move_only_function<void()> body) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{options.name, std::move(body)});
  // The size reserves the stack's address range; pages are committed as the stack grows.
  HANDLE thread = CreateThread(nullptr, options.stack_size, thread_main, start.get(),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    return fail("failed to start thread " + options.name + ": " +
                windows::system_error_text(GetLastError()));
  }
  (void)start.release();  // the thread owns it from here on
  CloseHandle(thread);    // detached: nobody waits for it
  return {};
}

}  // namespace veltra::platform
