/*
 * Checks that plural and singular undo each other on known pairs and leave a word alone that
 * already has the wanted form. In a phrase only the last word changes, as in "deploy guide" and
 * "deploy guides".
 */
#include "workspace/rules/inflection.hpp"

#include <gtest/gtest.h>

namespace kelvarin::workspace::rules::inflection {
namespace {

TEST(InflectionTest, PluralAndSingular) {
  struct Case {
    const char* singular;
    const char* plural;
  };
  const Case cases[] = {
      {"deploy guide", "deploy guides"},
      {"policy", "policies"},
      {"day", "days"},
      {"class", "classes"},
      {"status", "statuses"},
      {"box", "boxes"},
      {"branch", "branches"},
      {"analysis", "analyses"},
      {"child", "children"},
      {"person", "people"},
      {"knife", "knives"},
      {"hero", "heroes"},
      {"photo", "photos"},
      {"matrix", "matrices"},
      {"movie", "movies"},
      {"database", "databases"},
      {"process", "processes"},
      {"bus", "buses"},
      {"cause", "causes"},
      {"release note", "release notes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plural(c.singular), c.plural) << c.singular;
    EXPECT_EQ(singular(c.plural), c.singular) << c.plural;
    // Applying a form twice must change nothing, since callers may pass a name in either number.
    EXPECT_EQ(plural(c.plural), c.plural) << c.plural << " is plural already";
    EXPECT_EQ(singular(c.singular), c.singular) << c.singular << " is singular already";
  }
}

// These words have one form for both numbers. A text that is empty or ends in a blank has no last
// word to inflect and comes back as it was.
TEST(InflectionTest, UnchangedWords) {
  for (const char* word :
       {"software", "news", "sheep", "japanese", "release metadata", "", "x ", "deploy "}) {
    EXPECT_EQ(plural(word), word) << word;
    EXPECT_EQ(singular(word), word) << word;
  }
}

}  // namespace
}  // namespace kelvarin::workspace::rules::inflection
