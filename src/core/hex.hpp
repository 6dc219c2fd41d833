#pragma once
// Bytes as lowercase hexadecimal text (digests, report dumps).
#include <cstdint>
#include <span>
#include <string>

namespace veltra {

std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace veltra
