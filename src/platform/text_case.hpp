#pragma once
// Unicode lower-casing of UTF-8 text, the same whatever the user's language (read errors are
// matched against English words after it). Invalid UTF-8 becomes U+FFFD first.
// Linux implements it on ICU with the root locale: the full case mapping of Unicode, context
// included ("ΣΑΣ" → "σας" with the final sigma; "İ" → "i" + U+0307). Windows implements it on
// LCMapStringEx with the invariant locale and linguistic casing, a mapping of one UTF-16 unit
// to one: no final sigma ("σασ") and "İ" → "i" (measured under Wine 8; real Windows
// unchecked). Letters without such special cases lower-case alike on both.
// Failures of the library are faults and throw.
#include <string>
#include <string_view>

namespace veltra::platform {

std::string unicode_lowercase(std::string_view text);

}  // namespace veltra::platform
