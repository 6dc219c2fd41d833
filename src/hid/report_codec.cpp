/*
 * Turns text commands into fixed-size output frames and input reports back into text, and sorts
 * read errors into transient and real ones. The functions keep no state. For sending, the line end
 * is settled first, because it counts towards the message size, then frame_count gives the number
 * of indexes to pass to output_frame.
 */
#include "hid/report_codec.hpp"

#include <algorithm>

#include "core/debug_string.hpp"

namespace veltra {

std::optional<std::string> input_report_text(std::span<const std::uint8_t> report) {
  auto is_text_start = [](std::uint8_t byte) {
    return byte == 0x0A || byte == 0x0D || byte >= 0x20;
  };
  const auto first = std::ranges::find_if(report, is_text_start);
  // Only the start is filtered: for 02 41 42 00 00, start is 1 and end becomes 3, giving "AB".
  // Control bytes after the first text byte stay in.
  if (first == report.end()) return std::nullopt;
  const std::size_t start = static_cast<std::size_t>(first - report.begin());
  std::size_t end = report.size();
  while (end > start && report[end - 1] == 0x00)
    --end;
  if (end == start) return std::nullopt;
  return utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(report.data()) + start, end - start));
}

bool is_benign_read_error(std::string_view lowercased) {
  static constexpr std::string_view kBenignWords[] = {
      "waiting for more data", "timeout", "timed out", "semaphore", "overlapped", "in progress"};
  // hidraw names its read function in its messages, also in the one for a vanished device
  // ("hid_read_timeout: unexpected poll error (device disconnected)"); that name is no timeout.
  std::string text(lowercased);
  static constexpr std::string_view kReadFunction = "hid_read_timeout";
  for (auto at = text.find(kReadFunction); at != std::string::npos; at = text.find(kReadFunction)) {
    text.erase(at, kReadFunction.size());
  }
  return std::ranges::any_of(kBenignWords,
                             [&](std::string_view word) { return text.contains(word); });
}

std::size_t frame_count(std::size_t size) {
  // Rounds up: 63 bytes give 125 / 63 = 1 frame, 64 bytes give 126 / 63 = 2.
  return (size + kFramePayloadSize - 1) / kFramePayloadSize;
}

OutputFrame output_frame(std::span<const std::uint8_t> data, std::size_t index) {
  OutputFrame frame{};
  frame[0] = kOutputReportId;
  const std::size_t offset = index * kFramePayloadSize;
  // The index must be below frame_count(data.size()), or the unsigned subtraction wraps. With 64
  // bytes, index 1 has offset 63 and length 1.
  const std::size_t length = std::min(kFramePayloadSize, data.size() - offset);
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), length, frame.begin() + 1);
  return frame;
}

std::string with_crlf_line_end(std::string command) {
  if (command.ends_with("\r\n")) return command;
  // The bare LF goes first, so "a\n" becomes "a\r\n" and not "a\n\r\n". An empty command becomes
  // just the line end.
  if (command.ends_with('\n')) command.pop_back();
  command += "\r\n";
  return command;
}

}  // namespace veltra
