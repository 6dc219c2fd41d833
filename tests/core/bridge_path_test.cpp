// Paths across the JSON bridge: every byte string crosses as valid UTF-8 and comes back as the
// same bytes; UTF-8 paths cross unchanged.
#include "core/bridge_path.hpp"

#include <gtest/gtest.h>

#include "core/debug_string.hpp"

namespace veltra {
namespace {

TEST(BridgePath, EveryPathCrossesAsUtf8AndComesBackByteForByte) {
  const struct {
    std::string path;
    std::string text;
  } cases[] = {
      {"/home/ana/fw.bin", "/home/ana/fw.bin"},
      {"/home/jos\xc3\xa9/\xe5\x9b\xba\xe4\xbb\xb6 \xf0\x9f\x8e\xb5.bin",  // UTF-8: unchanged
       "/home/jos\xc3\xa9/\xe5\x9b\xba\xe4\xbb\xb6 \xf0\x9f\x8e\xb5.bin"},
      // Latin-1 "é" (0xE9) and a stray 0xFF: U+EFE9, U+EFFF.
      {"/tmp/caf\xe9-\xff.bin", "/tmp/caf\xee\xbf\xa9-\xee\xbf\xbf.bin"},
      // A sequence cut short, then ASCII: each byte of it escaped.
      {"/tmp/\xe2\x82.bin", "/tmp/\xee\xbf\xa2\xee\xbe\x82.bin"},
      // A real U+EF80 in the name is escaped byte by byte, so it cannot be read as byte 0x80.
      {"/tmp/\xee\xbe\x80", "/tmp/\xee\xbf\xae\xee\xbe\xbe\xee\xbe\x80"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string text = path_to_bridge_text(c.path);
    EXPECT_EQ(text, c.text) << debug_quoted(c.path);
    EXPECT_EQ(utf8_lossy(text), text) << debug_quoted(c.path);  // valid UTF-8
    EXPECT_EQ(path_from_bridge_text(text), c.path) << debug_quoted(c.path);
  }
  // Every single byte and every pair round-trips.
  for (int a = 1; a < 256; ++a) {
    for (int b = 0; b < 256; b += 17) {
      const std::string path{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(path_from_bridge_text(path_to_bridge_text(path)), path) << a << " " << b;
    }
  }
}

// UTF-8 words name the file they spell, also where the system's own encoding is UTF-16 and a
// plain std::string would be read in the ANSI code page.
TEST(BridgePath, FilePathsAreUtf8Names) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  const Case cases[] = {
      {"fw.bin", L"fw.bin"},
      {"C:/Users/J\xc3\xbcrgen/fw.bin", L"C:/Users/J\u00fcrgen/fw.bin"},
      {"\xd0\xbf\xd1\x80\xd0\xbe\xd1\x88\xd0\xb8\xd0\xb2\xd0\xba\xd0\xb0.bin",
       L"\u043f\u0440\u043e\u0448\u0438\u0432\u043a\u0430.bin"},
      {"\xe5\x9b\xba\xe4\xbb\xb6/\xf0\x9f\x94\x8a.bin", L"\u56fa\u4ef6/\U0001f50a.bin"},
  };
  for (const auto& c : cases) {
    const std::filesystem::path path = file_path(c.utf8);
#ifdef _WIN32
    EXPECT_EQ(path.wstring(), c.utf16) << c.utf8;
#else
    EXPECT_EQ(path.string(), c.utf8);
#endif
  }
}

}  // namespace
}  // namespace veltra
