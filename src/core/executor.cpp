#include "core/executor.hpp"

namespace veltra {

namespace {
thread_local Executor* tls_executor = nullptr;
}

Executor* current_executor() noexcept {
  return tls_executor;
}

ScopedCurrentExecutor::ScopedCurrentExecutor(Executor* executor) noexcept
    : previous_(tls_executor) {
  tls_executor = executor;
}

ScopedCurrentExecutor::~ScopedCurrentExecutor() {
  tls_executor = previous_;
}

}  // namespace veltra
