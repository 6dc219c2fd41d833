// Base64 against the test vectors of RFC 4648 (section 10), and bytes of every value.
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltra {
namespace {

std::string base64_of(const std::string& text) {
  return to_base64({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(Base64, MatchesTheRfcVectors) {
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_of(c.bytes), c.text) << c.bytes;
  }
}

TEST(Base64, UsesTheStandardAlphabetForEveryByteValue) {
  // 0x00 0x10 0x83 0x10 0x51 0x87 … : each 6-bit group counts up through the alphabet, so the
  // text is the alphabet itself; and the last characters "+/" come from high bytes.
  const std::vector<std::uint8_t> counting = {
      0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8b, 0x30, 0xd3, 0x8f,
      0x41, 0x14, 0x93, 0x51, 0x55, 0x97, 0x61, 0x96, 0x9b, 0x71, 0xd7, 0x9f,
      0x82, 0x18, 0xa3, 0x92, 0x59, 0xa7, 0xa2, 0x9a, 0xab, 0xb2, 0xdb, 0xaf,
      0xc3, 0x1c, 0xb3, 0xd3, 0x5d, 0xb7, 0xe3, 0x9e, 0xbb, 0xf3, 0xdf, 0xbf};
  EXPECT_EQ(to_base64(counting),
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  EXPECT_EQ(to_base64(std::vector<std::uint8_t>{0xFF, 0xFF, 0xFE}), "///+");
  // Basic credentials as the HTTP client sends them.
  EXPECT_EQ(base64_of("Aladdin:open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

}  // namespace
}  // namespace veltra
