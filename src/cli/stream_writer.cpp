#include "cli/stream_writer.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <ranges>
#include <string_view>

namespace veltra::cli {

namespace {

// What the terminal shows of the frame: the lines drawn last, above the cursor's line.
struct FrameState {
  std::vector<std::string> lines;
  bool shown = false;
};

std::string cursor_up(std::size_t lines) {
  return lines > 0 ? "\x1b[" + std::to_string(lines) + "A" : std::string();
}

// Each line erased before it is drawn, so that nothing of a longer line drawn before stays.
std::string drawn_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += "\r\x1b[2K" + line + "\n";
  return text;
}

// The bytes that put `piece` on the stream, given what the terminal shows of the frame.
std::string rendered(const OutputPiece& piece, FrameState& frame) {
  if (const auto* text = std::get_if<TextPiece>(&piece.content)) {
    if (!frame.shown) return text->text;
    // Over the frame, then the frame again below the new lines.
    std::vector<std::string> lines;
    for (auto line : std::views::split(std::string_view(text->text), '\n'))
      lines.emplace_back(std::string_view(line));
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return cursor_up(frame.lines.size()) + drawn_lines(lines) + drawn_lines(frame.lines);
  }
  if (const auto* next = std::get_if<FramePiece>(&piece.content)) {
    std::string text =
        (frame.shown ? cursor_up(frame.lines.size()) : "") + drawn_lines(next->lines);
    frame = {next->lines, true};
    return text;
  }
  frame = {};
  return {};
}

// About the bytes a piece puts on the stream (a frame's cursor movements aside).
std::size_t size_of(const OutputPiece& piece) {
  if (const auto* text = std::get_if<TextPiece>(&piece.content)) return text->text.size();
  std::size_t size = 0;
  if (const auto* frame = std::get_if<FramePiece>(&piece.content)) {
    for (const std::string& line : frame->lines)
      size += line.size() + 1;
  }
  return size;
}

}  // namespace

// While the reader lags, a piece of progress takes the place of the latest waiting piece of the
// same key, unless something of that key that must be written comes after that one.
class StreamWriter::LagPolicy final : public BackgroundWriter<OutputPiece>::Policy {
 public:
  explicit LagPolicy(std::size_t lag_bytes) : lag_bytes_(lag_bytes) {}

  std::size_t size_of(const OutputPiece& piece) const override { return cli::size_of(piece); }

  Admission admit(const OutputPiece& piece, const std::deque<OutputPiece>& waiting,
                  std::size_t waiting_bytes) override {
    if (!piece.progress || waiting_bytes < lag_bytes_) return Admission::queue();
    const auto same_key =
        std::ranges::find(waiting.rbegin(), waiting.rend(), piece.key, &OutputPiece::key);
    if (same_key == waiting.rend() || !same_key->progress) return Admission::queue();
    return Admission::replace(static_cast<std::size_t>(waiting.rend() - same_key) - 1);
  }

 private:
  const std::size_t lag_bytes_;
};

// The stream and what the terminal shows of the frame.
class StreamWriter::StreamSink final : public BackgroundWriter<OutputPiece>::Sink {
 public:
  explicit StreamSink(std::ostream& stream) : stream_(stream) {}

  // A reader that stops reading holds up the writing thread only; one that went away makes the
  // stream fail, and what follows is dropped.
  bool write(const OutputPiece& piece) override {
    stream_ << rendered(piece, frame_) << std::flush;
    return !stream_.fail();
  }

 private:
  std::ostream& stream_;
  FrameState frame_;
};

StreamWriter::StreamWriter(std::ostream& stream, std::size_t lag_bytes, std::string thread_name)
    : writer_(std::make_unique<LagPolicy>(lag_bytes), std::make_unique<StreamSink>(stream),
              {.thread_name = std::move(thread_name)}) {}

StreamWriter::~StreamWriter() {
  wait_written(SteadyClock::now() + kFinalWait);
}

void StreamWriter::write_in_background() {
  // Without a thread the pieces are written as they come, as before this call.
  (void)writer_.start();
}

void StreamWriter::write(OutputPiece piece) {
  writer_.write(std::move(piece));
}

bool StreamWriter::wait_written(SteadyClock::time_point deadline) {
  if (stuck_)
    return writer_.wait_written({.deadline = SteadyClock::time_point::min()}) == WaitEnd::Written;
  const bool written = writer_.wait_written({.deadline = deadline}) == WaitEnd::Written;
  if (!written) stuck_ = true;
  return written;
}

}  // namespace veltra::cli
