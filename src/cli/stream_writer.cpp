#include "cli/stream_writer.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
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

struct StreamWriter::Shared {
  Shared(std::ostream& out, std::size_t lag) : stream(out), lag_bytes(lag) {}

  bool all_written() const { return queue.empty() && !in_hand; }

  std::ostream& stream;
  const std::size_t lag_bytes;
  std::mutex mutex;
  std::condition_variable queued;   // a piece was queued, or the writer ends
  std::condition_variable written;  // the thread wrote a piece
  std::deque<OutputPiece> queue;
  std::size_t queued_bytes = 0;
  bool in_hand = false;  // the thread is writing a piece it took from the queue
  bool background = false;
  bool ending = false;
  bool stuck = false;  // a wait for the reader ran out
  FrameState frame;
};

StreamWriter::StreamWriter(std::ostream& stream, std::size_t lag_bytes)
    : shared_(std::make_shared<Shared>(stream, lag_bytes)) {}

StreamWriter::~StreamWriter() {
  if (!thread_.joinable()) return;
  const bool written = wait_written(SteadyClock::now() + kFinalWait);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->ending = true;
  }
  shared_->queued.notify_all();
  if (written) {
    thread_.join();
  } else {
    thread_.detach();  // it owns a share of what it writes from
  }
}

void StreamWriter::write_in_background() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->background) return;
  shared_->background = true;
  thread_ = std::thread(write_queued, shared_);
}

void StreamWriter::write(OutputPiece piece) {
  std::unique_lock lock(shared_->mutex);
  if (!shared_->background) {
    // Written under the lock, so that the pieces of several boards' workers never interleave.
    shared_->stream << rendered(piece, shared_->frame) << std::flush;
    return;
  }
  auto& queue = shared_->queue;
  if (piece.progress && shared_->queued_bytes >= shared_->lag_bytes) {
    // The latest waiting piece of the same key, unless something of that key that must be
    // written comes after it.
    const auto same_key =
        std::ranges::find(queue.rbegin(), queue.rend(), piece.key, &OutputPiece::key);
    if (same_key != queue.rend() && same_key->progress) {
      shared_->queued_bytes -= size_of(*same_key);
      shared_->queued_bytes += size_of(piece);
      *same_key = std::move(piece);
      return;
    }
  }
  shared_->queued_bytes += size_of(piece);
  queue.push_back(std::move(piece));
  lock.unlock();
  shared_->queued.notify_one();
}

bool StreamWriter::wait_written(SteadyClock::time_point deadline) {
  std::unique_lock lock(shared_->mutex);
  if (shared_->stuck) return shared_->all_written();
  const bool written =
      shared_->written.wait_until(lock, deadline, [&] { return shared_->all_written(); });
  if (!written) shared_->stuck = true;
  return written;
}

void StreamWriter::write_queued(const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->queued.wait(lock, [&] { return shared->ending || !shared->queue.empty(); });
    if (shared->queue.empty()) return;
    const OutputPiece piece = std::move(shared->queue.front());
    shared->queue.pop_front();
    shared->queued_bytes -= size_of(piece);
    shared->in_hand = true;
    const std::string text = rendered(piece, shared->frame);
    lock.unlock();
    // A reader that stops reading holds up this thread only; one that went away makes the
    // stream fail, and what follows is dropped.
    shared->stream << text << std::flush;
    lock.lock();
    shared->in_hand = false;
    shared->written.notify_all();
  }
}

}  // namespace veltra::cli
