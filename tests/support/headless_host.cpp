// The headless host's JSON-line helpers, over the child process of either system.
#include <chrono>

#include "support/child_process.hpp"

namespace veltra::testing {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// The lambda puts --headless in front of the caller's arguments, so {"--x"} reaches the child as
// {"--headless", "--x"}. An empty program name selects VELTRA_APP_BINARY.
HeadlessHost::HeadlessHost(std::vector<std::string> args, const std::vector<std::string>& extra_env,
                           const std::string& program)
    : child_(
          program.empty() ? VELTRA_APP_BINARY : program,
          [&] {
            args.insert(args.begin(), "--headless");
            return args;
          }(),
          extra_env) {}

// The order of the tests matters: value() throws on anything but an object, and get<std::string>()
// needs the is_string() test before it. A boards-changed line must carry an object as its payload.
bool is_wine_hid_report(const Json& line) {
  return running_under_wine() && line.is_object() && line.value("event", "") == "boards-changed" &&
         line["payload"].value("running_error", Json()).is_string() &&
         line["payload"]["running_error"].get<std::string>().ends_with(
             "Failed to get size of HID device interface list");
}

// A timeout and a line that is not JSON both come back as a discarded value, so callers cannot
// tell them apart.
Json HeadlessHost::next(std::chrono::milliseconds timeout) {
  auto line = child_.read_line(timeout);
  if (!line) return Json(Json::value_t::discarded);
  return Json::parse(*line, nullptr, false);
}

// Events that arrive before the answer are kept in events_ for wait_event(); a line with another
// id, such as a late answer to an earlier call, is dropped.
Json HeadlessHost::call(const Json& id, const std::string& cmd, const Json& args,
                        std::chrono::milliseconds timeout) {
  send(Json{{"id", id}, {"cmd", cmd}, {"args", args}});
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The deadline is fixed once, so a stream of events cannot prolong the call: with 5000 ms
    // allowed and 1200 ms spent, next() gets 3800 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Json(Json::value_t::discarded);
    Json line = next(left);
    if (line.is_discarded()) return line;
    if (line.contains("event")) {
      events_.push_back(line);
      continue;
    }
    if (line.contains("id") && line["id"] == id) return line;
  }
}

// Events stored earlier are searched first, oldest first, and the match is removed, so that a
// second wait for the same name finds a later event.
std::optional<Json> HeadlessHost::wait_event(const std::string& name,
                                             std::chrono::milliseconds timeout) {
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if ((*it)["event"] == name) {
      Json found = *it;
      events_.erase(it);
      return found;
    }
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    Json line = next(left);
    if (line.is_discarded()) return std::nullopt;
    if (line.contains("event")) {
      if (line["event"] == name) return line;
      events_.push_back(line);
    }
  }
}

}  // namespace veltra::testing
