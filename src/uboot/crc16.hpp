#pragma once
// CRC-16/XMODEM (polynomial 0x1021, initial value 0, no reflection, no final XOR), the check
// value of every framed UBOOT block. "123456789" gives 0x31C3.
#include <cstdint>
#include <span>

namespace veltra {

std::uint16_t crc16_xmodem(std::span<const std::uint8_t> data);

}  // namespace veltra
