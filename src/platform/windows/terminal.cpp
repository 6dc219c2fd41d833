/*
 * Asks the console behind the standard streams what it is and can do, and sets how the streams
 * treat bytes. Handles are fetched anew on each call, so a redirected stream is seen as it is at
 * that moment. Failures come back as false or nullopt, not as errors.
 */
#include "platform/terminal.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace veltra::platform {

namespace {

DWORD handle_id(StandardStream stream) {
  switch (stream) {
    case StandardStream::Input:
      return STD_INPUT_HANDLE;
    case StandardStream::Output:
      return STD_OUTPUT_HANDLE;
    case StandardStream::Error:
      break;
  }
  return STD_ERROR_HANDLE;
}

}  // namespace

bool is_terminal(StandardStream stream) noexcept {
  // A console handle answers GetConsoleMode; a pipe or a file does not.
  HANDLE handle = GetStdHandle(handle_id(stream));
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode) != 0;
}

std::optional<int> terminal_columns() noexcept {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return std::nullopt;
  // The visible window, not the wider scroll buffer; both edges are inclusive, so Left 0 and Right
  // 119 make 120 columns.
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (columns <= 0) return std::nullopt;
  return columns;
}

bool enable_terminal_sequences() noexcept {
  HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(handle, &mode)) return false;
  // Adds the flag to the current mode so that the other output settings stay.
  return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// Text mode would turn each "\n" written into "\r\n", and on input also take Ctrl+Z as the end.
void use_binary_mode(StandardStream stream) noexcept {
  std::FILE* file = stream == StandardStream::Input    ? stdin
                    : stream == StandardStream::Output ? stdout
                                                       : stderr;
  (void)::_setmode(::_fileno(file), _O_BINARY);
}

}  // namespace veltra::platform
