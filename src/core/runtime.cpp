#include "core/runtime.hpp"

#include <chrono>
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
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads = 64;
  bool stopping = false;
};

namespace {

// Idle blocking workers linger a while so that bursts reuse threads.
constexpr auto kIdleKeepAlive = std::chrono::seconds(10);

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
  --state->threads;
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
}

BlockingPool::~BlockingPool() {
  std::deque<State::Job> cancelled;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    cancelled.swap(state_->queue);
  }
  state_->ready.notify_all();
  for (auto& job : cancelled)
    job.cancel();
  // Running jobs finish on their own threads, which keep the shared state alive.
}

void BlockingPool::submit(std::function<void()> run, std::function<void()> cancel) {
  bool spawn = false;
  {
    std::unique_lock lock(state_->mutex);
    if (state_->stopping) {
      // The pool is shutting down: the job never runs.
      lock.unlock();
      if (cancel) cancel();
      return;
    }
    state_->queue.push_back({std::move(run), std::move(cancel)});
    if (state_->idle < state_->queue.size() && state_->threads < state_->max_threads) {
      ++state_->threads;
      spawn = true;
    }
  }
  if (spawn) {
    try {
      std::thread(blocking_worker, state_).detach();
    } catch (...) {
      // No thread for the job: a busy worker takes it when it is done; with none left, nothing
      // ever would, so the queued jobs are cancelled rather than left waiting.
      std::deque<State::Job> stranded;
      {
        std::lock_guard lock(state_->mutex);
        if (--state_->threads == 0) stranded.swap(state_->queue);
      }
      for (auto& job : stranded)
        if (job.cancel) job.cancel();
    }
  }
  state_->ready.notify_one();
}

// ---- runtime ----------------------------------------------------------------------------

namespace {

// The frame that owns a spawned task: it awaits the task and destroys itself at the end.
struct Detached {
  struct promise_type {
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
