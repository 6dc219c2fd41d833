#pragma once
// Where jlflash writes: results and events on standard output (JSON lines with --json, text
// otherwise), diagnostics on standard error. Every write is whole and flushed at once, so that
// a script reading line by line sees each event as it happens, and workers of several boards
// never interleave within a line.
#include <fstream>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace veltra::cli {

class Output {
 public:
  // `terminal`: standard output is a terminal (progress bars may be drawn on it); `quiet`:
  // results and errors only, no progress or notices.
  Output(std::ostream& out, std::ostream& err, bool json, bool terminal, bool quiet = false);

  bool json() const { return json_; }
  bool terminal() const { return terminal_; }
  bool quiet() const { return quiet_; }

  // A line on standard output.
  void line(std::string_view text);
  void json_line(const Json& value);
  // Raw text on standard output (the progress bars' redraws, console answers).
  void raw(std::string_view text);
  // "jlflash: " + text on standard error.
  void error(std::string_view text);
  // The same, unless quiet: what the user may like to know, which is neither result nor error.
  void notice(std::string_view text);

 private:
  std::mutex mutex_;
  std::ostream& out_;
  std::ostream& err_;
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
