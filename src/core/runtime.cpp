#include "core/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <new>
#include <typeinfo>

#include "core/debug_string.hpp"
#include "core/log.hpp"

namespace veltra {

std::string JoinError::describe() const {
  std::string text = "task " + std::to_string(task_id);
  if (kind == Kind::Cancelled) return text + " was cancelled";
  return text + " panicked with message " + debug_quoted(message);
}

std::string panic_message(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text ? text : "";
  } catch (...) {
    return "Box<dyn Any>";
  }
}

std::uint64_t next_task_id() noexcept {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

// ---- blocking pool ----------------------------------------------------------------------

struct BlockingPool::State {
  struct Job {
    std::function<void()> run;
    std::function<void()> cancel;
  };
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Job> queue;
  // Every worker's thread is owned here so that shutdown can wait for it. A worker that leaves
  // after the keep-alive moves its own thread to `retired`; the next submit (or the shutdown)
  // joins it, since a thread cannot join itself.
  std::vector<std::thread> workers;
  std::vector<std::thread> retired;
  std::size_t idle = 0;
  std::size_t max_threads = 64;
  bool stopping = false;
};

namespace {

using Jobs = std::deque<BlockingPool::State::Job>;

// Idle blocking workers linger a while so that bursts reuse threads.
constexpr auto kIdleKeepAlive = std::chrono::seconds(10);

// Called with the lock held by a worker on its way out. At shutdown its thread has already been
// taken for joining, and then there is nothing to hand over.
void retire_locked(BlockingPool::State& state) {
  const auto self = std::this_thread::get_id();
  auto own = std::ranges::find_if(
      state.workers, [&](const std::thread& thread) { return thread.get_id() == self; });
  if (own == state.workers.end()) return;
  state.retired.push_back(std::move(*own));
  state.workers.erase(own);
}

void blocking_worker(std::shared_ptr<BlockingPool::State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    const bool woke = state->ready.wait_for(
        lock, kIdleKeepAlive, [&] { return state->stopping || !state->queue.empty(); });
    --state->idle;
    if (!woke || state->queue.empty()) break;
    auto job = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    job.run();
    job = {};
    lock.lock();
  }
  retire_locked(*state);
}

// Called with the lock held: the worker cannot look for its own thread before it is stored.
// False when the system gives no thread.
bool start_worker_locked(const std::shared_ptr<BlockingPool::State>& state) {
  try {
    state->workers.reserve(state->workers.size() + 1);
    state->workers.emplace_back(blocking_worker, state);
    return true;
  } catch (...) {
    return false;
  }
}

// Runs the cancel actions and drops the jobs before returning: a running job may be waiting for
// one of them (its answer, or the end of something its closure holds).
void cancel_all(Jobs jobs) {
  for (auto& job : jobs)
    if (job.cancel) job.cancel();
}

// Waits for the threads. The calling thread is among them only when a job dropped the last
// owner of its own pool; it cannot wait for itself, so it is let go and ends after that job.
void join_all(std::vector<std::thread> threads) {
  const auto self = std::this_thread::get_id();
  for (auto& thread : threads) {
    if (thread.get_id() == self) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
}

BlockingPool::~BlockingPool() {
  Jobs cancelled;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    cancelled.swap(state_->queue);
    threads.swap(state_->workers);
    std::ranges::move(state_->retired, std::back_inserter(threads));
    state_->retired.clear();
  }
  state_->ready.notify_all();
  cancel_all(std::move(cancelled));
  // Running jobs end on their own; library teardown after the runtime must not meet them.
  join_all(std::move(threads));
}

void BlockingPool::submit(std::function<void()> run, std::function<void()> cancel) {
  std::vector<std::thread> retired;
  Jobs stranded;
  bool accepted = false;
  {
    std::lock_guard lock(state_->mutex);
    retired.swap(state_->retired);
    if (!state_->stopping) {
      state_->queue.push_back({std::move(run), std::move(cancel)});
      accepted = true;
      const bool wanted =
          state_->idle < state_->queue.size() && state_->workers.size() < state_->max_threads;
      // No thread for the job: a busy worker takes it when it is done; with none left, nothing
      // ever would, so the queued jobs are cancelled rather than left waiting.
      if (wanted && !start_worker_locked(state_) && state_->workers.empty()) {
        stranded.swap(state_->queue);
      }
    }
  }
  join_all(std::move(retired));
  if (!accepted) {
    // The pool is shutting down: the job never runs.
    if (cancel) cancel();
    return;
  }
  state_->ready.notify_one();
  cancel_all(std::move(stranded));
}

// ---- runtime ----------------------------------------------------------------------------

namespace {

// Allocates the frame of a detached task. A task still waiting when the runtime stops stays
// parked with its frames until the process ends; the leak check tells those by this function's
// name (tests/sanitizers/lsan.supp), so it is kept out of line and does not end in a tail call.
[[gnu::noinline]] void* allocate_detached_frame(std::size_t size) {
  void* frame = ::operator new(size, std::nothrow);
  if (!frame) throw std::bad_alloc();
  return frame;
}

// The frame that owns a spawned task: it awaits the task and destroys itself at the end.
struct Detached {
  struct promise_type {
    static void* operator new(std::size_t size) { return allocate_detached_frame(size); }
    static void operator delete(void* frame) noexcept { ::operator delete(frame); }

    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {
      log_line("[RUNTIME] task failed: " + panic_message(std::current_exception()));
    }
  };
};

Detached run_detached(Task<void> task) {
  co_await task;
}

}  // namespace

class Runtime::WorkQueue final : public Executor {
 public:
  void post(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      queue_.push_back(std::move(work));
    }
    ready_.notify_one();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
  }

  // A worker's life: run what is posted until stopped and drained.
  void serve(const std::shared_ptr<WorkQueue>& self) {
    ScopedCurrentExecutor current(self);
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
};

Runtime::Runtime(std::size_t workers, std::size_t max_blocking_threads)
    : queue_(std::make_shared<WorkQueue>()), blocking_(max_blocking_threads) {
  if (workers == 0) workers = 1;
  for (std::size_t i = 0; i < workers; ++i)
    workers_.emplace_back([queue = queue_] { queue->serve(queue); });
}

Runtime::~Runtime() {
  queue_->stop();
  for (auto& worker : workers_)
    worker.join();
}

void Runtime::post(std::function<void()> work) {
  queue_->post(std::move(work));
}

void Runtime::spawn(Task<void> task) {
  // The task starts on a worker so that the caller (the IPC dispatch) never runs its body.
  auto shared = std::make_shared<Task<void>>(std::move(task));
  post([shared] { run_detached(std::move(*shared)); });
}

}  // namespace veltra
