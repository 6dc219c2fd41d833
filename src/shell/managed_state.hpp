#pragma once
// Values the shell keeps for the application's lifetime, one per type.
#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>
#include <vector>

namespace veltra {

class ManagedState {
 public:
  ManagedState() = default;
  ManagedState(const ManagedState&) = delete;
  ManagedState& operator=(const ManagedState&) = delete;
  ~ManagedState() { clear(); }

  // Registers `value` under its type. If a value of that type is already registered, the new
  // one is discarded (destroyed) and false is returned.
  template <typename T>
  bool manage(T value) {
    auto holder = std::make_shared<T>(std::move(value));
    {
      std::lock_guard lock(mutex_);
      for (const auto& entry : entries_) {
        if (entry.type == std::type_index(typeid(T))) return false;  // holder dies here
      }
      entries_.push_back({std::type_index(typeid(T)), std::move(holder)});
    }
    return true;
  }

  // The registered value of type T, or nullptr. Shared so that a command keeps it alive while
  // it runs even if the state is cleared at shutdown.
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.type == std::type_index(typeid(T))) return std::static_pointer_cast<T>(entry.value);
    }
    return nullptr;
  }

  // Drops every value, the latest registered first, as when the application ends. Each value
  // leaves the registry only when its turn comes, so that while one is being destroyed (a
  // thread it owns finishing its work) the values registered before it can still be found.
  void clear() {
    for (;;) {
      std::shared_ptr<void> last;
      {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) return;
        last = std::move(entries_.back().value);
        entries_.pop_back();
      }
      last.reset();  // outside the lock: the destructor may look the others up
    }
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace veltra
