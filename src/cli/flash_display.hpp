#pragma once
// How a flash shows its progress: JSON lines (--json), one progress bar per board on a
// terminal, or plain lines (stage changes and results) when standard output is a pipe or a
// file. Every member may be called from any board's worker.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/exit_codes.hpp"
#include "cli/output.hpp"
#include "firmware/update.hpp"
#include "uboot/flash.hpp"

namespace veltra::cli {

// How one board's flash ended: the update's outcome (where the board is, its serial number and
// versions, its error), what it means for the exit code, and lines that say how to bring the
// board back when it is not running (command lines to copy).
struct BoardResult {
  ExitCode code = ExitCode::Ok;
  UpdateOutcome outcome;
  std::vector<std::string> advice;
};

// "ok" (written, and back when it could be looked for), "not-back" (written, but the board did
// not come back running its firmware) or "failed".
std::string_view result_name(const BoardResult& result);

// {"result", "device", the outcome's members after its "device" (to_json(UpdateOutcome):
// "ok", "error", "serial_number", "product", "board", "version_before", "version_after",
// "flash_capacity", "image_size", "seconds"), "exit_code"}: a board's result line, as --json
// prints it and --log keeps it.
Json result_json(const std::optional<std::string>& location, const BoardResult& result);

// The result in words, after "LOCATION: ": "flashed, back running firmware 1.5.0 (was 1.4.2);
// serial number SIM0001", "failed: …", "flashed, but …".
std::string result_text(const BoardResult& result);

// Where the board is after its update, for the end of its progress bar: "back, firmware
// 1.5.0", "in update mode at USB 1-2", "running, not changed", "not touched"…; empty when
// nothing was looked for.
std::string whereabouts_text(const BoardResult& result);

class FlashDisplay {
 public:
  virtual ~FlashDisplay() = default;
  virtual void download(std::uint64_t received, std::optional<std::uint64_t> total) = 0;
  // The image is ready: `size` bytes will be written to every board; `checked`: its SHA-256
  // was checked (with or without decryption).
  virtual void image_ready(std::uint64_t size, bool checked) = 0;
  virtual void progress(std::size_t board, const FlashProgress& step) = 0;
  virtual void result(std::size_t board, const BoardResult& result) = 0;
  // Whether the display draws over what is written beside it (the progress bars): a notice
  // for the user must then go through `notice`, which keeps it in view above the display.
  virtual bool draws_over_lines() const { return false; }
  virtual void notice(std::string_view) {}
};

// `boards`: the location of each board (nullopt: the only board, whose location is unknown).
std::unique_ptr<FlashDisplay> make_flash_display(Output& output,
                                                 std::vector<std::optional<std::string>> boards);

// ---- the progress bar line, exposed for its tests ------------------------------------------

// "512 B", "19.5 KiB", "3.2 MiB"
std::string byte_count_text(std::uint64_t bytes);
// "0:07", "12:03", "1:02:03"
std::string duration_text(std::chrono::seconds duration);

struct BarState {
  std::string label{};  // the board's location
  std::string stage{};  // the last stage text, or the outcome
  unsigned percent = 0;
  std::uint64_t image_size = 0;
  // Seconds spent writing so far; nullopt while not writing. Rate and time left need it.
  std::optional<double> writing_seconds{};
  bool finished = false;
  std::string whereabouts{};  // once finished: where the board is (whereabouts_text)
};

// One line, at most `columns` wide: label, stage, bar, percent, bytes, then rate and time left
// while writing, or where the board is once finished.
std::string bar_line(const BarState& state, std::size_t columns);

}  // namespace veltra::cli
