// Lower-casing through the platform's seam (ICU on Linux, LCMapStringEx on Windows). Where the
// two systems' libraries follow other rules, each expectation says which system it is for.
#include "platform/text_case.hpp"

#include <gtest/gtest.h>

namespace veltra::platform {
namespace {

TEST(TextCase, LowerCasesAsTheSystemsLibraryDoes) {
  const struct {
    const char* text;
    const char* lower;
  } cases[] = {
      {"", ""},
      // The user's language changes nothing: "I" is "i" (a Turkish locale would give "ı").
      {"hidapi error: Read TIMEOUT", "hidapi error: read timeout"},
      {"ÀÉÎÕÜ ÇÑ Ж Ω", "àéîõü çñ ж ω"},
      // Invalid UTF-8 becomes U+FFFD.
      {"A\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},
#ifdef _WIN32
      // LCMapStringEx with linguistic casing maps one UTF-16 unit to one and sees no context:
      // no word-final sigma, and "İ" becomes a plain "i" (measured under Wine 8).
      {"ÉCHEC Ω ΣΑΣ İ", "échec ω σασ i"},
#else
      // ICU's full mapping: the word-final sigma "ς", and "İ" becomes "i" + U+0307 (dot above).
      {"ÉCHEC Ω ΣΑΣ İ", "échec ω σας i\xCC\x87"},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode_lowercase(c.text), c.lower) << c.text;
  }
}

}  // namespace
}  // namespace veltra::platform
