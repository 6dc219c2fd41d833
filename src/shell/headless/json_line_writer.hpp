#pragma once
// The headless host's output: whole JSON lines written to a stream by a thread of its own.
//
// Threads that emit an event or answer a request only queue their line and go on, so a
// controller that stops reading the host's output without closing it holds up nothing, least
// of all a firmware update's job in the middle of writing a board. Lines leave in the order
// they were queued, whichever thread queued them. The queue, its thread and the waits are a core
// BackgroundWriter's; what is the host's own here is the lines' kinds, which of them are dropped
// when, and what standard error says about it.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "core/background_writer.hpp"
#include "core/json.hpp"

namespace veltra {

class JsonLineWriter {
 public:
  enum class Kind {
    Reply,     // a request's answer: never dropped
    Event,     // dropped only when the queue is past `Limits::events`
    Frequent,  // an event the next one of its kind supersedes (a telemetry sample, an
               // update's percentage): the first to go when the reader falls far behind
  };

  // Bytes waiting beyond which lines are dropped instead of queued. Below `frequent`
  // nothing is dropped. Each bound passed is noted once on standard error, and the drops end
  // with a note saying how many there were once the reader has caught up (half the
  // `frequent` bound).
  struct Limits {
    std::size_t frequent = std::size_t{64} << 20;  // Frequent events are dropped
    std::size_t events = std::size_t{256} << 20;   // every event is dropped; replies are kept
  };

  // Starts the writing thread. `out` is made unbuffered (call before anything else uses it):
  // each line goes out whole by itself, and a write that waits for a reader leaves nothing
  // in the stream's buffer for the process's exit to wait on.
  explicit JsonLineWriter(std::FILE* out) : JsonLineWriter(out, Limits{}) {}
  JsonLineWriter(std::FILE* out, Limits limits);
  // Lets the thread write what is queued, without waiting for it.
  ~JsonLineWriter();
  JsonLineWriter(const JsonLineWriter&) = delete;
  JsonLineWriter& operator=(const JsonLineWriter&) = delete;

  // Queues the line (never waits for the stream). Invalid UTF-8 from a board is replaced, never
  // thrown. Once a write has failed (the reader went away, the terminal closed) the stream is
  // given up: the failure is logged once, events are dropped and replies go to the log
  // ("[HEADLESS] reply not delivered: …") so that it still tells how a command ended.
  void write(const Json& line, Kind kind);

  // For the end of the run: waits until every line queued so far is written, for as long as the
  // reader keeps taking them; after `stall` without a line taken it gives up. A wait longer
  // than a moment is noted on standard error, and so is giving up, with every reply left
  // unwritten. Lines queued afterwards are not written (replies go to the log). Returns
  // whether everything was written. Called again, it waits for a line still being written.
  bool finish(std::chrono::milliseconds stall);

 private:
  struct Line {
    std::string text;  // with its newline
    Kind kind;
  };
  class DropPolicy;
  class FileSink;

  std::shared_ptr<Clock> clock_;
  BackgroundWriter<Line> writer_;
};

}  // namespace veltra
