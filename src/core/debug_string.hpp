#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltra {

// One UTF-8 sequence as read at a position of a byte string.
struct Utf8Sequence {
  // nullopt when the bytes there start no valid sequence: a stray or out-of-range lead byte,
  // an overlong form, a surrogate, a code point above U+10FFFF, or a sequence cut short.
  std::optional<char32_t> code_point;
  // The bytes taken: the whole sequence; for an invalid one the longest start of a valid
  // sequence found there (at least 1), which one U+FFFD replaces.
  std::size_t length = 0;
};

// Decodes the sequence that starts at `pos`, which must lie inside `bytes`.
Utf8Sequence decode_utf8(std::string_view bytes, std::size_t pos);

// The text in double quotes with quotes, backslashes and control characters escaped
// (\" \\ \n \r \t \0, others as \u{1b}); invalid UTF-8 bytes become U+FFFD.
std::string debug_quoted(std::string_view text);

// Decodes UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace veltra
