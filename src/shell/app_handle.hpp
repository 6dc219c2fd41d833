#pragma once
// The application handle: what native code holds to emit events to every window.
#include <memory>
#include <string_view>

#include "core/json.hpp"

namespace veltra {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers one event to every window (or to the headless host's output). May be called from
  // any thread; must not block on the receiver.
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

class AppHandle {
 public:
  AppHandle() = default;  // a handle without a window: emits nothing
  explicit AppHandle(std::shared_ptr<EventSink> sink) : sink_(std::move(sink)) {}

  // A failure to emit is ignored: events are best-effort notifications.
  void emit(std::string_view event, const Json& payload) const noexcept {
    if (!sink_) return;
    try {
      sink_->emit(event, payload);
    } catch (...) {
    }
  }

 private:
  std::shared_ptr<EventSink> sink_;
};

}  // namespace veltra
