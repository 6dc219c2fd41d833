#pragma once
// Number formats of the UBOOT messages and reports: lowercase hexadecimal with "0x".
#include <cstdint>
#include <string>

namespace veltra {

// "0x" + lowercase hex digits, zero-padded to `digits` (0: no padding, as in 0x1000).
std::string hex_text(std::uint64_t value, int digits = 0);

}  // namespace veltra
