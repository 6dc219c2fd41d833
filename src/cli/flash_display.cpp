#include "cli/flash_display.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <variant>

#include "config/contract.hpp"
#include "platform/terminal.hpp"

namespace veltra::cli {

// Divides by 1024 until the value is below 1024 or the units run out, so 20000 gives "19.5 KiB"
// while 2 TiB stays in the last unit as "2048.0 GiB".
std::string byte_count_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

// Negative durations count as zero. 3723 seconds give 1 hour, 62 % 60 = 2 minutes and 3 seconds,
// so "1:02:03"; below an hour the hours are dropped and the minutes lose their leading zero, as in
// "0:07".
std::string duration_text(std::chrono::seconds duration) {
  const long long total = std::max<long long>(duration.count(), 0);
  const long long hours = total / 3600;
  const long long minutes = total / 60 % 60;
  const long long seconds = total % 60;
  char text[32];
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", hours, minutes, seconds);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", minutes, seconds);
  }
  return text;
}

namespace {

// Columns of the fixed part of a bar line. With separators, brackets and a 4-column percent it
// takes 10 + 1 + 18 + 2 + 24 + 2 + 4 = 61 columns, after which the byte counts start.
constexpr std::size_t kLabelWidth = 10;
constexpr std::size_t kStageWidth = 18;
constexpr std::size_t kBarWidth = 24;

// Columns a UTF-8 text takes: one per code point (the stage texts end in "…").
std::size_t display_width(std::string_view text) {
  // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts the three bytes of "…"
  // as one.
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Pads by shown columns, not bytes, or a stage ending in "…" would come out two columns short.
// Text wider than `width` is kept whole and pushes the rest of the line right.
std::string padded(std::string text, std::size_t width) {
  const std::size_t shown = display_width(text);
  if (shown < width) text.append(width - shown, ' ');
  return text;
}

// Cut at a code point boundary so that at most `columns` are shown.
std::string cut(std::string text, std::size_t columns) {
  std::size_t shown = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Tested at the first byte of the next code point, so the continuation bytes of the last one
    // kept stay with it: "ab…" cut to 2 gives "ab", and cut to 3 keeps all five bytes.
    if (shown == columns) return text.substr(0, i);
    ++shown;
  }
  return text;
}

}  // namespace

std::string bar_line(const BarState& state, std::size_t columns) {
  const unsigned percent = std::min(state.percent, 100u);
  // Rounds down, so the bar is full only at 100%: 99% fills 2376 / 100 = 23 of 24 cells.
  const std::size_t filled = kBarWidth * percent / 100;
  std::string line = padded(state.label, kLabelWidth) + " " + padded(state.stage, kStageWidth) +
                     " [" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "] " +
                     padded(std::to_string(percent) + "%", 4);
  // The bytes done are derived from the percent, not counted. For a 1 MiB image at 25% after 4
  // seconds of writing: 256.0 KiB done, 64.0 KiB/s, and 786432 / 65536 = 12 seconds, shown as
  // "0:12 left".
  const std::uint64_t done = state.image_size * percent / 100;
  if (state.image_size > 0) {
    line += "  " + byte_count_text(done) + "/" + byte_count_text(state.image_size);
  }
  if (state.finished) {
    if (!state.whereabouts.empty()) line += "  " + state.whereabouts;
  } else if (state.image_size > 0 && state.writing_seconds && *state.writing_seconds > 0) {
    const double rate = static_cast<double>(done) / *state.writing_seconds;
    line += "  " + byte_count_text(static_cast<std::uint64_t>(rate)) + "/s";
    // At 0% the rate is zero: "0 B/s" is shown, and the time left, which divides by the rate, is
    // left out.
    if (rate > 0) {
      const double left = static_cast<double>(state.image_size - done) / rate;
      line += "  " + duration_text(std::chrono::seconds(std::llround(left))) + " left";
    }
  }
  return cut(std::move(line), columns);
}

namespace {

// People see "board" when the location is unknown; location_json gives null for the same case, so
// a reader of the JSON can tell it from a real location.
std::string location_label(const std::optional<std::string>& location) {
  return location.value_or("board");
}

Json location_json(const std::optional<std::string>& location) {
  return location ? Json(*location) : Json(nullptr);
}

// What a board's progress lines are coalesced by.
std::string board_key(std::size_t board) {
  return "board " + std::to_string(board);
}

}  // namespace

std::string_view result_name(const BoardResult& result) {
  // The outcome is tested before the code, so a failed update is "failed" whatever its exit code
  // says.
  if (!result.outcome.ok()) return "failed";
  return result.code == ExitCode::NotBack ? "not-back" : "ok";
}

