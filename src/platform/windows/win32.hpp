#pragma once
// Helpers at the Win32 boundary: the API speaks UTF-16, the rest of the program UTF-8; shell
// calls want COM on their thread.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace veltra::platform::windows {

// Invalid UTF-8 becomes U+FFFD.
std::wstring wide(std::string_view utf8);
// nullopt when the text is not valid UTF-8.
std::optional<std::wstring> wide_if_valid(std::string_view utf8);
std::string utf8(std::wstring_view wide);

// One argument of a command line as the C runtime's parser (CommandLineToArgvW) reads it
// back: quoted when it holds blanks or quotes, with the backslashes before a quote doubled.
std::wstring quoted_argument(const std::wstring& argument);
// The same for a UTF-8 word of a line for a person to paste into a console (cmd): quoted also
// when it holds a character cmd acts on.
std::string quoted_command_word(std::string_view word);

// The system's message for an error code, e.g. from GetLastError(), without the line break.
std::string system_error_text(DWORD code);

// COM for the duration of one shell call on this thread (some shell handlers need it).
class ComScope {
 public:
  ComScope();
  ~ComScope();
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool initialized_;
};

}  // namespace veltra::platform::windows
