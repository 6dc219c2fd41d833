// The page's languages from the process locale: always valid language tags.
#include <gtest/gtest.h>

#include "shell/platform/gtk/languages.hpp"

namespace veltra::gtk {
namespace {

TEST(PageLanguages, LocaleNamesBecomeLanguageTagsAndCBecomesEnglish) {
  using Tags = std::vector<std::string>;
  // Each pair holds locale names in order and the tags they must give. Charset and modifier
  // suffixes are dropped and repeats merged, so `en_US.UTF-8` and `en_US` give one `en-US`; `C`
  // adds nothing beside a real language and becomes `en-US` alone.
  const std::pair<Tags, Tags> cases[] = {
      {{"C"}, {"en-US"}},
      {{"POSIX"}, {"en-US"}},
      {{}, {"en-US"}},
      {{"C.UTF-8", "C"}, {"en-US"}},
      {{"en_US.UTF-8", "en_US", "en.UTF-8", "en", "C"}, {"en-US", "en"}},
      {{"de_DE@euro", "de_DE", "de", "C"}, {"de-DE", "de"}},
      {{"fr_CA", "fr", "en_GB", "en"}, {"fr-CA", "fr", "en-GB", "en"}},
      {{"es_419", "es"}, {"es-419", "es"}},
      {{"en_us", "EN"}, {"en-US", "en"}},
  };
  for (const auto& [names, tags] : cases)
    EXPECT_EQ(page_languages(names), tags);
}

}  // namespace
}  // namespace veltra::gtk
