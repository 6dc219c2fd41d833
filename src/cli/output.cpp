/*
 * Wraps each result, progress line, bar frame or diagnostic as a piece and hands it to one of two
 * StreamWriters, one per stream. JSON and plain text share the same line path, so both end in one
 * line feed. The result log bypasses those writers and appends to its own file under its own lock.
 */
#include "cli/output.hpp"

#include <ostream>

#include "core/bridge_path.hpp"

namespace veltra::cli {

Output::Output(std::ostream& out, std::ostream& err, bool json, bool terminal, bool quiet)
    : out_(out, StreamWriter::kLagBytes, "jlflash-stdout"),
      err_(err, StreamWriter::kLagBytes, "jlflash-stderr"),
      json_(json),
      terminal_(terminal),
      quiet_(quiet) {}

void Output::write_in_background() {
  out_.write_in_background();
  err_.write_in_background();
}

bool Output::wait_written(SteadyClock::time_point deadline) {
  const bool out_written = out_.wait_written(deadline);
  // Waits before testing `out_written`, so standard error gets its wait even when standard output
  // missed the shared deadline.
  return err_.wait_written(deadline) && out_written;
}

namespace {

// Invalid UTF-8 from a board is replaced rather than ending the program.
std::string json_text(const Json& value) {
  // Indent -1 keeps the value on one line, as JSON lines need.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

OutputPiece text_piece(std::string text, std::string key = {}, bool progress = false) {
  return {TextPiece{std::move(text)}, std::move(key), progress};
}

constexpr std::string_view kFrameKey = "frame";

}  // namespace

void Output::line(std::string_view text) {
  out_.write(text_piece(std::string(text) + "\n"));
}

void Output::json_line(const Json& value) {
  line(json_text(value));
}

void Output::progress_line(std::string_view key, std::string_view text) {
  out_.write(text_piece(std::string(text) + "\n", std::string(key), true));
}

void Output::progress_json(std::string_view key, const Json& value) {
  progress_line(key, json_text(value));
}

void Output::frame(std::vector<std::string> lines) {
  out_.write({FramePiece{std::move(lines)}, std::string(kFrameKey), true});
}

void Output::end_frame() {
  // Not marked as progress, unlike the frames before it, since it must not be replaced by a later
  // piece.
  out_.write({FrameEnd{}, std::string(kFrameKey), false});
}

void Output::raw(std::string_view text) {
  out_.write(text_piece(std::string(text)));
}

void Output::error(std::string_view text) {
  err_.write(text_piece("jlflash: " + std::string(text) + "\n"));
}

void Output::notice(std::string_view text) {
  if (!quiet_) error(text);
}

Result<std::unique_ptr<ResultLog>> ResultLog::open(const std::optional<std::string>& path) {
  // No path is a success holding a null pointer, so callers test the pointer too.
  if (!path) return nullptr;
  std::ofstream file(file_path(*path), std::ios::binary | std::ios::app);
  if (!file) return fail("cannot open the log file " + *path);
  return std::unique_ptr<ResultLog>(new ResultLog(std::move(file)));
}

void ResultLog::write(const Json& line) {
  std::lock_guard lock(mutex_);
  file_ << json_text(line) << '\n' << std::flush;
}

}  // namespace veltra::cli
