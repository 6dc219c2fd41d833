/*
 * Pins down how parse_semver accepts, splits and refuses version text, and how compare_precedence
 * ranks the parsed values. The parser returns either a version or an error text, so the tests
 * check the result before they read through it. The ranking tests parse both sides first and
 * compare the parsed versions, never the strings. No state is shared, so the tests can run in any
 * order.
 */
#include "updater/semver.hpp"

#include <gtest/gtest.h>

namespace veltra::updater {
namespace {

TEST(SemVerTest, ParsesEveryPartOfAVersion) {
  // The first hyphen after the patch number starts the pre-release, and later hyphens belong to
  // the identifiers: "rc.1.x-y" splits at the dots into three, the last still "x-y". The build
  // part is kept as one string, dots and hyphen included.
  auto version = parse_semver("1.20.300-rc.1.x-y+build.7.sha-5114f85");
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(version->major, 1u);
  EXPECT_EQ(version->minor, 20u);
  EXPECT_EQ(version->patch, 300u);
  EXPECT_EQ(version->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(version->build, "build.7.sha-5114f85");
  EXPECT_EQ(version->to_string(), "1.20.300-rc.1.x-y+build.7.sha-5114f85");
}

TEST(SemVerTest, RefusesTextThatIsNotASemanticVersion) {
  // Leading zeros are refused in the three numbers and in a numeric pre-release identifier such as
  // "01". The last entry is 2^64, one more than 64 unsigned bits can hold, and must be refused
  // instead of wrapping to 0.
  for (const char* text : {"",          "1",
                           "1.0",       "1.0.0.0",
                           "v1.0.0",    " 1.0.0",
                           "1.0.0 ",    "01.0.0",
                           "1.00.0",    "1.0.00",
                           "1.0.0-",    "1.0.0-rc..1",
                           "1.0.0-01",  "1.0.0-rc.01",
                           "1.0.0+",    "1.0.0+a..b",
                           "1.0.0-r_c", "1.0.0+b@d",
                           "-1.0.0",    "1.-1.0",
                           "a.b.c",     "18446744073709551616.0.0"}) {
    auto version = parse_semver(text);
    ASSERT_FALSE(version) << '"' << text << "\" was accepted";
    EXPECT_EQ(version.error(), std::string("not a semantic version: \"") + text + "\"");
  }
}

TEST(SemVerTest, AcceptsTheEdgesOfTheGrammar) {
  // These sit just inside the limits: 2^64 - 1 still fits, "0a" may start with a zero because the
  // letter makes it non-numeric, build "001" may too, and in "1.0.0--" the pre-release is the
  // single identifier "-".
  for (const char* text : {"0.0.0", "18446744073709551615.0.0", "1.0.0-0", "1.0.0-0a",
                           "1.0.0-alpha-beta", "1.0.0+001", "1.0.0--", "1.0.0-a.-.b+-"}) {
    EXPECT_TRUE(parse_semver(text)) << text;
  }
}

// Each version ranks strictly below the next one.
TEST(SemVerTest, OrdersVersionsByPrecedence) {
  // Numeric identifiers compare as numbers, so beta.2 ranks below beta.11 although text order says
  // otherwise, and they rank below identifiers with letters. A list that continues another ranks
  // above it (alpha, then alpha.1), and a pre-release ranks below its release.
  const std::vector<std::string> ascending = {"0.9.9",
                                              "1.0.0-0",
                                              "1.0.0-2",
                                              "1.0.0-10",
                                              "1.0.0-alpha",
                                              "1.0.0-alpha.1",
                                              "1.0.0-alpha.beta",
                                              "1.0.0-beta",
                                              "1.0.0-beta.2",
                                              "1.0.0-beta.11",
                                              "1.0.0-rc.1",
                                              "1.0.0",
                                              "1.0.1-rc.1",
                                              "1.0.1",
                                              "1.2.0",
                                              "1.10.0",
                                              "2.0.0",
                                              "10.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto lower = parse_semver(ascending[i]);
    auto higher = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(lower && higher);
    EXPECT_EQ(compare_precedence(*lower, *higher), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
    // The reverse comparison catches an ordering that answers "less" whichever way round it is
    // asked.
    EXPECT_EQ(compare_precedence(*higher, *lower), std::strong_ordering::greater)
        << ascending[i + 1] << " > " << ascending[i];
  }
}

TEST(SemVerTest, IgnoresBuildMetadata) {
  for (auto [a, b] : {std::pair{"1.0.0+1", "1.0.0+2"}, std::pair{"1.0.0", "1.0.0+zzz"},
                      std::pair{"1.0.0-rc.1+a", "1.0.0-rc.1+b"}}) {
    auto left = parse_semver(a);
    auto right = parse_semver(b);
    ASSERT_TRUE(left && right);
    EXPECT_EQ(compare_precedence(*left, *right), std::strong_ordering::equal) << a << " = " << b;
  }
}

}  // namespace
}  // namespace veltra::updater
