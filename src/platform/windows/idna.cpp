// International domain names on IdnToAscii (normaliz): IDNA2003, transitional. No flags: like
// libidn2 on Linux, unassigned code points are refused and the STD3 host name rules (letters,
// digits and hyphens only) are left to the caller.
#include "platform/idna.hpp"

#include "platform/windows/win32.hpp"

namespace veltra::platform {

Result<std::string> idna_to_ascii(std::string_view domain) {
  if (domain.empty()) return std::string();
  if (domain.contains('\0')) return fail("the domain name holds a NUL");
  const std::optional<std::wstring> name = windows::wide_if_valid(domain);
  if (!name) return fail("the domain name is not valid UTF-8");
  const int name_size = static_cast<int>(name->size());
  const int size = IdnToAscii(0, name->data(), name_size, nullptr, 0);
  if (size <= 0) return fail(windows::system_error_text(GetLastError()));
  std::wstring ascii(static_cast<std::size_t>(size), L'\0');
  if (IdnToAscii(0, name->data(), name_size, ascii.data(), size) != size) {
    return fail(windows::system_error_text(GetLastError()));
  }
  return windows::utf8(ascii);
}

}  // namespace veltra::platform
