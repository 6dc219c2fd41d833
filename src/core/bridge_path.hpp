#pragma once
// File paths across the JSON bridge. JSON text is UTF-8, a path on Linux is any bytes: a name
// that is not UTF-8 would arrive as U+FFFD and name no file. A path crosses as text in which
// each byte that is not part of valid UTF-8 is written as the private-use character
// U+EF00 + byte (U+EF80–U+EFFF); a character of that range that the path itself holds is written
// byte by byte the same way, so that the text always decodes to exactly the path's bytes. A UTF-8
// path without such characters — nearly every path — crosses unchanged.
#include <filesystem>
#include <string>
#include <string_view>

namespace veltra {

// The path's bytes as bridge text (valid UTF-8).
std::string path_to_bridge_text(std::string_view path);

// The bytes of the path that `text` stands for: the inverse of path_to_bridge_text; any other
// text is taken as the path it spells.
std::string path_from_bridge_text(std::string_view text);

// The file a path's bytes name. They are UTF-8 (the command line's words, a JSON text's): on
// Windows they become the UTF-16 name the system takes, where a std::string alone would be read
// in the ANSI code page and miss every name that it cannot spell. On POSIX systems the bytes
// are the name.
std::filesystem::path file_path(std::string_view bytes);

}  // namespace veltra
