#include "core/executor.hpp"

#include <utility>

namespace veltra {

namespace {
// A plain pointer to the innermost scope's executor: a thread-local with a destructor would have
// to be destroyed as the thread ends, which mingw-w64's winpthreads does not get through (the
// thread never finishes and joining it waits for ever).
thread_local const std::shared_ptr<Executor>* tls_executor = nullptr;
}  // namespace

std::shared_ptr<Executor> current_executor() noexcept {
  return tls_executor ? *tls_executor : nullptr;
}

ScopedCurrentExecutor::ScopedCurrentExecutor(std::shared_ptr<Executor> executor) noexcept
    : executor_(std::move(executor)), previous_(std::exchange(tls_executor, &executor_)) {}

ScopedCurrentExecutor::~ScopedCurrentExecutor() {
  tls_executor = previous_;
}

}  // namespace veltra
