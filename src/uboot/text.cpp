/*
 * Formats numbers with snprintf; the width counts digits only, so 0xFB at width 4 gives 0x00fb.
 */
#include "uboot/text.hpp"

#include <cstdio>

namespace veltra {

std::string hex_text(std::uint64_t value, int digits) {
  char buffer[24];
  int length = std::snprintf(buffer, sizeof buffer, "0x%0*llx", digits,
                             static_cast<unsigned long long>(value));
  return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace veltra
