#include "core/log.hpp"

#include <atomic>
#include <string>

#include "platform/error_output.hpp"

namespace veltra {

namespace {

std::atomic<bool> log_lines_shown{true};

}  // namespace

void log_line(std::string_view line) noexcept {
  if (!log_lines_shown.load(std::memory_order_relaxed)) return;
  try {
    std::string text(line);
    text.push_back('\n');
    platform::write_error_output(text);
  } catch (...) {
    // A diagnostic line that cannot be written is dropped.
  }
}

void show_log_lines(bool shown) noexcept {
  log_lines_shown.store(shown, std::memory_order_relaxed);
}

}  // namespace veltra
