/*
 * Checks reads and writes of 16- and 32-bit integers in little- and big-endian order, at the start
 * of a buffer and at offsets into it. Literal expected bytes fix the layout first, and a round
 * trip then compares the writers with the readers and the array builders. The assertions at the
 * end run during compilation, so a failure there stops the build.
 */
#include "core/byte_order.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace veltra {
namespace {

// Every byte differs, so a swapped or shifted byte shows.
constexpr std::array<std::uint8_t, 6> kBytes{0x11, 0x22, 0x83, 0x44, 0xF5, 0x66};

TEST(ByteOrder, ReadsAtAnOffsetInBothOrders) {
  EXPECT_EQ(read_le<std::uint16_t>(kBytes), 0x2211);
  EXPECT_EQ(read_be<std::uint16_t>(kBytes), 0x1122);
  EXPECT_EQ(read_le<std::uint32_t>(kBytes), 0x44832211u);
  EXPECT_EQ(read_be<std::uint32_t>(kBytes), 0x11228344u);
  // Offset 3 is not a multiple of the value's size: bytes 0x44, 0xF5 give 0xF544 with the low byte
  // first.
  EXPECT_EQ(read_le<std::uint16_t>(kBytes, 3), 0xF544);
  EXPECT_EQ(read_be<std::uint16_t>(kBytes, 4), 0xF566);
  // Offset 2 plus four bytes ends exactly at the sixth and last byte.
  EXPECT_EQ(read_le<std::uint32_t>(kBytes, 2), 0x66F54483u);
  EXPECT_EQ(read_be<std::uint32_t>(kBytes, 2), 0x8344F566u);
}

TEST(ByteOrder, WritesTouchOnlyTheirOwnBytes) {
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain pointer, so writes of both widths fit one
    // table.
    void (*write)(std::span<std::uint8_t>);
    std::vector<std::uint8_t> expected;
  };
  const Case cases[] = {
      {"le16",
       [](std::span<std::uint8_t> out) { write_le<std::uint16_t>(out, 1, 0xA1B2); },
       {0, 0xB2, 0xA1, 0, 0, 0}},
      {"be16",
       [](std::span<std::uint8_t> out) { write_be<std::uint16_t>(out, 1, 0xA1B2); },
       {0, 0xA1, 0xB2, 0, 0, 0}},
      {"le32",
       [](std::span<std::uint8_t> out) { write_le<std::uint32_t>(out, 2, 0xA1B2C3D4); },
       {0, 0, 0xD4, 0xC3, 0xB2, 0xA1}},
      {"be32",
       [](std::span<std::uint8_t> out) { write_be<std::uint32_t>(out, 2, 0xA1B2C3D4); },
       {0, 0, 0xA1, 0xB2, 0xC3, 0xD4}},
  };
  for (const auto& c : cases) {
    // Zeroed anew for each case, so a nonzero byte outside the value's own place fails the
    // comparison.
    std::vector<std::uint8_t> out(6, 0);
    c.write(out);
    EXPECT_EQ(out, c.expected) << c.what;
  }
}

TEST(ByteOrder, WhatIsWrittenReadsBack) {
  // 0x80 and 0x8000 set the top bit of a single byte, which would show up a sign extension.
  for (const std::uint32_t value : {0u, 1u, 0x80u, 0x8000u, 0x12345678u, 0xFFFFFFFFu}) {
    std::array<std::uint8_t, 4> bytes{};
    write_le(std::span(bytes), 0, value);
    EXPECT_EQ(read_le<std::uint32_t>(bytes), value);
    EXPECT_EQ(bytes, le_bytes(value));
    write_be(std::span(bytes), 0, value);
    EXPECT_EQ(read_be<std::uint32_t>(bytes), value);
    EXPECT_EQ(bytes, be_bytes(value));
  }
}

// The helpers build compile-time constants (command parameters, say).
static_assert(be_bytes<std::uint32_t>(0x00012000) == std::array<std::uint8_t, 4>{0, 1, 0x20, 0});
static_assert(le_bytes<std::uint16_t>(0xFB04) == std::array<std::uint8_t, 2>{0x04, 0xFB});
static_assert(read_be<std::uint16_t>(std::array<std::uint8_t, 2>{0xFB, 0x04}) == 0xFB04);

}  // namespace
}  // namespace veltra
