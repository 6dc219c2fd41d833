#pragma once
// Whether the program's standard streams are attached to a terminal (an interactive console),
// and how wide it is: a command-line tool draws progress bars only for a person watching.
#include <optional>

namespace veltra::platform {

enum class StandardStream { Input, Output, Error };

// True when the stream is a terminal; false for a pipe, a file or a closed stream.
bool is_terminal(StandardStream stream) noexcept;

// The width in columns of the terminal on standard output; nullopt when it is none or cannot
// tell.
std::optional<int> terminal_columns() noexcept;

// Lets the terminal on standard output interpret ANSI escape sequences (cursor movement, line
// clearing). A no-op where terminals always do; false when it could not be enabled.
bool enable_terminal_sequences() noexcept;

// Makes the stream carry bytes exactly as written and read: no "\r\n" for "\n" on the way out,
// no "\r" dropped and no end of input at a Ctrl+Z byte on the way in (a JSON-lines peer reads
// and writes UTF-8 bytes). A no-op where streams never translate.
void use_binary_mode(StandardStream stream) noexcept;

}  // namespace veltra::platform
