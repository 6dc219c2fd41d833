// International domain names through the platform's seam (libidn2 on Linux, IdnToAscii on
// Windows). Where the two systems follow other rules, each expectation says which system it is
// for.
#include "platform/idna.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltra::platform {
namespace {

TEST(IdnaToAscii, ConvertsNamesToTheirAsciiForm) {
  const struct {
    const char* name;
    const char* ascii;
  } cases[] = {
      {"", ""},
      {"bücher.example", "xn--bcher-kva.example"},
      {"BÜCHER.example", "xn--bcher-kva.example"},
      {"футбол.рф", "xn--90auioef.xn--p1ai"},
      {"ü.", "xn--tda."},
#ifdef _WIN32
      // IDNA2003, transitional: "ß" is mapped to "ss", another name than on Linux.
      {"faß.de", "fass.de"},
#else
      // UTS #46 non-transitional (IDNA2008): "ß" stays and is encoded.
      {"faß.de", "xn--fa-hia.de"},
#endif
  };
  for (const auto& c : cases) {
    const Result<std::string> ascii = idna_to_ascii(c.name);
    ASSERT_TRUE(ascii) << c.name << ": " << ascii.error();
    EXPECT_EQ(*ascii, c.ascii) << c.name;
  }
}

TEST(IdnaToAscii, RefusesWhatIsNoValidName) {
  const std::string cases[] = {
      "\xCD\xB8.example",                       // U+0378, not assigned
      "ü" + std::string(63, 'a') + ".example",  // a label over 63 bytes once encoded
      "\xC3.example",                           // invalid UTF-8
      std::string("\xC3\xBC\0x.example", 11),   // a NUL, which would end a C string early
  };
  for (const auto& name : cases) {
    EXPECT_FALSE(idna_to_ascii(name)) << name;
  }
}

}  // namespace
}  // namespace veltra::platform
