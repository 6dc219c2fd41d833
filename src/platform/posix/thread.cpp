#include "platform/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace veltra::platform {

namespace {

constexpr std::size_t kMaxNameLength = 15;  // the kernel keeps 16 bytes with the terminator

struct ThreadStart {
  std::string name;
  std::move_only_function<void()> body;
};

void* thread_main(void* argument) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  pthread_setname_np(pthread_self(), start->name.substr(0, kMaxNameLength).c_str());
  start->body();
  return nullptr;
}

// pthread attributes for the life of one start.
class ThreadAttributes {
 public:
  ThreadAttributes() : valid_(pthread_attr_init(&attributes_) == 0) {}
  ~ThreadAttributes() {
    if (valid_) pthread_attr_destroy(&attributes_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  bool valid() const { return valid_; }
  pthread_attr_t* get() { return &attributes_; }

 private:
  pthread_attr_t attributes_{};
  bool valid_;
};

}  // namespace

Status start_detached_thread(const ThreadOptions& options, std::move_only_function<void()> body) {
  const std::string failure = "failed to start thread " + options.name + ": ";
  ThreadAttributes attributes;
  if (!attributes.valid()) return fail(failure + "no thread attributes");
  // A size the system does not take (below its minimum) leaves the default, which is larger.
  if (options.stack_size > 0) pthread_attr_setstacksize(attributes.get(), options.stack_size);
  pthread_attr_setdetachstate(attributes.get(), PTHREAD_CREATE_DETACHED);
  auto start = std::make_unique<ThreadStart>(ThreadStart{options.name, std::move(body)});
  pthread_t thread;
  const int error = pthread_create(&thread, attributes.get(), thread_main, start.get());
  if (error != 0) return fail(failure + std::strerror(error));
  (void)start.release();  // the thread owns it from here on
  return {};
}

}  // namespace veltra::platform
