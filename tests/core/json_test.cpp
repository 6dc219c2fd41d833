#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltra {
namespace {

TEST(JsonNesting, CountsArraysAndObjectsButNotBracketsInStrings) {
  const struct {
    std::string text;
    std::size_t limit;
    bool within;
  } cases[] = {
      {"{}", 1, true},
      {"[[]]", 1, false},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      {R"({"text":"[[[[[[[["})", 1, true},    // brackets in a string
      {R"({"t":"\"[[[[","u":[]})", 2, true},  // an escaped quote does not end it
      {R"({"t":"\\","u":[[]]})", 2, false},   // an escaped backslash does
      {"]]]]][[", 2, true},                   // closers never go below zero
      {std::string(100, '[') + std::string(100, ']'), 100, true},
      {std::string(101, '['), 100, false},
      {"", 0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_nesting_within(c.text, c.limit), c.within) << c.text << " / " << c.limit;
}

}  // namespace
}  // namespace veltra
