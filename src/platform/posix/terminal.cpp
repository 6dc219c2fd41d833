/*
 * Answers questions about the standard streams through isatty and the window-size ioctl, keeping
 * no state between calls.
 */
#include "platform/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace veltra::platform {

namespace {

int descriptor(StandardStream stream) {
  switch (stream) {
    case StandardStream::Input:
      return STDIN_FILENO;
    case StandardStream::Output:
      return STDOUT_FILENO;
    case StandardStream::Error:
      break;
  }
  return STDERR_FILENO;
}

}  // namespace

bool is_terminal(StandardStream stream) noexcept {
  return ::isatty(descriptor(stream)) == 1;
}

std::optional<int> terminal_columns() noexcept {
  winsize size{};
  // A terminal that does not know its size can report 0 columns from a successful call, so 0
  // counts as unknown too.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return static_cast<int>(size.ws_col);
}

bool enable_terminal_sequences() noexcept {
  return true;
}

void use_binary_mode(StandardStream) noexcept {}

}  // namespace veltra::platform
