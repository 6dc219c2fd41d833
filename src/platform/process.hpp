#pragma once
// This program's own file, and starting programs that outlive this process (a restart after
// an update).
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace veltra::platform {

// The file that starts this program again: the running executable, or the bundle file it runs
// from where the system mounts one (an AppImage). nullopt when the system does not say.
std::optional<std::filesystem::path> program_file();

// The words of this program's command line, its own name first, in UTF-8: main's `argv` on
// POSIX systems; on Windows the wide command line the system keeps (main's `argv` is in the
// ANSI code page there, which cannot hold every file name).
std::vector<std::string> command_line_words(int argc, char** argv);

// `word` as one word of a command line for this system's shell (a POSIX shell; cmd on
// Windows), quoted only where it must be, for a person to paste.
std::string shell_word(std::string_view word);

// Starts `command_line[0]` (a path, not searched for) with the other words as its arguments and
// does not wait for it; it runs on when this process ends. It starts with no termination
// requests held, whatever this process holds. The error reads "<program>: <reason>".
Status start_detached_process(std::span<const std::string> command_line);

}  // namespace veltra::platform
