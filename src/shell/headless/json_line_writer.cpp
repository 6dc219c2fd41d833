#include "shell/headless/json_line_writer.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>  // _doserrno on Windows
#include <deque>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/log.hpp"

namespace veltra {

namespace {

// How long the end of the run waits for the reader before it says so on standard error: a
// reader that keeps up empties the queue well within it.
constexpr auto kQuietFinish = std::chrono::seconds(1);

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

// Past the bounds, frequent events and then every event are dropped, replies never; standard
// error says so once per bound, and how many went once the reader has caught up.
class JsonLineWriter::DropPolicy final : public BackgroundWriter<Line>::Policy {
 public:
  explicit DropPolicy(Limits limits) : limits_(limits) {}

  std::size_t size_of(const Line& line) const override { return line.text.size(); }

  Admission admit(const Line& line, const std::deque<Line>&, std::size_t waiting_bytes) override {
    if (line.kind == Kind::Reply) return Admission::queue();
    const bool frequent = line.kind == Kind::Frequent;
    const std::size_t bound = frequent ? limits_.frequent : limits_.events;
    if (waiting_bytes + line.text.size() <= bound) return Admission::queue();
    ++dropped_;
    if (std::exchange(frequent ? dropping_frequent_ : dropping_events_, true))
      return Admission::drop();
    return Admission::drop("[HEADLESS] standard output is not being read: over " +
                           size_text(bound) + " waiting; " +
                           (frequent ? "telemetry-update and fw-progress percent events are "
                                       "dropped until it is read"
                                     : "every event is dropped until it is read (replies are "
                                       "kept)"));
  }

  // Once the reader has caught up (half the frequent bound), says how much was dropped.
  std::string taken(std::size_t waiting_bytes) override {
    if (dropped_ == 0 || waiting_bytes > limits_.frequent / 2) return {};
    std::string note = "[HEADLESS] standard output is read again; " + std::to_string(dropped_) +
                       (dropped_ == 1 ? " event was" : " events were") + " dropped";
    dropped_ = 0;
    dropping_frequent_ = dropping_events_ = false;
    return note;
  }

 private:
  const Limits limits_;
  std::uint64_t dropped_ = 0;
  bool dropping_frequent_ = false;
  bool dropping_events_ = false;
};

namespace {

// Why the last write failed, in the C library's words. On Windows msvcrt reports a write to a
// pipe whose reader went away (ERROR_NO_DATA) as EINVAL, "Invalid argument"; the system's own
// code says what happened, as EPIPE does on Linux.
std::string write_failure_reason() {
#ifdef _WIN32
  constexpr unsigned long kBrokenPipe = 109;   // ERROR_BROKEN_PIPE
  constexpr unsigned long kPipeClosing = 232;  // ERROR_NO_DATA
  if (_doserrno == kBrokenPipe || _doserrno == kPipeClosing) {
    return std::error_code(EPIPE, std::generic_category()).message();
  }
#endif
  return errno != 0 ? std::error_code(errno, std::generic_category()).message() : "write failed";
}

}  // namespace

// Each line in a write of its own; once the stream is given up, the replies go to the log, so
// that it still tells how a command ended.
class JsonLineWriter::FileSink final : public BackgroundWriter<Line>::Sink {
 public:
  explicit FileSink(std::FILE* out) : out_(out) {}

  bool write(const Line& line) override {
    errno = 0;
#ifdef _WIN32
    _doserrno = 0;
#endif
    const bool written =
        std::fwrite(line.text.data(), 1, line.text.size(), out_) == line.text.size() &&
        std::fflush(out_) == 0;
    if (written) return true;
    const std::string reason = write_failure_reason();
    log_line("[HEADLESS] standard output cannot be written (" + reason +
             "); replies and events are dropped from now on");
    return false;
  }

  void undelivered(const Line& line) override {
    if (line.kind == Kind::Reply) log_undelivered_reply(line.text);
  }

 private:
  std::FILE* const out_;
};

JsonLineWriter::JsonLineWriter(std::FILE* out, Limits limits)
    : clock_(machine_clock()),
      writer_(std::make_unique<DropPolicy>(limits), std::make_unique<FileSink>(out),
              {.thread_name = "headless-out", .clock = clock_}) {
  std::setvbuf(out, nullptr, _IONBF, 0);
  if (auto started = writer_.start(); !started) {
    log_line("[HEADLESS] output thread not started (" + started.error() +
             "); lines are written as they come");
  }
}

// The thread writes what is queued, without anyone waiting for it.
JsonLineWriter::~JsonLineWriter() = default;

void JsonLineWriter::write(const Json& line, Kind kind) {
  writer_.write({line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n", kind});
}

bool JsonLineWriter::finish(std::chrono::milliseconds stall) {
  const auto start = clock_->now();
  const auto end =
      writer_.wait_written({.deadline = start + kQuietFinish, .stall = stall, .since = start});
  if (end == WaitEnd::Deadline) {
    log_line("[HEADLESS] waiting for standard output to be read (" +
             std::to_string(writer_.unwritten()) +
             " lines left); the host ends once they are read, or after " + duration_text(stall) +
             " without one read");
  }
  // Lines queued from now on are not written (replies go to the log).
  auto closed = writer_.close({.stall = stall, .since = start});
  if (closed.end == WaitEnd::Written) return true;
  const std::size_t undelivered = closed.waiting.size() + (closed.in_hand ? 1 : 0);
  log_line("[HEADLESS] standard output was not read for " + duration_text(stall) +
           "; lines not delivered: " + std::to_string(undelivered));
  if (closed.in_hand && closed.in_hand->kind == Kind::Reply)
    log_undelivered_reply(closed.in_hand->text);
  for (const Line& line : closed.waiting) {
    if (line.kind == Kind::Reply) log_undelivered_reply(line.text);
  }
  return false;
}

}  // namespace veltra
