#pragma once
// The page's languages (navigator.language, Accept-Language) from the process's locale. A
// process started without a locale reports "C", which is no language tag: the page's Intl
// calls would throw on it.
#include <string>
#include <vector>

namespace veltra::gtk {

// BCP 47 tags ("en-US", "de") from locale names as GLib lists them ("en_US.UTF-8", "en_US",
// "en", "C"), most preferred first, without duplicates; "en-US" when none is a language.
std::vector<std::string> page_languages(const std::vector<std::string>& locale_names);

}  // namespace veltra::gtk
