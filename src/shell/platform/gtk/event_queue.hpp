#pragma once
// Events on their way to the page. Any thread adds; the main thread delivers everything queued
// as one batch, with at most one delivery in flight: events emitted while a delivery runs go in
// the next one, in order, so a board streaming text cannot flood the web process.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace veltra::gtk {

class EventQueue {
 public:
  // Queues one event. True when the caller must schedule a delivery: the queue was idle.
  bool push(std::string_view event, const Json& payload);
  // Everything queued, in order, as the script that hands it to the page; empty (and the queue
  // idle again) when nothing is queued. Call when a delivery is due and after each one ends.
  std::string take_delivery();

 private:
  std::mutex mutex_;
  std::vector<std::string> items_;  // each `["name",payload]`
  bool busy_ = false;               // a delivery is scheduled or in flight
};

// The script that gives a batch of `["name",payload]` items to the page's listeners.
std::string delivery_script(const std::vector<std::string>& items);

}  // namespace veltra::gtk
