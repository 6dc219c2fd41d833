/*
 * Turns locale names into the page's language tags. Each name passes through a filter that gives
 * back either a tag or an empty string; the caller drops the empty ones and the repeats and keeps
 * the input order.
 */
#include "shell/platform/gtk/languages.hpp"

#include <algorithm>
#include <cctype>

namespace veltra::gtk {

namespace {

bool is_alpha_run(const std::string& text) {
  return !text.empty() &&
         std::ranges::all_of(text, [](unsigned char c) { return std::isalpha(c); });
}

// "en_US" → "en-US", "de" → "de"; empty for "C", "POSIX", codesets and modifiers.
std::string tag_of(const std::string& name) {
  // "en_US.UTF-8" is dropped whole, not trimmed, so its language counts only if the list also
  // holds "en_US" or "en".
  if (name.find_first_of(".@") != std::string::npos) return {};
  auto underscore = name.find('_');
  std::string language = name.substr(0, underscore);
  // The two-to-three letter limit rejects "C" and "POSIX".
  if (language.size() < 2 || language.size() > 3 || !is_alpha_run(language)) return {};
  std::ranges::transform(language, language.begin(),
                         [](unsigned char c) { return std::tolower(c); });
  if (underscore == std::string::npos) return language;
  std::string region = name.substr(underscore + 1);
  // Digits are allowed for numeric regions, as in "es_419".
  if (!is_alpha_run(region) && !std::ranges::all_of(region, ::isdigit)) return {};
  std::ranges::transform(region, region.begin(), [](unsigned char c) { return std::toupper(c); });
  return language + "-" + region;
}

}  // namespace

std::vector<std::string> page_languages(const std::vector<std::string>& locale_names) {
  std::vector<std::string> tags;
  for (const auto& name : locale_names) {
    std::string tag = tag_of(name);
    if (!tag.empty() && std::ranges::find(tags, tag) == tags.end()) tags.push_back(tag);
  }
  if (tags.empty()) tags.push_back("en-US");
  return tags;
}

}  // namespace veltra::gtk
