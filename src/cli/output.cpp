#include "cli/output.hpp"

#include <ostream>

namespace veltra::cli {

Output::Output(std::ostream& out, std::ostream& err, bool json, bool terminal, bool quiet)
    : out_(out), err_(err), json_(json), terminal_(terminal), quiet_(quiet) {}

void Output::line(std::string_view text) {
  std::lock_guard lock(mutex_);
  out_ << text << '\n' << std::flush;
}

namespace {

// Invalid UTF-8 from a board is replaced rather than ending the program.
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void Output::json_line(const Json& value) {
  line(json_text(value));
}

void Output::raw(std::string_view text) {
  std::lock_guard lock(mutex_);
  out_ << text << std::flush;
}

void Output::error(std::string_view text) {
  std::lock_guard lock(mutex_);
  err_ << "jlflash: " << text << '\n' << std::flush;
}

void Output::notice(std::string_view text) {
  if (!quiet_) error(text);
}

Result<std::unique_ptr<ResultLog>> ResultLog::open(const std::optional<std::string>& path) {
  if (!path) return nullptr;
  std::ofstream file(*path, std::ios::binary | std::ios::app);
  if (!file) return fail("cannot open the log file " + *path);
  return std::unique_ptr<ResultLog>(new ResultLog(std::move(file)));
}

void ResultLog::write(const Json& line) {
  std::lock_guard lock(mutex_);
  file_ << json_text(line) << '\n' << std::flush;
}

}  // namespace veltra::cli
