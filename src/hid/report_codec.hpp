#pragma once
// The boards' text traffic over HID: the text of an input report, the benign read failures,
// the 64-byte output frames with report ID 0x02, and the line end of a text command.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/text_case.hpp"

namespace veltra {

inline constexpr std::size_t kReportSize = 64;
inline constexpr std::uint8_t kOutputReportId = 0x02;
inline constexpr std::size_t kFramePayloadSize = kReportSize - 1;
// Boards send reports starting with 0x01 that carry no text; they are dropped.
inline constexpr std::uint8_t kDroppedReportId = 0x01;

using OutputFrame = std::array<std::uint8_t, kReportSize>;

// The text of an input report that does not start with 0x01: leading control bytes (the report
// ID among them) skipped, trailing NULs trimmed, invalid UTF-8 replaced by U+FFFD. nullopt when
// nothing is left.
std::optional<std::string> input_report_text(std::span<const std::uint8_t> report);

// Unicode lower-casing of UTF-8 text (read errors are matched lower-cased): the platform's.
using platform::unicode_lowercase;

// Whether an already lower-cased read error text names a transient condition (a timeout, data
// still pending) rather than a lost device. The name of hidraw's read function, which its
// messages carry, does not count as a timeout.
bool is_benign_read_error(std::string_view lowercased);

// How many frames `size` message bytes take (0 for an empty message).
std::size_t frame_count(std::size_t size);
// Frame `index`: report ID 0x02, the next up to 63 message bytes, zero padding.
OutputFrame output_frame(std::span<const std::uint8_t> data, std::size_t index);

// A text command with exactly one CR LF line end: kept if it ends in CR LF, a final bare LF
// replaced, otherwise CR LF appended.
std::string with_crlf_line_end(std::string command);

}  // namespace veltra
