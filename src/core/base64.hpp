#pragma once
// Bytes as Base64 text (RFC 4648, section 4: the standard alphabet, '=' padding, no line
// breaks), as HTTP Basic credentials are sent.
#include <cstdint>
#include <span>
#include <string>

namespace veltra {

std::string to_base64(std::span<const std::uint8_t> bytes);

}  // namespace veltra
