// The byte-level parts of the UBOOT path: CRC-16, error kinds, CBW and block framing, the erase
// plan and the write-size reply.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "uboot/crc16.hpp"
#include "uboot/flash.hpp"
#include "uboot/text.hpp"
#include "uboot/transport.hpp"

namespace veltra {
namespace {

// The characters as bytes, without the terminating zero of a literal, which would change both the
// checksums and the block lengths below.
std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// 0x31C3 for "123456789" is the published check value of CRC-16/XMODEM. Empty input gives the
// initial value 0, and the run of 0xFF bytes covers input with the high bits set.
TEST(Crc16, XmodemCheckValues) {
  EXPECT_EQ(crc16_xmodem(bytes("123456789")), 0x31C3);
  EXPECT_EQ(crc16_xmodem({}), 0x0000);
  EXPECT_EQ(crc16_xmodem(bytes("A")), 0x58E5);
  std::vector<std::uint8_t> ones(4, 0xFF);
  EXPECT_EQ(crc16_xmodem(ones), 0x99CF);
}

// The codes are those of libusb. Codes without a kind of their own, here -13 and even 0, become
// Other, so from_code gives a usable error for them too.
TEST(UsbError, CodesNamesAndTexts) {
  struct Case {
    int code;
    std::string_view name;
    std::string_view text;
  };
  const Case cases[] = {
      {-1, "Io", "Input/Output Error"},
      {-2, "InvalidParam", "Invalid parameter"},
      {-3, "Access", "Access denied (insufficient permissions)"},
      {-4, "NoDevice", "No such device (it may have been disconnected)"},
      {-5, "NotFound", "Entity not found"},
      {-6, "Busy", "Resource busy"},
      {-7, "Timeout", "Operation timed out"},
      {-8, "Overflow", "Overflow"},
      {-9, "Pipe", "Pipe error"},
      {-10, "Interrupted", "System call interrupted (perhaps due to signal)"},
      {-11, "NoMem", "Insufficient memory"},
      {-12, "NotSupported", "Operation not supported or unimplemented on this platform"},
      {-13, "Other", "Other error"},
      {-99, "Other", "Other error"},
      {0, "Other", "Other error"},
  };
  for (const auto& c : cases) {
    auto error = UsbError::from_code(c.code);
    EXPECT_EQ(error.name(), c.name) << c.code;
    EXPECT_EQ(error.display_text(), c.text) << c.code;
  }
  EXPECT_EQ(UsbError(UsbError::Kind::BadDescriptor).display_text(), "Malformed descriptor");
  auto init = UsbError::init_failure(UsbError::Kind::Io);
  EXPECT_EQ(init.display_text(), "libusb-1.0 could not be initialised (Input/Output Error)");
  // A failed initialisation does not compare equal to a plain error of the same kind, so code that
  // compares errors can tell the two apart.
  EXPECT_NE(init, UsbError(UsbError::Kind::Io));
}

// Checks the 31 bytes of the command wrapper field by field. Byte order is mixed: the tag and the
// length go low byte first, the opcode high byte first.
TEST(Cbw, LayoutByDataPhase) {
  const std::vector<std::uint8_t> four{0x00, 0x01, 0x20, 0x00};
  struct Case {
    const char* what;
    // Only a view: `four` has to outlive the cases. An empty one means that the whole parameter
    // area is padding.
    std::span<const std::uint8_t> parameters;
    std::uint32_t length;
    bool data_in;
    std::uint32_t length_field;
    std::uint8_t flags;
    std::size_t parameter_count;
  };
  // The direction flag 0x80 needs both an inbound phase and a length above 0. A zero-length read
  // therefore carries 0x00, just like a command without data.
  const Case cases[] = {
      {"16 bytes in", {}, 16, true, 16, 0x80, 0},
      {"512 bytes out", four, 512, false, 512, 0x00, 4},
      {"no data", four, 0, false, 0, 0x00, 4},
      {"zero-length in", {}, 0, true, 0, 0x00, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cbw = build_cbw(0x01020304, 0xFB04, c.parameters, c.length, c.data_in);
    EXPECT_EQ(std::vector<std::uint8_t>(cbw.begin(), cbw.begin() + 4),
              (std::vector<std::uint8_t>{0x55, 0x53, 0x42, 0x43}));
    EXPECT_EQ(std::vector<std::uint8_t>(cbw.begin() + 4, cbw.begin() + 8),
              (std::vector<std::uint8_t>{0x04, 0x03, 0x02, 0x01}));
    // Puts the length together from its low byte up: 512 arrives as 00 02 00 00.
    const std::uint32_t length = cbw[8] | cbw[9] << 8 | cbw[10] << 16 | cbw[11] << 24;
    EXPECT_EQ(length, c.length_field);
    EXPECT_EQ(cbw[12], c.flags);
    EXPECT_EQ(cbw[13], 0);   // LUN
    EXPECT_EQ(cbw[14], 16);  // command block length
    EXPECT_EQ(cbw[15], 0xFB);
    EXPECT_EQ(cbw[16], 0x04);
    for (std::size_t i = 0; i < c.parameter_count; ++i)
      EXPECT_EQ(cbw[17 + i], c.parameters[i]);
    // Whatever the parameters leave unused is filled with 0xFF, not zero. With four parameters in
    // bytes 17 to 20 the padding runs from 21 to 30.
    for (std::size_t i = 17 + c.parameter_count; i < 31; ++i)
      EXPECT_EQ(cbw[i], 0xFF) << i;
  }
}

// The command block holds 16 bytes, two of them the opcode, so 14 parameters are the most that
// fit. They end exactly at byte 30 and leave no padding.
TEST(Cbw, FourteenParametersFillTheBlock) {
  std::vector<std::uint8_t> parameters(14);
  for (std::size_t i = 0; i < parameters.size(); ++i)
    parameters[i] = static_cast<std::uint8_t>(i);
  auto cbw = build_cbw(1, 0xFC14, parameters, 0, false);
  EXPECT_EQ(std::vector<std::uint8_t>(cbw.begin() + 17, cbw.end()), parameters);
}

// The layout is four bytes of offset and two of length, both high byte first, then a zero, then
// the CRC of the data low byte first. So 0x31C3 ends the block as C3 31, and a length of 4096
// (0x1000) is sent as 10 00.
TEST(BlockFraming, NineParameterBytes) {
  auto data = bytes("123456789");
  auto parameters = block_parameters(0x00012200, data);
  EXPECT_EQ(std::vector<std::uint8_t>(parameters.begin(), parameters.end()),
            (std::vector<std::uint8_t>{0x00, 0x01, 0x22, 0x00, 0x00, 0x09, 0x00, 0xC3, 0x31}));
  std::vector<std::uint8_t> block(4096, 0);
  auto big = block_parameters(0xFFFFF000, block);
  EXPECT_EQ(big[0], 0xFF);
  EXPECT_EQ(big[3], 0x00);
  EXPECT_EQ(big[4], 0x10);
  EXPECT_EQ(big[5], 0x00);
}

// The length is rounded up to whole 4096-byte sectors, and sixteen of them become one 64 KiB
// block. 61,440 bytes are exactly fifteen sectors and stay sectors; one byte more needs a
// sixteenth and turns the plan into a single block. For 70,000 bytes a block leaves 4,464, which
// takes two sectors.
TEST(ErasePlan, BlocksWhereAWholeOneFitsSectorsElsewhere) {
  const auto B = CMD_ERASE_BLOCK;
  const auto S = CMD_ERASE_SECTOR;
  struct Case {
    std::uint64_t length;
    std::vector<EraseCommand> plan;
  };
  const Case cases[] = {
      {1, {{S, 0x0}}},
      {4096, {{S, 0x0}}},
      {4097, {{S, 0x0}, {S, 0x1000}}},
      {61'440, {}},  // filled below: fifteen sectors
      {61'441, {{B, 0x0}}},
      {65'536, {{B, 0x0}}},
      {65'537, {{B, 0x0}, {S, 0x10000}}},
      {70'000, {{B, 0x0}, {S, 0x10000}, {S, 0x11000}}},
      {200'000, {{B, 0x0}, {B, 0x10000}, {B, 0x20000}, {S, 0x30000}}},
  };
  for (const auto& c : cases) {
    auto plan = erase_plan(c.length);
    std::vector<EraseCommand> expected = c.plan;
    if (c.length == 61'440) {
      for (std::uint32_t at = 0; at < 61'440; at += 4096)
        expected.push_back({S, at});
    }
    // Has to stop the test on a mismatch, since the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(plan.size(), expected.size()) << c.length;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].opcode, expected[i].opcode) << c.length << " #" << i;
      EXPECT_EQ(plan[i].offset, expected[i].offset) << c.length << " #" << i;
    }
  }
}

// 4 GiB make 65,536 blocks. The last one starts at 0xFFFF0000, which still fits the 32-bit offset,
// while the end of the image at 2^32 would not.
TEST(ErasePlan, FourGibImageEndsBelowTheOffsetLimit) {
  auto plan = erase_plan(std::uint64_t{1} << 32);
  ASSERT_EQ(plan.size(), 65'536u);
  EXPECT_EQ(plan.back().opcode, CMD_ERASE_BLOCK);
  EXPECT_EQ(plan.back().offset, 0xFFFF0000u);
}

// The size is read from the first four bytes, high byte first, and later bytes are ignored: the
// sixteen-byte reply still gives 0x0800, or 2048. Replies that are too short or hold an unusable
// value, such as 0x1001 or 0x3F, fall back to 512 instead of failing.
TEST(WriteSize, ReplyDecoding) {
  struct Case {
    std::vector<std::uint8_t> reply;
    std::uint64_t size;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x10, 0x00}, 4096},
      {{0x00, 0x00, 0x10, 0x01}, 512},
      {{0x00, 0x00, 0x00, 0x40}, 64},
      {{0x00, 0x00, 0x00, 0x3F}, 512},
      {{0x00, 0x00, 0x10}, 512},
      {{}, 512},
      {{0x00, 0x00, 0x02, 0x00, 0xAA, 0xBB}, 512},
      {{0x00, 0x00, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2048},
      {{0x80, 0x00, 0x02, 0x00}, 512},
  };
  for (const auto& c : cases)
    EXPECT_EQ(write_size_from_reply(c.reply), c.size);
}

// An image of exactly 2^32 bytes is accepted because its last byte sits at offset 0xFFFFFFFF. One
// byte more would need a 33rd bit.
TEST(ImageSize, OffsetsMustStayWithin32Bits) {
  EXPECT_TRUE(check_image_size(1));
  EXPECT_TRUE(check_image_size(std::uint64_t{1} << 32));
  auto refused = check_image_size((std::uint64_t{1} << 32) + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "firmware image too large: 4294967297 bytes (UBOOT flash offsets are 32-bit, so at "
            "most 4 GiB can be written)");
}

// Vendor and product count as a pair: 0x2542 means update mode under 0x4C4A but not under 0x5A10.
// A board already in update mode is no reboot target, so 0x4C4A:0x2542 belongs to the first set
// only.
TEST(IdentitySets, UbootAndRebootTargets) {
  EXPECT_TRUE(is_uboot_identity(0x4C4A, 0x2542));
  EXPECT_TRUE(is_uboot_identity(0x4C4A, 0x1000));
  EXPECT_TRUE(is_uboot_identity(0x3252, 0x464B));
  EXPECT_TRUE(is_uboot_identity(0x1544, 0x464B));
  EXPECT_FALSE(is_uboot_identity(0x4C4A, 0x1234));
  EXPECT_FALSE(is_uboot_identity(0x5A10, 0x2542));
  EXPECT_TRUE(is_reboot_target(0x4C4A, 0x1234));
  EXPECT_FALSE(is_reboot_target(0x1544, 0x2542));
  EXPECT_FALSE(is_reboot_target(0x4C4A, 0x2542));
  EXPECT_TRUE(is_reboot_target(0xDA01, 0x0001));
}

// The second argument is a minimum number of digits, not counting "0x"; without it nothing is
// padded and zero still prints one digit.
TEST(HexText, PaddingAndCase) {
  EXPECT_EQ(hex_text(0x1000), "0x1000");
  EXPECT_EQ(hex_text(0), "0x0");
  EXPECT_EQ(hex_text(0xFB04, 4), "0xfb04");
  EXPECT_EQ(hex_text(0x8, 2), "0x08");
  EXPECT_EQ(hex_text(0x4C4A, 4), "0x4c4a");
}

// Each kind of progress becomes an object with a single key, which is how a receiver tells them
// apart. The ellipsis stays as UTF-8 and is not escaped.
TEST(FlashProgress, Payloads) {
  EXPECT_EQ(flash_progress_payload(FlashStage{"Erasing\u2026"}).dump(),
            "{\"stage\":\"Erasing\u2026\"}");
  EXPECT_EQ(flash_progress_payload(FlashPercent{51}).dump(), "{\"percent\":51}");
  EXPECT_EQ(flash_progress_payload(FlashDone{}).dump(), "{\"done\":true}");
}

}  // namespace
}  // namespace veltra
