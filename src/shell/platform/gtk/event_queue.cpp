/*
 * Serialises an event to JSON text as it arrives and joins whatever has piled up into a single
 * script call, while a busy flag shared by both steps decides which push must schedule a delivery.
 */
#include "shell/platform/gtk/event_queue.hpp"

namespace veltra::gtk {

namespace {

// Invalid UTF-8 from a board is replaced, never thrown.
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

bool EventQueue::push(std::string_view event, const Json& payload) {
  std::string item = "[" + json_text(Json(std::string(event))) + "," + json_text(payload) + "]";
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(item));
  if (busy_) return false;
  busy_ = true;
  return true;
}

std::string EventQueue::take_delivery() {
  std::vector<std::string> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(items_);
    // An empty take clears the flag, so the next push returns true; a non-empty one leaves it set
    // until a later take finds nothing.
    busy_ = !batch.empty();
  }
  return batch.empty() ? std::string() : delivery_script(batch);
}

std::string delivery_script(const std::vector<std::string>& items) {
  std::size_t size = 64;
  for (const auto& item : items)
    size += item.size() + 1;
  std::string script;
  script.reserve(size);
  script = "window.__veltra&&window.__veltra.__deliver([";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) script.push_back(',');
    script += items[i];
  }
  script += "]);";
  return script;
}

}  // namespace veltra::gtk
