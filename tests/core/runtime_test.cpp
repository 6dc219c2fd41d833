#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

namespace veltra {
namespace {

using namespace std::chrono_literals;

template <typename R>
JoinResult<R> join(JoinHandle<R>& handle) {
  auto got = handle.recv_timeout(10s);
  EXPECT_TRUE(got.has_value()) << "job did not finish";
  EXPECT_TRUE(got->has_value()) << "join channel closed";
  return std::move(**got);
}

TEST(Runtime, BlockingJobReturnsItsValue) {
  Runtime runtime;
  auto handle = runtime.spawn_blocking([] { return std::string("done"); });
  auto result = join(handle);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "done");
}

TEST(Runtime, PanicDescriptionNamesTaskAndEscapedMessage) {
  struct Case {
    std::string thrown;
    std::string described;
  };
  const Case cases[] = {
      {"boom", R"(panicked with message "boom")"},
      {R"(say "hi")", R"(panicked with message "say \"hi\"")"},
      {"back\\slash", R"(panicked with message "back\\slash")"},
      {"line\nbreak\ttab\r", R"(panicked with message "line\nbreak\ttab\r")"},
      {std::string("nul\0bell\x07", 9), R"(panicked with message "nul\0bell\u{7}")"},
      {"caf\xc3\xa9", "panicked with message \"caf\xc3\xa9\""},
  };
  Runtime runtime;
  for (const auto& c : cases) {
    // A thrown text keeps embedded NULs, which an exception's what() would cut off.
    auto handle = runtime.spawn_blocking([&c]() -> int { throw c.thrown; });
    auto result = join(handle);
    ASSERT_FALSE(result);
    const std::string text = result.error().describe();
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(task [0-9]+ .*)"))) << text;
    EXPECT_EQ(text.substr(text.find(' ', 5) + 1), c.described);
  }
}

TEST(Runtime, ExceptionMessageIsThePanicMessage) {
  Runtime runtime;
  auto handle = runtime.spawn_blocking([]() -> int { throw std::runtime_error("disk \"A\""); });
  EXPECT_TRUE(join(handle).error().describe().ends_with(R"( panicked with message "disk \"A\"")"));
}

TEST(Runtime, TaskNumbersAreDistinct) {
  Runtime runtime;
  auto a = runtime.spawn_blocking([]() -> int { throw std::runtime_error("a"); });
  auto b = runtime.spawn_blocking([]() -> int { throw std::runtime_error("b"); });
  EXPECT_NE(join(a).error().task_id, join(b).error().task_id);
}

// A runtime with one blocking thread, busy with a job that waits for the answer of a second job
// queued behind it. Only the shutdown answers that one; the running job then ends with that
// answer. The jobs touch only what they own: they may run on after the test has returned.
struct ShutdownScene {
  ShutdownScene() {
    // A promise, not a std::latch: with mingw-w64's GCC 12, whose std::atomic waits have no
    // futex beneath them, a latch's wait now and then missed its count-down for good.
    auto started = std::make_shared<std::promise<void>>();
    auto started_now = started->get_future();
    std::promise<JoinHandle<int>> give_queued;
    auto queued = std::make_shared<std::future<JoinHandle<int>>>(give_queued.get_future());
    running.emplace(runtime->spawn_blocking([started, queued]() -> JoinResult<int> {
      started->set_value();
      auto answer = queued->get().recv();
      if (!answer) throw std::runtime_error(answer.error());
      // Not needed for the answer: it keeps the job running a little longer, so that a shutdown
      // that does not wait for running jobs is caught returning before this one has ended.
      std::this_thread::sleep_for(20ms);
      return std::move(*answer);
    }));
    started_now.wait();  // running, not queued: the second job is the only one left to cancel
    give_queued.set_value(runtime->spawn_blocking([] { return 2; }));
  }

  void shut_down() { runtime.reset(); }

  std::optional<Runtime> runtime{std::in_place, 1, 1};
  std::optional<JoinHandle<JoinResult<int>>> running;
};

TEST(Runtime, JobsNotStartedAtShutdownAreCancelled) {
  ShutdownScene scene;
  scene.shut_down();
  auto queued = join(*scene.running);
  ASSERT_TRUE(queued) << queued.error().describe();
  ASSERT_FALSE(*queued);
  EXPECT_EQ(queued->error().kind, JoinError::Kind::Cancelled);
  EXPECT_TRUE(
      std::regex_match(queued->error().describe(), std::regex("task [0-9]+ was cancelled")));
}

TEST(Runtime, JobsRunningAtShutdownEndBeforeTheRuntimeIsGone) {
  // Library teardown after the runtime (at the end of main) must not meet a live job.
  ShutdownScene scene;
  scene.shut_down();
  auto answered = scene.running->recv_timeout(0s);
  ASSERT_TRUE(answered.has_value()) << "the running job outlived the runtime";
  ASSERT_TRUE(answered->has_value()) << answered->error();
  EXPECT_TRUE(**answered) << (**answered).error().describe();
}

// Waits on `answer` like a command awaiting the HID actor or a blocking job.
template <typename T>
Task<void> await_answer(OneshotReceiver<T> answer, std::atomic<bool>& suspended,
                        std::atomic<bool>& resumed) {
  suspended = true;
  (void)co_await std::move(answer);
  resumed = true;
}

TEST(Runtime, AJobAnsweringATaskDuringShutdownIsTurnedAway) {
  // The shutdown waits for the job while the job answers the runtime it waits in: the answer
  // must neither block nor resume the task on a runtime that has stopped.
  ShutdownScene scene;
  std::atomic<bool> suspended{false};
  std::atomic<bool> resumed{false};
  scene.runtime->spawn(await_answer(std::move(*scene.running), suspended, resumed));
  while (!suspended)
    std::this_thread::yield();
  scene.shut_down();
  EXPECT_FALSE(resumed);
}

TEST(Runtime, AJobMayDropTheLastOwnerOfItsRuntime) {
  // The shutdown then runs on that job's own thread, which it cannot wait for.
  auto runtime = std::make_shared<Runtime>(1, 1);
  std::promise<void> let_go;
  auto handle = runtime->spawn_blocking(
      [owner = runtime, test_let_go = let_go.get_future().share()]() mutable {
        test_let_go.wait();
        owner.reset();
        return 7;
      });
  runtime.reset();
  let_go.set_value();
  auto result = join(handle);
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ(*result, 7);
}

Task<int> add_after_job(Runtime& runtime, int base) {
  auto job = runtime.spawn_blocking([base] { return base + 1; });
  auto joined = co_await std::move(job);
  co_return joined.has_value() && joined->has_value() ? **joined : -1;
}

Task<void> collect(Runtime& runtime, OneshotSender<int> out) {
  out.send(co_await add_after_job(runtime, 41));
}

TEST(Runtime, TasksAwaitBlockingJobs) {
  Runtime runtime;
  auto [tx, rx] = make_oneshot<int>();
  runtime.spawn(collect(runtime, std::move(tx)));
  auto got = rx.recv_timeout(10s);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, 42);
}

TEST(Runtime, TwoLongJobsRunAtTheSameTime) {
  Runtime runtime(1);
  std::atomic<int> running{0};
  std::atomic<bool> both_seen{false};
  auto job = [&] {
    ++running;
    for (int i = 0; i < 2000 && !both_seen; ++i) {
      if (running == 2) both_seen = true;
      std::this_thread::sleep_for(1ms);
    }
    return both_seen.load();
  };
  auto a = runtime.spawn_blocking(job);
  auto b = runtime.spawn_blocking(job);
  EXPECT_TRUE(*join(a));
  EXPECT_TRUE(*join(b));
}

TEST(Runtime, AnAnswerArrivingAfterTheRuntimeIsGoneIsTurnedAway) {
  // A flash job or the HID actor can outlive the runtime at shutdown and answer afterwards.
  auto [answer, awaited] = make_oneshot<int>();
  std::atomic<bool> suspended{false};
  std::atomic<bool> resumed{false};
  {
    Runtime runtime(1);
    runtime.spawn(await_answer(std::move(awaited), suspended, resumed));
    while (!suspended)
      std::this_thread::yield();
  }
  EXPECT_TRUE(answer.send(7));
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace veltra
