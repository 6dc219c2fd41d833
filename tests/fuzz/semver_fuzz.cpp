// Semantic versions: parsing and precedence. Input: up to three versions, one per line.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "updater/semver.hpp"

namespace {

using veltra::updater::compare_precedence;
using veltra::updater::SemVer;

// Comparing zero with an ordering swaps its sides: less becomes greater, and equal stays equal.
std::strong_ordering reversed(std::strong_ordering order) {
  return 0 <=> order;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = veltra::fuzz::as_text(data, size);
  std::vector<SemVer> versions;
  for (int line = 0; line < 3; ++line) {
    const std::size_t end = text.find('\n');
    const std::string_view part = text.substr(0, end);
    auto parsed = veltra::updater::parse_semver(part);
    if (parsed) {
      // A valid version is written back exactly as it was read.
      FUZZ_CHECK(parsed->to_string() == part, parsed->to_string());
      FUZZ_CHECK(compare_precedence(*parsed, *parsed) == 0, parsed->to_string());
      versions.push_back(std::move(*parsed));
    } else {
      // A refused line is left out of the comparisons below, but the lines after it are still
      // read.
      FUZZ_CHECK(parsed.error().find("not a semantic version") == 0, parsed.error());
    }
    // This must come before the prefix is removed: npos + 1 wraps to 0, so the last line would be
    // read again.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  for (const auto& a : versions) {
    // Pairs run in both orders and include a version with itself.
    for (const auto& b : versions) {
      const auto ab = compare_precedence(a, b);
      FUZZ_CHECK(ab == reversed(compare_precedence(b, a)), a.to_string() + " vs " + b.to_string());
      // Build metadata takes no part.
      SemVer a_without_build = a;
      // Only the copy of a loses its build metadata, while b keeps its own.
      a_without_build.build.clear();
      FUZZ_CHECK(compare_precedence(a_without_build, b) == ab, a.to_string());
      for (const auto& c : versions) {
        // Precedence must be transitive: with 1.0.0, 1.1.0 and 2.0.0 as a, b and c, both steps
        // hold, so a must not rank above c.
        if (ab <= 0 && compare_precedence(b, c) <= 0) {
          FUZZ_CHECK(compare_precedence(a, c) <= 0,
                     a.to_string() + " <= " + b.to_string() + " <= " + c.to_string());
        }
      }
    }
  }
  return 0;
}
