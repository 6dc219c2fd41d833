#include "hid/hid_api.hpp"

namespace veltra {

std::string hid_error_text(const std::optional<std::string>& message) {
  if (!message) return "hidapi error: (could not get error message)";
  return "hidapi error: " + *message;
}

namespace {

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

// On Linux wchar_t holds UTF-32 code points, which is what hidapi's hidraw backend produces.
std::optional<std::string> wide_to_utf8(const wchar_t* text) {
  static_assert(sizeof(wchar_t) == 4, "hidapi strings are UTF-32 on this platform");
  if (!text) return std::nullopt;
  std::string out;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    const auto code = static_cast<char32_t>(*p);
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    append_utf8(out, code);
  }
  return out;
}

}  // namespace veltra
