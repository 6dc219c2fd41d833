/*
 * Builds the error text for HID failures and converts UTF-16 and wide strings to UTF-8. Both
 * converters check each code point and then pass it to one shared encoder; a single invalid value
 * rejects the whole string instead of being replaced.
 */
#include "hid/hid_api.hpp"

namespace veltra {

std::string hid_error_text(const std::optional<std::string>& message) {
  if (!message) return "hidapi error: (could not get error message)";
  return "hidapi error: " + *message;
}

namespace {

// Does no checking of its own, so callers must pass valid code points. U+20AC takes the three-byte
// branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t code = text[i];
    if (code >= 0xDC00 && code <= 0xDFFF) return std::nullopt;  // a low half on its own
    if (code >= 0xD800 && code <= 0xDBFF) {
      // A high half at the very end reads as 0, which fails the range test below.
      const char32_t low = i + 1 < text.size() ? text[i + 1] : 0;
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;  // a high half on its own
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    append_utf8(out, code);
  }
  return out;
}

// hidapi's strings are in wchar_t: UTF-32 code points where it has 32 bits (Linux, hidraw),
// UTF-16 where it has 16 (Windows).
std::optional<std::string> wide_to_utf8(const wchar_t* text) {
  if (!text) return std::nullopt;
  if constexpr (sizeof(wchar_t) == 2) {
    // The view is built from the pointer alone, so it ends at the terminating NUL.
    return utf16_to_utf8(reinterpret_cast<const char16_t*>(text));
  } else {
    std::string out;
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
      const auto code = static_cast<char32_t>(*p);
      if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
      append_utf8(out, code);
    }
    return out;
  }
}

}  // namespace veltra
