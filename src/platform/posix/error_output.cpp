/*
 * Repeats write(2) until the text is out, resuming a partial write at the first unsent byte; an
 * error or zero result ends it.
 */
#include "platform/error_output.hpp"

#include <unistd.h>

namespace veltra::platform {

void write_error_output(std::string_view text) noexcept {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace veltra::platform
