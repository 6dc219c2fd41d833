// International domain names on libidn2: UTS #46 non-transitional processing of NFC input.
#include "platform/idna.hpp"

#include <idn2.h>

#include <memory>

namespace veltra::platform {

namespace {

struct Idn2Free {
  void operator()(char* text) const { idn2_free(text); }
};

}  // namespace

Result<std::string> idna_to_ascii(std::string_view domain) {
  // libidn2 reads a C string: a NUL would end the name early.
  if (domain.contains('\0')) return fail("the domain name holds a NUL");
  char* raw = nullptr;
  const int rc =
      idn2_to_ascii_8z(std::string(domain).c_str(), &raw, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, Idn2Free> converted(raw);
  if (rc != IDN2_OK || !converted) return fail(idn2_strerror(rc));
  return std::string(converted.get());
}

}  // namespace veltra::platform
