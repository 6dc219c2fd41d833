#include "core/debug_string.hpp"

#include <gtest/gtest.h>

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

TEST(DebugQuoted, EscapesLikeADebugString) {
  EXPECT_EQ(debug_quoted("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(debug_quoted("\x1b[0m\x7f"), R"("\u{1b}[0m\u{7f}")");
  EXPECT_EQ(debug_quoted("\xC2\x85"), R"("\u{85}")");
  EXPECT_EQ(debug_quoted("it's"), R"("it's")");
}

}  // namespace
}  // namespace veltra
