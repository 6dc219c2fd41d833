#pragma once
// The async runtime that runs command bodies: a few worker threads that resume tasks, and a
// growing pool of blocking workers whose jobs can be awaited without holding a thread.
//
// Every spawned task and job gets a runtime task number. A blocking job that throws ends as
// `task N panicked with message "…"`, one that never ran before shutdown as
// `task N was cancelled`.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/executor.hpp"
#include "core/oneshot.hpp"
#include "core/task.hpp"

namespace veltra {

struct JoinError {
  enum class Kind { Panicked, Cancelled };
  std::uint64_t task_id = 0;
  Kind kind = Kind::Cancelled;
  std::string message;

  // "task 7 panicked with message \"boom\"" or "task 7 was cancelled".
  std::string describe() const;
};

template <typename R>
using JoinResult = std::expected<R, JoinError>;

template <typename R>
using JoinHandle = OneshotReceiver<JoinResult<R>>;

// The panic message of an exception in flight, as the runtime reports it.
std::string panic_message(std::exception_ptr error);

std::uint64_t next_task_id() noexcept;

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 64);
  // Cancels the jobs that have not started (their `cancel` runs here) and then waits for the
  // running ones, so that no worker outlives the pool. Running jobs must end on their own (each
  // is bounded by its own timeouts); a job they submit meanwhile is cancelled at once. When a job
  // itself drops the last owner of the pool, its own thread cannot be waited for: that one is
  // detached and ends when the job returns.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `run` on a blocking worker. If the pool shuts down before the job starts, `cancel`
  // runs instead (on the shutting-down thread).
  void submit(std::function<void()> run, std::function<void()> cancel);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class Runtime final {
 public:
  explicit Runtime(std::size_t workers = 2, std::size_t max_blocking_threads = 64);
  // Stops the workers (what is still posted afterwards is dropped), then shuts the blocking pool
  // down as ~BlockingPool describes: jobs not started are cancelled, running ones waited for.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `work` on a worker; dropped once the runtime is shutting down.
  void post(std::function<void()> work);

  // Starts the task on a worker; it runs detached until it finishes. An exception escaping a
  // detached task is reported on standard error and otherwise dropped.
  void spawn(Task<void> task);

  // Runs `job` on a blocking worker; the handle yields its value or a JoinError.
  template <typename F>
  auto spawn_blocking(F job) -> JoinHandle<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto [sender, receiver] = make_oneshot<JoinResult<R>>();
    auto shared_sender = std::make_shared<OneshotSender<JoinResult<R>>>(std::move(sender));
    const std::uint64_t id = next_task_id();
    blocking_.submit(
        [shared_sender, id, job = std::move(job)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              job();
              shared_sender->send(JoinResult<R>{});
            } else {
              shared_sender->send(JoinResult<R>(job()));
            }
          } catch (...) {
            shared_sender->send(std::unexpected(
                JoinError{id, JoinError::Kind::Panicked, panic_message(std::current_exception())}));
          }
        },
        [shared_sender, id] {
          shared_sender->send(std::unexpected(JoinError{id, JoinError::Kind::Cancelled, {}}));
        });
    return std::move(receiver);
  }

 private:
  class WorkQueue;

  // Shared with the workers and with every coroutine waiting on a one-shot: an answer that
  // arrives after the runtime has gone finds the queue closed instead of freed memory.
  std::shared_ptr<WorkQueue> queue_;
  std::vector<std::thread> workers_;
  BlockingPool blocking_;
};

}  // namespace veltra
