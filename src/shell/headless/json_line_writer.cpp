#include "shell/headless/json_line_writer.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "platform/thread.hpp"

namespace veltra {

namespace {

using Clock = std::chrono::steady_clock;

// How long the end of the run waits for the reader before it says so on standard error: a
// reader that keeps up empties the queue well within it.
constexpr auto kQuietFinish = std::chrono::seconds(1);

struct QueuedLine {
  std::string text;  // with its newline
  JsonLineWriter::Kind kind;
};

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

void log_undelivered_reply(const std::string& text) {
  std::string_view line(text);
  if (line.ends_with('\n')) line.remove_suffix(1);
  log_line("[HEADLESS] reply not delivered: " + std::string(line));
}

}  // namespace

struct JsonLineWriter::State {
  State(std::FILE* stream, Limits bounds) : out(stream), limits(bounds) {}

  // Called by the writing thread only (or under `mutex` when it could not be started): writes
  // the line, or, once the stream is given up, sends a reply to the log.
  void deliver(const QueuedLine& line) {
    if (!lost) {
      errno = 0;
      const bool written =
          std::fwrite(line.text.data(), 1, line.text.size(), out) == line.text.size() &&
          std::fflush(out) == 0;
      if (written) return;
      lost = true;
      const std::string reason =
          errno != 0 ? std::error_code(errno, std::generic_category()).message() : "write failed";
      log_line("[HEADLESS] standard output cannot be written (" + reason +
               "); replies and events are dropped from now on");
    }
    if (line.kind == Kind::Reply) log_undelivered_reply(line.text);
  }

  // Whether a line of this kind and size is dropped now; notes a bound passed the first time.
  bool drops(Kind kind, std::size_t size, std::vector<std::string>& notes) {
    if (kind == Kind::Reply) return false;
    const std::size_t bound = kind == Kind::Frequent ? limits.frequent : limits.events;
    if (queued_bytes + size <= bound) return false;
    ++dropped;
    if (kind == Kind::Frequent && !dropping_frequent) {
      dropping_frequent = true;
      notes.push_back("[HEADLESS] standard output is not being read: over " +
                      size_text(limits.frequent) +
                      " waiting; telemetry-update and fw-progress percent events are dropped "
                      "until it is read");
    } else if (kind == Kind::Event && !dropping_events) {
      dropping_events = true;
      notes.push_back("[HEADLESS] standard output is not being read: over " +
                      size_text(limits.events) +
                      " waiting; every event is dropped until it is read (replies are kept)");
    }
    return true;
  }

  // After a line left the queue: once the reader has caught up, says how much was dropped.
  std::optional<std::string> caught_up() {
    if (dropped == 0 || queued_bytes > limits.frequent / 2) return std::nullopt;
    std::string note = "[HEADLESS] standard output is read again; " + std::to_string(dropped) +
                       (dropped == 1 ? " event was" : " events were") + " dropped";
    dropped = 0;
    dropping_frequent = dropping_events = false;
    return note;
  }

  void run() {
    for (;;) {
      QueuedLine line;
      std::optional<std::string> note;
      {
        std::unique_lock lock(mutex);
        queued.wait(lock, [&] { return !queue.empty() || closing; });
        if (queue.empty()) return;  // closing, and everything is out
        line = std::move(queue.front());
        queue.pop_front();
        queued_bytes -= line.text.size();
        writing = true;
        if (line.kind == Kind::Reply) in_flight_reply = line.text;
        note = caught_up();
      }
      if (note) log_line(*note);
      deliver(line);
      {
        std::lock_guard lock(mutex);
        writing = false;
        in_flight_reply.reset();
        ++taken;
      }
      progressed.notify_all();
    }
  }

  std::FILE* const out;
  const Limits limits;
  bool lost = false;  // a write failed: the stream is given up (writing thread only)

  std::mutex mutex;
  std::condition_variable queued;      // a line was queued, or closing
  std::condition_variable progressed;  // a line left the queue and was delivered
  std::deque<QueuedLine> queue;
  std::size_t queued_bytes = 0;
  bool writing = false;                        // the thread is delivering a line
  std::optional<std::string> in_flight_reply;  // ... and this is it, when it is a reply
  std::uint64_t taken = 0;                     // lines delivered so far
  bool threaded = true;                        // the writing thread runs
  bool closing = false;                        // the thread ends once the queue is empty
  bool finished = false;                       // finish() is over: nothing more is written
  std::uint64_t dropped = 0;
  bool dropping_frequent = false;
  bool dropping_events = false;
};

JsonLineWriter::JsonLineWriter(std::FILE* out, Limits limits)
    : state_(std::make_shared<State>(out, limits)) {
  std::setvbuf(out, nullptr, _IONBF, 0);
  // The thread shares the state, so a write it is stuck in never outlives what it uses.
  auto started =
      platform::start_detached_thread({.name = "headless-out"}, [state = state_] { state->run(); });
  if (!started) {
    log_line("[HEADLESS] output thread not started (" + started.error() +
             "); lines are written as they come");
    state_->threaded = false;
  }
}

JsonLineWriter::~JsonLineWriter() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->queued.notify_all();
}

void JsonLineWriter::write(const Json& line, Kind kind) {
  QueuedLine queued{line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n", kind};
  std::vector<std::string> notes;
  bool undelivered = false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->threaded && !state_->finished) {
      state_->deliver(queued);
      return;
    }
    if (state_->finished) {
      undelivered = kind == Kind::Reply;
    } else if (!state_->drops(kind, queued.text.size(), notes)) {
      state_->queued_bytes += queued.text.size();
      state_->queue.push_back(std::move(queued));
    }
  }
  state_->queued.notify_one();
  for (const auto& note : notes)
    log_line(note);
  if (undelivered) log_undelivered_reply(queued.text);
}

bool JsonLineWriter::finish(std::chrono::milliseconds stall) {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  state.closing = true;
  state.queued.notify_all();
  auto all_out = [&] { return !state.threaded || (state.queue.empty() && !state.writing); };
  const auto quiet_until = Clock::now() + kQuietFinish;
  auto give_up_at = Clock::now() + stall;
  std::uint64_t taken = state.taken;
  bool announced = false;
  while (!all_out()) {
    const auto now = Clock::now();
    if (state.taken != taken) {  // the reader is still taking lines: it gets the time again
      taken = state.taken;
      give_up_at = now + stall;
    }
    if (now >= give_up_at) break;
    if (!announced && now >= quiet_until) {
      announced = true;
      const std::size_t lines = state.queue.size() + (state.writing ? 1 : 0);
      lock.unlock();
      log_line("[HEADLESS] waiting for standard output to be read (" + std::to_string(lines) +
               " lines left); the host ends once they are read, or after " + duration_text(stall) +
               " without one read");
      lock.lock();
      continue;
    }
    state.progressed.wait_until(lock, announced ? give_up_at : std::min(give_up_at, quiet_until));
  }
  state.finished = true;
  if (all_out()) return true;
  const std::deque<QueuedLine> left = std::exchange(state.queue, {});
  state.queued_bytes = 0;
  const std::optional<std::string> in_flight_reply = state.in_flight_reply;
  const std::size_t undelivered = left.size() + (state.writing ? 1 : 0);
  lock.unlock();
  log_line("[HEADLESS] standard output was not read for " + duration_text(stall) +
           "; lines not delivered: " + std::to_string(undelivered));
  if (in_flight_reply) log_undelivered_reply(*in_flight_reply);
  for (const auto& line : left) {
    if (line.kind == Kind::Reply) log_undelivered_reply(line.text);
  }
  return false;
}

}  // namespace veltra
