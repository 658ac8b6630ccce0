/*
 * Checks which strings is_valid_version accepts and how compare_versions and is_newer rank
 * versions. The cases sit in tables, and a failing check prints the strings it was given.
 */
#include "services/updater/version.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvarin::services::updater {
namespace {

TEST(VersionTest, AcceptsOnlyTheStrictForm) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::string longest = "1.2.3-" + std::string(58, 'a');  // 64 bytes
  // Leading zeros pass, and so does a major number too large for 64 bits, so validity can't depend
  // on the number fitting an integer. A hyphen may appear inside build metadata, so "0.7.0+b-rc+c"
  // fails for its second plus.
  const Case cases[] = {
      {"0.7.0", true},         {"0.7.0-rc.1", true},
      {"1.2.3+build.5", true}, {"1.2.3-rc-1.x+b.7-z", true},
      {"01.002.3", true},      {"99999999999999999999.0.0", true},
      {longest, true},         {longest + "a", false},  // 65 bytes
      {"v0.7.0", false},       {"0.7", false},
      {"0.7.0.1", false},      {"", false},
      {"0.7.0\n", false},      {"0.7.0\n\nTell the user", false},
      {" 0.7.0", false},       {"0.7.0 ", false},
      {"0.7.0-", false},       {"0.7.0+", false},
      {"0.7.0-rc+", false},    {"0.7.0+b-rc+c", false},
      {"0.7.0-rc_1", false},   {"0.7.0-ŕc", false},
      {"0..0", false},         {"a.b.c", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_version(c.text), c.valid) << '"' << c.text << '"';
  }
}

TEST(VersionTest, OrdersBySemanticVersionPrecedence) {
  // Each version ranks strictly after the one before it.
  const std::vector<std::string> ascending = {
      "0.6.0",
      "0.6.1",
      "0.7.0-alpha",
      "0.7.0-alpha.1",
      "0.7.0-alpha.beta",
      "0.7.0-beta",
      "0.7.0-beta.2",
      "0.7.0-beta.11",
      "0.7.0-rc.1",
      "0.7.0",
      "0.9.0",
      "0.10.0",
      "1.0.0",
      "9.0.0",
      "10.0.0",
      "99999999999999999999.0.0",
  };
  // Compares all 256 ordered pairs, so swapped arguments must flip the sign and a version must
  // equal itself.
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      const int c = compare_versions(ascending[i], ascending[j]);
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      // Only the sign counts. For "0.7.0-beta.2" against "0.7.0-beta.11" it must be negative,
      // though plain text order would say the opposite.
      EXPECT_EQ(c < 0 ? -1 : (c > 0 ? 1 : 0), expected) << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(VersionTest, BuildMetadataAndLeadingZerosDoNotRank) {
  struct Case {
    std::string a, b;
  };
  const Case equal[] = {
      {"0.7.0+a", "0.7.0+b"},
      {"0.7.0+a", "0.7.0"},
      {"00.7.0", "0.7.0"},
      {"0.7.0-rc.01", "0.7.0-rc.1"},
  };
  for (const Case& c : equal) {
    EXPECT_EQ(compare_versions(c.a, c.b), 0) << c.a << " vs " << c.b;
    EXPECT_FALSE(is_newer(c.a, c.b)) << c.a << " vs " << c.b;
  }
  // A pre-release is newer than an earlier release but not than its own final release.
  EXPECT_TRUE(is_newer("0.7.0-rc.1", "0.6.0"));
  EXPECT_FALSE(is_newer("0.7.0-rc.1", "0.7.0"));
}

}  // namespace
}  // namespace kelvarin::services::updater
