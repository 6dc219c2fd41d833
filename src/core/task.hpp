/*
 * Implements lazy coroutines whose result goes straight to a single awaiter. Creating a Task only
 * builds the suspended frame; awaiting it records the awaiter in the promise and switches into the
 * body. When the body ends, the promise holds a value or an exception, and the final awaiter
 * switches back to the recorded awaiter, which collects either through `take()`. The Task object
 * owns the frame, so it must stay alive until the result has been read.
 */
#pragma once
// A lazy coroutine task. `co_await task` starts it and resumes the awaiter when it finishes;
// an exception thrown inside is rethrown to the awaiter.
#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace veltra {

template <typename T>
class Task;

namespace detail {

struct TaskPromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    // Suspending at the end keeps the frame, and with it `value` and `error`, alive until the
    // owning Task destroys it.
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> done) noexcept {
      // Returning the next handle instead of calling `resume()` keeps long chains of awaits from
      // growing the stack. Without a continuation, the no-op coroutine hands control back to
      // whoever resumed this one.
      auto next = done.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct TaskPromise : TaskPromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& result) {
    value.emplace(std::forward<U>(result));
  }
  // Moves the value out, so a task's result is meant to be taken once.
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <typename T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;

  explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Task& operator=(Task&& other) noexcept {
    // Self-assignment would otherwise destroy the very frame being kept.
    if (this != &other) {
      destroy();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { destroy(); }

  bool await_ready() const noexcept { return !handle_ || handle_.done(); }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    // Must be set before the handle is returned: the body starts at once and may finish without
    // suspending.
    handle_.promise().continuation = awaiter;
    return handle_;
  }
  T await_resume() { return handle_.promise().take(); }

 private:
  void destroy() noexcept {
    // Only a suspended coroutine may be destroyed; its locals are destroyed along with the frame.
    if (handle_) handle_.destroy();
    handle_ = nullptr;
  }

  std::coroutine_handle<promise_type> handle_;
};

namespace detail {
// Defined down here because building a Task needs the complete class.
template <typename T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace veltra
