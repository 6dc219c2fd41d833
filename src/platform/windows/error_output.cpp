/*
 * Sends text straight to file descriptor 2, repeating after partial writes until nothing is left
 * or a write fails.
 */
#include "platform/error_output.hpp"

#include <io.h>

#include <climits>

namespace veltra::platform {

void write_error_output(std::string_view text) noexcept {
  constexpr int kStandardError = 2;
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // _write returns the count as an int, so no chunk exceeds INT_MAX.
    const unsigned chunk = left > INT_MAX ? INT_MAX : static_cast<unsigned>(left);
    const int written = _write(kStandardError, data, chunk);
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace veltra::platform
