#pragma once
// Where jlflash writes: results and events on standard output (JSON lines with --json, text
// otherwise), diagnostics on standard error. Every write is whole and flushed at once, so that
// a script reading line by line sees each event as it happens, and workers of several boards
// never interleave within a line.
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace veltra::cli {

class Output {
 public:
  // `terminal`: standard output is a terminal (progress bars may be drawn on it).
  Output(std::ostream& out, std::ostream& err, bool json, bool terminal);

  bool json() const { return json_; }
  bool terminal() const { return terminal_; }

  // A line on standard output.
  void line(std::string_view text);
  void json_line(const Json& value);
  // Raw text on standard output (the progress bars' redraws, console answers).
  void raw(std::string_view text);
  // "jlflash: " + text on standard error.
  void error(std::string_view text);

 private:
  std::mutex mutex_;
  std::ostream& out_;
  std::ostream& err_;
  const bool json_;
  const bool terminal_;
};

}  // namespace veltra::cli
