#include "core/debug_string.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace veltra {
namespace {

TEST(Utf8Lossy, ReplacesEachInvalidSequenceOnce) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},      // truncated two-byte sequence
      {"\xE2\x82", r},  // truncated three-byte prefix: one U+FFFD
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xED\xA0\x80", r + r + r},               // surrogate: each byte invalid
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // emoji
      {"\xC0\x80", r + r},                       // overlong NUL
      {std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(DecodeUtf8, CodePointOrTheInvalidPrefixOneReplacementStandsFor) {
  struct Case {
    std::string bytes;
    std::size_t pos;
    std::optional<char32_t> code_point;
    std::size_t length;
  };
  const Case cases[] = {
      {"A", 0, U'A', 1},
      {"xA", 1, U'A', 1},
      {"\xC2\x80", 0, 0x80, 2},        // the first two-byte value
      {"\xDF\xBF", 0, 0x7FF, 2},       // the last one
      {"\xE0\xA0\x80", 0, 0x800, 3},   // the first three-byte value
      {"\xED\x9F\xBF", 0, 0xD7FF, 3},  // just below the surrogates
      {"\xEF\xBF\xBD", 0, 0xFFFD, 3},
      {"\xF0\x90\x80\x80", 0, 0x10000, 4},  // the first four-byte value
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},
      {"a\xF0\x9F\x98\x80"
       "b",
       1, 0x1F600, 4},
      {"\x80", 0, std::nullopt, 1},      // a stray continuation byte
      {"\xC0\x80", 0, std::nullopt, 1},  // lead of an overlong form
      {"\xC1\xBF", 0, std::nullopt, 1},
      {"\xE0\x9F\xBF", 0, std::nullopt, 1},      // overlong three-byte form
      {"\xED\xA0\x80", 0, std::nullopt, 1},      // a surrogate
      {"\xF0\x8F\xBF\xBF", 0, std::nullopt, 1},  // overlong four-byte form
      {"\xF4\x90\x80\x80", 0, std::nullopt, 1},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, std::nullopt, 1},
      {"\xFF", 0, std::nullopt, 1},
      {"\xC3", 0, std::nullopt, 1},  // cut short by the end
      {"\xE2\x82", 0, std::nullopt, 2},
      {"\xF0\x9F\x98", 0, std::nullopt, 3},
      {"\xE2\x82\x41", 0, std::nullopt, 2},      // cut short by an ASCII byte
      {"\xF0\x9F\xC3\xA9", 0, std::nullopt, 2},  // ... or by the lead of the next one
  };
  for (const auto& c : cases) {
    const Utf8Sequence sequence = decode_utf8(c.bytes, c.pos);
    EXPECT_EQ(sequence.code_point, c.code_point) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(sequence.length, c.length) << ::testing::PrintToString(c.bytes);
  }
}

TEST(DebugQuoted, EscapesLikeADebugString) {
  EXPECT_EQ(debug_quoted("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(debug_quoted("\x1b[0m\x7f"), R"("\u{1b}[0m\u{7f}")");
  EXPECT_EQ(debug_quoted("\xC2\x85"), R"("\u{85}")");
  EXPECT_EQ(debug_quoted("it's"), R"("it's")");
}

TEST(DebugQuoted, ReplacesInvalidBytesAndEscapesUpToTheEndOfC1) {
  EXPECT_EQ(debug_quoted("\xFF\x01\xC2\x9F\xC2\xA0\xE2\x82"),
            "\"\xEF\xBF\xBD\\u{1}\\u{9f}\xC2\xA0\xEF\xBF\xBD\"");
  EXPECT_EQ(debug_quoted(std::string("\0\t\r\n", 4)), R"("\0\t\r\n")");
}

}  // namespace
}  // namespace veltra
