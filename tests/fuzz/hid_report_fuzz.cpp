// The text side of the HID link: an input report's text, the lower-cased read error texts,
// output frames and the command line end, and the UTF-8 repair that board text goes through.
// Input: one report's bytes (also used as a message and as text).
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/debug_string.hpp"
#include "fuzz_support.hpp"
#include "hid/report_codec.hpp"

namespace {

using veltra::fuzz::is_valid_utf8;

// A nullopt result ends the check, since there is no text to hold to any rule. Otherwise the text
// and its lower-cased form are both tested.
void check_report_text(std::span<const std::uint8_t> report) {
  const auto text = veltra::input_report_text(report);
  if (!text) return;
  FUZZ_CHECK(!text->empty(), "an empty text is nullopt");
  FUZZ_CHECK(is_valid_utf8(*text), *text);
  FUZZ_CHECK(text->back() != '\0', "trailing NULs are trimmed");
  // The cast keeps UTF-8 lead bytes such as 0xC3 above 0x20 where char is signed. Line feed and
  // carriage return may start the text, but a tab (0x09) fails.
  const auto first = static_cast<unsigned char>(text->front());
  FUZZ_CHECK(first == 0x0A || first == 0x0D || first >= 0x20, "leading control bytes skipped");

  const std::string lower = veltra::unicode_lowercase(*text);
  FUZZ_CHECK(is_valid_utf8(lower), lower);
  FUZZ_CHECK(veltra::unicode_lowercase(lower) == lower, "lower-casing twice changes the text");
  (void)veltra::is_benign_read_error(lower);
}

void check_frames(std::span<const std::uint8_t> message) {
  const std::size_t count = veltra::frame_count(message.size());
  FUZZ_CHECK(count * veltra::kFramePayloadSize >= message.size(), "frames too few");
  // With the check above, this pins the count to the size divided by the payload size, rounded up:
  // one byte more than a full payload needs exactly two frames. An empty message must give zero
  // frames, and testing for zero first keeps count - 1 from wrapping.
  FUZZ_CHECK(count == 0 || (count - 1) * veltra::kFramePayloadSize < message.size(),
             "frames too many");
  std::vector<std::uint8_t> joined;
  for (std::size_t index = 0; index < count; ++index) {
    const auto frame = veltra::output_frame(message, index);
    FUZZ_CHECK(frame[0] == veltra::kOutputReportId, "report id");
    // Byte 0 is the report id, so only the payload is joined.
    joined.insert(joined.end(), frame.begin() + 1, frame.end());
  }
  FUZZ_CHECK(std::ranges::equal(std::span(joined).first(message.size()), message),
             "frames carry the message");
  FUZZ_CHECK(std::ranges::all_of(std::span(joined).subspan(message.size()),
                                 [](std::uint8_t b) { return b == 0; }),
             "frames are padded with zeros");
}

void check_line_end(std::string command) {
  const std::string ended = veltra::with_crlf_line_end(command);
  FUZZ_CHECK(ended.ends_with("\r\n"), ended);
  std::string body = ended.substr(0, ended.size() - 2);
  // CRLF is tested first because it also ends in a line feed: "a\r\n" must be cut to "a", not
  // "a\r". A lone carriage return counts as content, so "a\r" has to become "a\r\r\n".
  if (command.ends_with("\r\n")) {
    command.resize(command.size() - 2);
  } else if (command.ends_with('\n')) {
    command.pop_back();
  }
  FUZZ_CHECK(body == command, "only the line end changes");
}

void check_utf8_repair(std::string_view bytes) {
  const std::string repaired = veltra::utf8_lossy(bytes);
  FUZZ_CHECK(is_valid_utf8(repaired), "utf8_lossy output is not UTF-8");
  if (is_valid_utf8(bytes)) FUZZ_CHECK(repaired == bytes, "valid UTF-8 is kept as it is");
  const std::string quoted = veltra::debug_quoted(bytes);
  FUZZ_CHECK(is_valid_utf8(quoted), quoted);
  // The size test stops a single quote mark from passing as both the opening and the closing one.
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', quoted);
  FUZZ_CHECK(
      std::ranges::none_of(quoted, [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
      "control characters are escaped");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto text = veltra::fuzz::as_text(data, size);
  check_report_text(bytes);
  check_frames(bytes);
  check_line_end(std::string(text));
  check_utf8_repair(text);
  (void)veltra::is_benign_read_error(text);
  return 0;
}
