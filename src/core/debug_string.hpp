#pragma once
#include <string>
#include <string_view>

namespace veltra {

// The text in double quotes with quotes, backslashes and control characters escaped
// (\" \\ \n \r \t \0, others as \u{1b}); invalid UTF-8 bytes become U+FFFD.
std::string debug_quoted(std::string_view text);

// Decodes UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace veltra
