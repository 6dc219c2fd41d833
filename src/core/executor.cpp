/*
 * Keeps one current executor per thread, which nested scopes replace and put back in reverse
 * order.
 */
#include "core/executor.hpp"

#include <utility>

namespace veltra {

namespace {
thread_local std::shared_ptr<Executor> tls_executor;
}

std::shared_ptr<Executor> current_executor() noexcept {
  return tls_executor;
}

ScopedCurrentExecutor::ScopedCurrentExecutor(std::shared_ptr<Executor> executor) noexcept
    : previous_(std::exchange(tls_executor, std::move(executor))) {}

ScopedCurrentExecutor::~ScopedCurrentExecutor() {
  // A thread that had none gets null back.
  tls_executor = std::move(previous_);
}

}  // namespace veltra
