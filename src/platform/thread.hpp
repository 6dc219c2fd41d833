#pragma once
// Long-lived worker threads with what std::thread cannot set: the size of their stack and a
// name that debuggers and the system's process tools show.
#include <cstddef>
#include <functional>
#include <string>

#include "base/result.hpp"

namespace veltra::platform {

struct ThreadOptions {
  std::string name;            // at most 15 characters are kept (the Linux limit)
  std::size_t stack_size = 0;  // bytes; 0 keeps the system's default
};

// Runs `body` on a new detached thread, which sets its own name before anything else. `body`
// must not throw: nothing above it catches. On failure the thread does not exist, `body` has
// been destroyed in the calling thread, and the error says why.
Status start_detached_thread(const ThreadOptions& options, std::move_only_function<void()> body);

}  // namespace veltra::platform