Json result_json(const std::optional<std::string>& location, const BoardResult& result) {
  Json line{{"result", result_name(result)}, {"device", location_json(location)}};
  // Held in a local because the loop iterates over it: a range-for before C++23 does not keep
  // alive a temporary that items() is called on.
  const Json outcome = to_json(result.outcome);
  for (const auto& [name, value] : outcome.items()) {
    // "device" is already set from the location the board was addressed by; copying the outcome's
    // own would overwrite it.
    if (name != "device") line[name] = value;
  }
  line["exit_code"] = to_int(result.code);
  return line;
}

std::string result_text(const BoardResult& result) {
  const UpdateOutcome& outcome = result.outcome;
  if (!outcome.ok()) return "failed: " + outcome.error.value_or("");
  std::string text = "flashed";
  if (result.code == ExitCode::NotBack) {
    text += ", but it did not come back running its firmware";
  } else if (outcome.board == BoardWhereabouts::Running) {
    text += ", back running";
    if (outcome.version_after) text += " firmware " + *outcome.version_after;
    if (outcome.version_before) text += " (was " + *outcome.version_before + ")";
  }
  if (outcome.serial_number) text += "; serial number " + *outcome.serial_number;
  return text;
}

std::string whereabouts_text(const BoardResult& result) {
  const UpdateOutcome& outcome = result.outcome;
  // Carries its own leading space, so the phrases below still read well without a device: "nothing
  // at USB 1-2 now" or "nothing now".
  const std::string at = outcome.device ? " at USB " + *outcome.device : "";
  switch (outcome.board) {
    case BoardWhereabouts::Untouched:
      return "not touched";
    case BoardWhereabouts::Running:
      if (!outcome.ok()) return "running, not changed";
      return outcome.version_after ? "back, firmware " + *outcome.version_after : "back";
    case BoardWhereabouts::UpdateMode:
      return "in update mode" + at;
    case BoardWhereabouts::Gone:
      return "nothing" + at + " now";
    case BoardWhereabouts::Unknown:
      // The empty text makes bar_line add nothing after the byte counts.
      return outcome.ok() ? "" : "where it is cannot be told";
  }
  return "";
}

namespace {

// --json: every event and result as one object on a line.
class JsonDisplay final : public FlashDisplay {
 public:
  JsonDisplay(Output& output, std::vector<std::optional<std::string>> boards)
      : output_(output), boards_(std::move(boards)) {}

  void download(std::uint64_t received, std::optional<std::uint64_t> total) override {
    if (output_.quiet()) return;
    output_.progress_json("download", {{"event", contract::event::fw_download_progress},
                                       {"payload", download_progress_payload(received, total)}});
  }
  void image_ready(std::uint64_t, bool) override {}
  // Percents may be coalesced while the reader lags; stages and the end never are.
  void progress(std::size_t board, const FlashProgress& step) override {
    if (output_.quiet()) return;
    const Json line{{"event", contract::event::fw_progress},
                    {"device", location_json(boards_[board])},
                    {"payload", flash_progress_payload(step)}};
    if (std::holds_alternative<FlashPercent>(step)) {
      output_.progress_json(board_key(board), line);
    } else {
      output_.json_line(line);
    }
  }
  void result(std::size_t board, const BoardResult& result) override {
    output_.json_line(result_json(boards_[board], result));
  }

 private:
  Output& output_;
  const std::vector<std::optional<std::string>> boards_;
};

// Not a terminal: stage changes and results as plain lines.
class LineDisplay final : public FlashDisplay {
 public:
  LineDisplay(Output& output, std::vector<std::optional<std::string>> boards)
      : output_(output), boards_(std::move(boards)) {}

  void download(std::uint64_t received, std::optional<std::uint64_t> total) override {
    if (output_.quiet()) return;
    // One line at the end of the download; with an unknown total nothing is printed.
    if (total && received == *total) output_.line("downloaded " + byte_count_text(received));
  }
  void image_ready(std::uint64_t size, bool checked) override {
    if (output_.quiet()) return;
    output_.line(checked ? "image checked: " + byte_count_text(size) + ", SHA-256 matches"
                         : "image read: " + byte_count_text(size) + ", not checked (no --sha256)");
  }
  void progress(std::size_t board, const FlashProgress& step) override {
    if (output_.quiet()) return;
    // Percents and resets print nothing here, which keeps a log file to one line per stage.
    if (const auto* stage = std::get_if<FlashStage>(&step)) {
      output_.line(location_label(boards_[board]) + ": " + std::string(stage->text));
    }
  }
  void result(std::size_t board, const BoardResult& result) override {
    const std::string label = location_label(boards_[board]);
    output_.line(label + ": " + result_text(result));
    for (const std::string& line : result.advice)
      output_.line(label + ":   " + line);
  }

