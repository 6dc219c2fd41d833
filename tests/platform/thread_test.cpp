// Detached worker threads: the name, the stack size and the detachment they were asked for, and
// a failed start that leaves nothing behind.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>

#include "platform/windows/win32.hpp"
#else
#include <pthread.h>
#endif

#include <chrono>
#include <future>
#include <memory>

#include "platform/thread.hpp"

namespace veltra::platform {
namespace {

using namespace std::chrono_literals;

struct SeenInThread {
  std::string name;
  std::size_t stack_size = 0;
  int detach_state = -1;
};

#ifdef _WIN32
// The thread's description and the stack range reserved for it.
SeenInThread look_at_this_thread() {
  SeenInThread seen;
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  PWSTR description = nullptr;
  if (get_description != nullptr && SUCCEEDED(get_description(GetCurrentThread(), &description))) {
    seen.name = windows::utf8(description);
    LocalFree(description);
  }
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  seen.stack_size = high - low;
  return seen;
}
#else
SeenInThread look_at_this_thread() {
  SeenInThread seen;
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  seen.name = name;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &seen.stack_size);
    pthread_attr_getdetachstate(&attributes, &seen.detach_state);
    pthread_attr_destroy(&attributes);
  }
  return seen;
}
#endif

TEST(DetachedThread, RunsWithTheNameAndStackItWasGiven) {
  struct Case {
    ThreadOptions options;
    std::string name;  // as the system keeps it
  };
  const Case cases[] = {
      {{"hid-actor", std::size_t{2} << 20}, "hid-actor"},
#ifdef _WIN32
      {{"a-much-longer-thread-name", std::size_t{16} << 20}, "a-much-longer-thread-name"},
#else
      // Linux keeps 15 bytes of a thread's name.
      {{"a-much-longer-thread-name", std::size_t{16} << 20}, "a-much-longer-t"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.name);
    std::promise<SeenInThread> seen;
    auto result = seen.get_future();
    ASSERT_TRUE(
        start_detached_thread(c.options, [&seen] { seen.set_value(look_at_this_thread()); }));
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    const SeenInThread in_thread = result.get();
    EXPECT_EQ(in_thread.name, c.name);
    // At least what was asked. No upper bound: the C library may hand out the cached stack of
    // a thread that ended, up to four times the size asked. The 16 MiB case is above the
    // default stack, so a size that was not applied still shows.
    EXPECT_GE(in_thread.stack_size, c.options.stack_size);
#ifndef _WIN32
    // Windows threads have no such state: one whose handle nobody holds is detached.
    EXPECT_EQ(in_thread.detach_state, PTHREAD_CREATE_DETACHED);
#endif
  }
}

TEST(DetachedThread, AFailedStartSaysWhyAndDropsTheBodyUnrun) {
  auto held = std::make_shared<int>(0);
  bool ran = false;
  // No system maps a stack of 64 TiB.
  auto started =
      start_detached_thread({"too-big", std::size_t{1} << 46}, [held, &ran] { ran = true; });
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("failed to start thread too-big: ")) << started.error();
  EXPECT_EQ(held.use_count(), 1) << "the body was not destroyed";
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace veltra::platform
