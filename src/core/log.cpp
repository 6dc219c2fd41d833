#include "core/log.hpp"

#include <unistd.h>

#include <string>

namespace veltra {

void log_line(std::string_view line) noexcept {
  try {
    std::string text(line);
    text.push_back('\n');
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t written = ::write(STDERR_FILENO, data, left);
      if (written <= 0) return;
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  } catch (...) {
    // A diagnostic line that cannot be written is dropped.
  }
}

}  // namespace veltra