 private:
  Output& output_;
  const std::vector<std::optional<std::string>> boards_;
};

// A terminal: one bar per board (and one for the download), redrawn in place at most ten times
// a second and at every stage change.
class BarDisplay final : public FlashDisplay {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // The width is read once, here, with 100 columns as the fallback. Rows are created in the order
  // of `boards`, so a board's index finds its row; none are added later.
  BarDisplay(Output& output, const std::vector<std::optional<std::string>>& boards)
      : output_(output),
        columns_(static_cast<std::size_t>(platform::terminal_columns().value_or(100))) {
    platform::enable_terminal_sequences();
    for (const auto& location : boards) {
      rows_.push_back(
          Row{BarState{.label = location_label(location), .stage = "waiting"}, std::nullopt});
    }
  }
  // Draws once more so that updates held back by the throttle appear in the last frame, then ends
  // it.
  ~BarDisplay() override {
    std::lock_guard lock(mutex_);
    draw();
    output_.end_frame();
  }

  void download(std::uint64_t received, std::optional<std::uint64_t> total) override {
    std::lock_guard lock(mutex_);
    download_ = BarState{.label = "download", .stage = contract::stage::downloading};
    if (total && *total > 0) {
      download_->percent = static_cast<unsigned>(received * 100 / *total);
      download_->image_size = *total;
    } else {
      download_->stage =
          std::string(contract::stage::downloading) + " " + byte_count_text(received);
    }
    draw_throttled(total && received == *total);
  }
  void image_ready(std::uint64_t size, bool) override {
    std::lock_guard lock(mutex_);
    for (Row& row : rows_)
      row.state.image_size = size;
    draw();
  }
  void progress(std::size_t board, const FlashProgress& step) override {
    std::lock_guard lock(mutex_);
    Row& row = rows_[board];
    bool changed = true;
    if (const auto* stage = std::get_if<FlashStage>(&step)) {
      row.state.stage = std::string(stage->text);
      row.writing_since.reset();
      if (row.state.stage.starts_with(contract::stage::writing))
        row.writing_since = SteadyClock::now();
    } else if (const auto* percent = std::get_if<FlashPercent>(&step)) {
      row.state.percent = percent->percent;
      changed = false;
    } else {
      // Reset: the board restarts, and the update waits for it to come back.
      row.state.stage = "Waiting for the board…";
      row.writing_since.reset();
    }
    row.state.writing_seconds.reset();
    if (row.writing_since) {
      row.state.writing_seconds =
          std::chrono::duration<double>(SteadyClock::now() - *row.writing_since).count();
    }
    draw_throttled(changed);
  }
  void result(std::size_t board, const BoardResult& result) override {
    std::lock_guard lock(mutex_);
    Row& row = rows_[board];
    row.state.finished = true;
    row.state.stage = result.code == ExitCode::Ok        ? "flashed"
                      : result.code == ExitCode::NotBack ? "NOT BACK"
                                                         : "FAILED";
    row.state.whereabouts = whereabouts_text(result);
    if (result.code != ExitCode::Ok) {
      failures_.push_back(row.state.label + ": " + result_text(result));
      for (const std::string& line : result.advice)
        failures_.push_back(row.state.label + ":   " + line);
    }
    draw();
  }
  bool draws_over_lines() const override { return true; }
  // A line of its own above the bars, written once: the bars are drawn again below it.
  void notice(std::string_view text) override { output_.line(text); }

 private:
  struct Row {
    BarState state;
    std::optional<SteadyClock::time_point> writing_since;
  };

  // A skipped draw loses nothing, as the state is already stored: a percent arriving 40 ms after
  // the last draw shows up with the next one. The first call draws at once.
  void draw_throttled(bool force) {
    const auto now = SteadyClock::now();
    if (!force && last_draw_ && now - *last_draw_ < std::chrono::milliseconds(100)) return;
    draw();
  }

  // Every line again, in place of those drawn last.
  void draw() {
    last_draw_ = SteadyClock::now();
    std::vector<std::string> lines;
    // One column is left free so that a full line does not wrap, which would upset redrawing in
    // place.
    if (download_) lines.push_back(bar_line(*download_, columns_ - 1));
    for (const Row& row : rows_)
      lines.push_back(bar_line(row.state, columns_ - 1));
    for (const std::string& failure : failures_)
      lines.push_back(cut(failure, columns_ - 1));
    output_.frame(std::move(lines));
  }

  Output& output_;
  const std::size_t columns_;
  // Guards the members below it, which the boards' workers change and draw() reads.
  std::mutex mutex_;
  std::optional<BarState> download_;
  std::vector<Row> rows_;
  std::vector<std::string> failures_;
  std::optional<SteadyClock::time_point> last_draw_;
};

}  // namespace

// JSON takes precedence over the other modes. A quiet terminal gets the plain lines, which then
// print results only.
std::unique_ptr<FlashDisplay> make_flash_display(Output& output,
                                                 std::vector<std::optional<std::string>> boards) {
  if (output.json()) return std::make_unique<JsonDisplay>(output, std::move(boards));
  if (output.terminal() && !output.quiet()) return std::make_unique<BarDisplay>(output, boards);
  return std::make_unique<LineDisplay>(output, std::move(boards));
}

}  // namespace veltra::cli
