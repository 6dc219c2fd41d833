#include "core/log.hpp"

#include <string>

#include "platform/error_output.hpp"

namespace veltra {

void log_line(std::string_view line) noexcept {
  try {
    std::string text(line);
    text.push_back('\n');
    platform::write_error_output(text);
  } catch (...) {
    // A diagnostic line that cannot be written is dropped.
  }
}

}  // namespace veltra
