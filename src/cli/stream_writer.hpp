#pragma once
// One output stream of jlflash (standard output or standard error) and how it is written: at
// once by the caller, or, once `write_in_background` has been called, by a thread of its own
// from a queue, so that a reader that stops reading without going away (a stalled log
// consumer, a terminal paused with Ctrl+S) holds up nothing but that thread. Once the reader
// lags (kLagBytes wait in the queue), a piece of progress takes the place of the last waiting
// one of its key; nothing else is ever dropped. The queue so holds at most kLagBytes, the
// pieces that must all be written (a few per board) and a piece of progress per key between
// them. The queue, its thread and the waits are a core BackgroundWriter's; what is jlflash's
// own here is the pieces (text and the terminal's frame) and which of them give way.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "core/background_writer.hpp"

namespace veltra::cli {

// Text written as it is; while a frame is shown, each of its lines goes above the frame.
struct TextPiece {
  std::string text;
};
// The block of lines at the bottom of a terminal (the progress bars): drawn in place of the
// frame drawn last.
struct FramePiece {
  std::vector<std::string> lines;
};
// The frame stays as drawn last; what follows is written below it.
struct FrameEnd {};

struct OutputPiece {
  std::variant<TextPiece, FramePiece, FrameEnd> content;
  // What the piece is about (a board, the download, the frame); empty: nothing in particular.
  std::string key;
  // A piece of progress: a later one of the same key replaces it while both wait.
  bool progress = false;
};

class StreamWriter {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // Bytes waiting for the reader beyond which it counts as lagging.
  static constexpr std::size_t kLagBytes = 64 * 1024;
  // How long jlflash waits at its end for a reader that lags.
  static constexpr std::chrono::seconds kFinalWait{5};

  // `thread_name`: the writing thread's, as the system's process tools show it.
  explicit StreamWriter(std::ostream& stream, std::size_t lag_bytes = kLagBytes,
                        std::string thread_name = "jlflash-out");
  // Waits (for at most kFinalWait) for what is queued; a thread whose reader does not take it
  // is left behind, blocked in its write, with what it needs.
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // From now on pieces are queued and written by a thread of this writer (when none can be
  // started, they go on being written at once).
  void write_in_background();
  // Writes the piece, or queues it; while the reader lags, a piece of progress takes the place
  // of the last waiting piece of its key when that is progress too. Any thread; pieces are
  // written whole, in the order given.
  void write(OutputPiece piece);
  // Whether everything given so far has been written: waits for it until `deadline` at most.
  // Once a wait has run out, later ones give up at once: the reader is not taking what is
  // written, and waiting again would only hold up the end.
  bool wait_written(SteadyClock::time_point deadline);

 private:
  class LagPolicy;
  class StreamSink;

  BackgroundWriter<OutputPiece> writer_;
  std::atomic<bool> stuck_{false};  // a wait for the reader ran out
};

}  // namespace veltra::cli
