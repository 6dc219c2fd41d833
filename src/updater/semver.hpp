#pragma once
// Semantic versions (semver 2.0.0): parsing and precedence. Build metadata is kept for display
// but never takes part in comparisons.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace veltra::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, empty for a release
  std::string build;                     // ignored for precedence

  std::string to_string() const;
};

// "1.2.3", "1.2.3-rc.1", "1.2.3+build.7", "1.2.3-beta+exp.sha.5114f85". Anything else (a "v"
// prefix, leading zeros, missing parts, empty identifiers) is an error naming the text.
Result<SemVer> parse_semver(std::string_view text);

// Precedence: major, minor, patch numerically; a pre-release sorts before its release;
// pre-release identifiers compare numerically when both are numeric, numeric before
// alphanumeric, otherwise in ASCII order; a shorter identifier list sorts first.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace veltra::updater
