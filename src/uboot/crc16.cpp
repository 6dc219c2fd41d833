#include "uboot/crc16.hpp"

#include <array>

namespace veltra {

namespace {

// The polynomial's multiples for every 4-bit value: the CRC is advanced a nibble at a time.
constexpr std::array<std::uint16_t, 16> make_nibble_table() {
  std::array<std::uint16_t, 16> table{};
  for (unsigned nibble = 0; nibble < 16; ++nibble) {
    std::uint16_t crc = static_cast<std::uint16_t>(nibble << 12);
    for (int bit = 0; bit < 4; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    table[nibble] = crc;
  }
  return table;
}

constexpr auto kNibbleTable = make_nibble_table();

constexpr std::uint16_t step(std::uint16_t crc, unsigned nibble) {
  return static_cast<std::uint16_t>((crc << 4) ^ kNibbleTable[(crc >> 12) ^ (nibble & 0x0F)]);
}

}  // namespace

std::uint16_t crc16_xmodem(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0;
  for (std::uint8_t byte : data) {
    crc = step(crc, byte >> 4);
    crc = step(crc, byte);
  }
  return crc;
}

}  // namespace veltra
