#pragma once
// One-shot reply channels: exactly one value travels from one sender to one receiver.
//
// Dropping the sender without an answer closes the channel; the receiver then sees
// "channel closed". The receiver can block (recv) or be awaited inside a Task, in which case
// the waiting coroutine holds no thread and resumes on the executor it was suspended from.
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/result.hpp"
#include "core/executor.hpp"

namespace veltra {

inline constexpr const char* kChannelClosedText = "channel closed";

namespace detail {
template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::coroutine_handle<> waiter;
  std::shared_ptr<Executor> waiter_executor;

  // Called with the lock held; hands the waiting coroutine (if any) back for resumption.
  std::pair<std::coroutine_handle<>, std::shared_ptr<Executor>> take_waiter() {
    return {std::exchange(waiter, nullptr), std::exchange(waiter_executor, nullptr)};
  }
};

inline void resume_on(std::coroutine_handle<> handle, const std::shared_ptr<Executor>& executor) {
  if (!handle) return;
  if (executor) {
    executor->post([handle] { handle.resume(); });
  } else {
    handle.resume();
  }
}
}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { close(); }

  // Delivers the answer; false when the receiver has already gone away (the answer is dropped).
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    if (state->receiver_gone) return false;
    state->value.emplace(std::move(value));
    state->sender_gone = true;
    auto [handle, executor] = state->take_waiter();
    lock.unlock();
    state->ready.notify_all();
    detail::resume_on(handle, executor);
    return true;
  }

  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone;
  }

 private:
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->sender_gone = true;
    auto [handle, executor] = state->take_waiter();
    lock.unlock();
    state->ready.notify_all();
    detail::resume_on(handle, executor);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  // Blocks until the answer arrives or the sender is dropped.
  Result<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->sender_gone; });
    return take_locked();
  }

  // nullopt on timeout; otherwise the answer or "channel closed".
  std::optional<Result<T>> recv_timeout(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->ready.wait_for(lock, timeout, [&] { return state_->sender_gone; })) {
      return std::nullopt;
    }
    return take_locked();
  }

  // Awaitable: `Result<T> answer = co_await std::move(receiver);`
  bool await_ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_gone;
  }
  bool await_suspend(std::coroutine_handle<> handle) {
    std::lock_guard lock(state_->mutex);
    if (state_->sender_gone) return false;
    state_->waiter = handle;
    state_->waiter_executor = current_executor();
    return true;
  }
  Result<T> await_resume() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

 private:
  Result<T> take_locked() {
    if (!state_->value) return fail(kChannelClosedText);
    T value = std::move(*state_->value);
    state_->value.reset();
    return value;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace veltra
