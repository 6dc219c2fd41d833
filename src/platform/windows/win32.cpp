#include "platform/windows/win32.hpp"

#include <objbase.h>

namespace veltra::platform::windows {

namespace {

// MB_ERR_INVALID_CHARS: fail on invalid UTF-8 instead of writing U+FFFD.
std::optional<std::wstring> convert(std::string_view utf8, DWORD flags) {
  if (utf8.empty()) return std::wstring();
  const int length = static_cast<int>(utf8.size());
  const int size = MultiByteToWideChar(CP_UTF8, flags, utf8.data(), length, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, flags, utf8.data(), length, out.data(), size);
  return out;
}

}  // namespace

std::wstring wide(std::string_view utf8) {
  return convert(utf8, 0).value_or(std::wstring());
}

std::optional<std::wstring> wide_if_valid(std::string_view utf8) {
  return convert(utf8, MB_ERR_INVALID_CHARS);
}

std::string utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::string system_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // A code the system has no message for still yields text: 12345 becomes "error 12345".
  std::wstring text = length ? std::wstring(buffer, length) : L"error " + std::to_wstring(code);
  // FormatMessageW allocated this buffer with LocalAlloc; the text is already copied out.
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  return utf8(text);
}

ComScope::ComScope()
    : initialized_(
          SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}

// Only a successful CoInitializeEx may be balanced. S_FALSE (COM already initialized on this
// thread) counts as success; a thread set up with another threading model fails and must not be
// uninitialized here.
ComScope::~ComScope() {
  if (initialized_) CoUninitialize();
}

namespace {

// The word as it is when it holds none of `special`, else in double quotes, with a quote and the
// backslashes right before it (or before the closing quote) escaped; backslashes elsewhere, as
// in a path, stay as they are.
template <typename Char>
std::basic_string<Char> quoted_word(std::basic_string_view<Char> word,
                                    std::basic_string_view<Char> special) {
  if (!word.empty() && word.find_first_of(special) == std::basic_string_view<Char>::npos) {
    return std::basic_string<Char>(word);
  }
  std::basic_string<Char> out(1, Char('"'));
  std::size_t backslashes = 0;
  for (Char c : word) {
    if (c == Char('\\')) {
      ++backslashes;
      continue;
    }
    out.append(c == Char('"') ? backslashes * 2 + 1 : backslashes, Char('\\'));
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, Char('\\'));  // they precede the closing quote
  out.push_back(Char('"'));
  return out;
}

}  // namespace

std::wstring quoted_argument(const std::wstring& argument) {
  return quoted_word<wchar_t>(argument, L" \t\n\v\"");
}

std::string quoted_command_word(std::string_view word) {
  // Also the characters cmd itself acts on, so that the line can be pasted into a console.
  return quoted_word<char>(word, " \t\n\v\"&|<>^()");
}

}  // namespace veltra::platform::windows
