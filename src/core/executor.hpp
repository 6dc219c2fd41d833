#pragma once
#include <functional>
#include <memory>

namespace veltra {

// Something that runs posted closures, typically on its own worker threads.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(std::function<void()> work) = 0;
};

// The executor whose worker is running the calling thread, if any. Coroutines suspended on
// one-shot replies resume through it so that they never continue on a foreign thread. Shared:
// an answer may arrive from another thread after the executor's owner has gone, and the
// executor must still be there to turn it away.
std::shared_ptr<Executor> current_executor() noexcept;

class ScopedCurrentExecutor {
 public:
  explicit ScopedCurrentExecutor(std::shared_ptr<Executor> executor) noexcept;
  ~ScopedCurrentExecutor();
  ScopedCurrentExecutor(const ScopedCurrentExecutor&) = delete;
  ScopedCurrentExecutor& operator=(const ScopedCurrentExecutor&) = delete;

 private:
  std::shared_ptr<Executor> executor_;
  const std::shared_ptr<Executor>* previous_;
};

}  // namespace veltra
