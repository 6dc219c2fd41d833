// Lower-casing on LCMapStringEx. The invariant locale, so that the user's language changes
// nothing (a Turkish one would lower "I" to the dotless "ı" and "TIMEOUT" would no longer read
// "timeout"); linguistic casing, because the default casing is the file system's table, which
// leaves letters such as "İ" as they are (Wine 8 does), while the linguistic one follows
// Unicode's case mapping, as ICU does on Linux, one UTF-16 unit to one.
#include "platform/text_case.hpp"

#include <climits>
#include <stdexcept>

#include "platform/windows/win32.hpp"

namespace veltra::platform {

std::string unicode_lowercase(std::string_view text) {
  if (text.empty()) return {};
  const std::wstring source = windows::wide(text);  // invalid UTF-8 becomes U+FFFD
  if (source.size() > INT_MAX) throw std::length_error("unicode_lowercase: text too long");
  constexpr DWORD kFlags = LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING;
  const int source_size = static_cast<int>(source.size());
  const int size = LCMapStringEx(LOCALE_NAME_INVARIANT, kFlags, source.data(), source_size, nullptr,
                                 0, nullptr, nullptr, 0);
  std::wstring lower(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size <= 0 || LCMapStringEx(LOCALE_NAME_INVARIANT, kFlags, source.data(), source_size,
                                 lower.data(), size, nullptr, nullptr, 0) != size) {
    throw std::runtime_error("LCMapStringEx: " + windows::system_error_text(GetLastError()));
  }
  return windows::utf8(lower);
}

}  // namespace veltra::platform
