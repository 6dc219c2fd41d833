#pragma once
// Where jlflash writes: results and events on standard output (JSON lines with --json, text
// otherwise), diagnostics on standard error. Every write is whole and flushed at once, so that
// a script reading line by line sees each event as it happens, and workers of several boards
// never interleave within a line. A flash writes both streams in the background
// (`write_in_background`), so that a reader that stops reading never holds up a board.
#include <chrono>
#include <fstream>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cli/stream_writer.hpp"
#include "core/json.hpp"

namespace veltra::cli {

class Output {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // `terminal`: standard output is a terminal (progress bars may be drawn on it); `quiet`:
  // results and errors only, no progress or notices.
  Output(std::ostream& out, std::ostream& err, bool json, bool terminal, bool quiet = false);

  bool json() const { return json_; }
  bool terminal() const { return terminal_; }
  bool quiet() const { return quiet_; }

  // From now on both streams are written by threads of their own (StreamWriter): a caller
  // never waits for a reader, and progress is coalesced while a reader lags.
  void write_in_background();
  // Whether everything written so far has reached the streams; waits until `deadline` at
  // most (and not at all once a reader has been found not to take it).
  bool wait_written(SteadyClock::time_point deadline);

  // A line on standard output.
  void line(std::string_view text);
  void json_line(const Json& value);
  // A line of progress about `key` (a board, the download): while it waits for a reader that
  // lags, a later one of the same key takes its place.
  void progress_line(std::string_view key, std::string_view text);
  void progress_json(std::string_view key, const Json& value);
  // The progress bars at the bottom of the terminal, drawn in place of those drawn last (a
  // later frame takes the place of one still waiting); lines written meanwhile go above them.
  void frame(std::vector<std::string> lines);
  // The bars stay as drawn last; what follows goes below them.
  void end_frame();
  // Raw text on standard output (console answers, reports).
  void raw(std::string_view text);
  // "jlflash: " + text on standard error.
  void error(std::string_view text);
  // The same, unless quiet: what the user may like to know, which is neither result nor error.
  void notice(std::string_view text);

 private:
  StreamWriter out_;
  StreamWriter err_;
  const bool json_;
  const bool terminal_;
  const bool quiet_;
};

// The result lines of --log FILE: appended to the file, each flushed as it is written, so that
// they survive whatever becomes of standard output (and of the program after them).
class ResultLog {
 public:
  // nullptr when no path is given. Fails with "cannot open the log file …".
  static Result<std::unique_ptr<ResultLog>> open(const std::optional<std::string>& path);

  void write(const Json& line);

 private:
  explicit ResultLog(std::ofstream file) : file_(std::move(file)) {}

  std::mutex mutex_;
  std::ofstream file_;
};

}  // namespace veltra::cli
