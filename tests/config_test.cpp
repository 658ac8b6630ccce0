#include "config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvarin::config {
namespace {

TEST(ConfigTest, DefaultIsEmpty) {
  Config config;
  EXPECT_TRUE(config.stopwords.empty());
  EXPECT_TRUE(config.ignore_sections.empty());
  EXPECT_TRUE(config.ignore_crossref_sections.empty());
  EXPECT_TRUE(config.ignore_paths.empty());
  EXPECT_TRUE(config.allowlist_concepts.empty());
  EXPECT_FALSE(config.scope_prefix.has_value());
}

TEST(ConfigTest, NormalizeList) {
  struct Case {
    const char* name;
    std::vector<std::string> input;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"empty list", {}, {}},
      {"trim, lower, drop empty, keep order and duplicates",
       {" Foo ", "", "   ", "BAR", "foo"},
       {"foo", "bar", "foo"}},
      {"unicode white space and case", {"\u3000ÄRGER\u00a0", "\t\n"}, {"ärger"}},
      {"lower-casing may lengthen the text", {"\u0130STANBUL"}, {"i\u0307stanbul"}},
      {"inner blanks stay", {"  Deploy  Guide "}, {"deploy  guide"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> input = c.input;
    EXPECT_EQ(normalize_list(input), c.expected) << c.name;
    EXPECT_EQ(input, c.input) << c.name << ": the argument is not changed";
  }
}

}  // namespace
}  // namespace kelvarin::config
