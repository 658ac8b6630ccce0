/*
 * Pins the rules for comparing and classifying plain text: the normalized form of a text, which
 * document lines survive heading removal, and which queries ask about the past. Tables of input
 * and expected output run through a loop that prints the input on failure, so a changed rule shows
 * up as a named row.
 */
#include "facts/semantic_relations/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvarin::facts::semantic_relations {
namespace {

TEST(NormalizeTest, ComparisonForm) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The literal with \xff is split in two because a hex escape takes in any hex digits after it,
  // and the b of "byte" is one.
  const Case cases[] = {
      {"The NEW Postgres-15 cluster", "postgres 15 cluster"},
      {"the old one", "one"},
      {"Postgres 15", "postgres 15"},
      {"postgres-15", "postgres 15"},
      {"A an THE new Old current", ""},
      {"  Current   Owner:\tAlice!! ", "owner alice"},
      {"anew another", "anew another"},      // only whole words drop
      {"Ünïcode Straße", "Ünïcode straße"},  // other letters keep their case
      {"数据库 ٣", "数据库 ٣"},              // letters and digits of any script
      {"snake_case/path.v2", "snake case path v2"},
      {"bad\xff"
       "byte",
       "bad byte"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize(c.text), c.expected) << c.text;
}

TEST(ClaimBearingContentTest, DropsMarkdownHeadingLines) {
  struct Case {
    std::string content;
    std::vector<std::string> expected;
  };
  // One to six # marks need whitespace and some text after them to make a heading. A final newline
  // adds no empty line, but a blank line inside the text stays.
  const Case cases[] = {
      {"# Title\nWe use Postgres.\n", {"We use Postgres."}},
      {"  ## Indented\r\nBody\r\n", {"Body"}},
      {"###### six\n####### seven\n", {"####### seven"}},
      {"#hashtag\n#\n###\n#\tTabbed", {"#hashtag", "#", "###"}},
      {"one\n\ntwo", {"one", "", "two"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    for (auto line : claim_bearing_document_content(c.content))
      lines.emplace_back(line);
    EXPECT_EQ(lines, c.expected) << c.content;
  }
  // The heading goes before the text is normalized; otherwise the result would start with an extra
  // "storage".
  EXPECT_EQ(normalized_claim_bearing_content("# Storage\nWe use Postgres\nfor storage."),
            "we use postgres for storage");
}

TEST(HistoricalQueryTest, WholeWordCuePhrases) {
  struct Case {
    std::string query;
    bool expected;
  };
  // The word "before" alone is not a cue: "before changing" fails while "before we changed it"
  // passes.
  const Case cases[] = {
      {"What changed for storage?", true},
      {"what CHANGED", true},
      {"before we changed it", true},
      {"Who owned this before?", true},
      {"show the timeline", true},
      {"PREVIOUSLY used database", true},
      {"the history of deploys", true},
      {"Why did we change the cache", true},
      {"before changing", false},
      {"histories of deploys", false},  // whole words only
      {"what has changed", false},      // consecutive words only
      {"prehistoric", false},
      {"what-changed", true},  // any non-alphanumeric character splits words
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_historical_query(c.query), c.expected) << c.query;
}

}  // namespace
}  // namespace kelvarin::facts::semantic_relations
