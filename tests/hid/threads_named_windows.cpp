// The number of this process's threads with a given name, on Windows: the descriptions
// SetThreadDescription gave them (the Linux version reads /proc/self/task in actor_test.cpp).
// Apart from the tests, as <windows.h>'s macros (interface, …) clash with their code.
#include <windows.h>
// After <windows.h>, which it needs.
#include <tlhelp32.h>

#include <memory>
#include <string>

#include "platform/windows/win32.hpp"

namespace veltra {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

}  // namespace

int threads_named(const std::string& name) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr) return -1;  // a system that names no threads
  const Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return -1;
  const std::wstring wanted = platform::windows::wide(name);
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more;
       more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    const Handle thread(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID));
    PWSTR description = nullptr;
    if (!thread || FAILED(get_description(thread.get(), &description))) continue;
    if (description != nullptr && wanted == description) ++count;
    LocalFree(description);
  }
  return count;
}

}  // namespace veltra
