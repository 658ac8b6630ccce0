/*
 * Checks how the heuristic ranker picks the key names of a document. Candidates come from the
 * concept text, from runs of capitalised words and from acronyms; each is scored by heading hits,
 * section depth, number of occurrences and first position, and the best twelve are kept. When no
 * candidate remains, the document's source stands in with a low set score. The tests repeat the
 * formula locally and compare floats for equality, so the order of operations counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tier1/rankers.hpp"

namespace kelvarin::tier1 {
namespace {

// Every document gets the id "d", so two of them collide in rank_docs unless a test changes one.
// The default source is the text expected when no entity is found.
records::Tier1DocInput doc(std::string content, std::string concept_text = "",
                           std::vector<std::string> headings = {},
                           std::string source = "notes/a.md") {
  records::Tier1DocInput input;
  input.id = "d";
  input.source = std::move(source);
  input.content = std::move(content);
  input.concept_ = std::move(concept_text);
  input.headings = std::move(headings);
  return input;
}

// The score formula, step by step in 32-bit floats.
float score(uint64_t heading_hits, uint64_t depth, uint64_t count, uint64_t first, size_t length) {
  // An empty text counts as length 1, which avoids dividing by zero.
  const float l = float(std::max<size_t>(length, 1));
  const float heading = float(heading_hits) * 1.5f * 1.2f;
  // The logarithm damps repeats: one occurrence adds about 0.55 and three add about 1.11, while
  // each level of depth adds a full 0.7.
  const float middle = float(depth) * 0.7f + std::log(1.0f + float(count)) * 0.8f;
  // Runs from 1.2 at the very start down towards 0.6 at the end, so of two otherwise equal
  // candidates the earlier one ranks higher.
  const float position = ((1.0f - float(first) / l) + 1.0f) * 0.6f;
  // Float addition depends on grouping, and the tests compare exactly, so the sum must be formed
  // in this order.
  return (heading + middle) + position;
}

// Returns the first entity with exactly this text, or null. The pointer leads into the given
// vector and is valid only as long as that vector is.
const records::Tier1Entity* find(const std::vector<records::Tier1Entity>& entities,
                                 std::string_view text) {
  for (const auto& e : entities) {
    if (e.text == text) return &e;
  }
  return nullptr;
}

// Two letters are too few for a candidate, which rules out "AI", "ML" and the trimmed concept
// "ab". An empty source still gives one entity, with empty text and an end of 0.
TEST(HeuristicRanker, NothingFoundGivesTheDocumentItself) {
  struct Case {
    records::Tier1DocInput input;
    std::string text;
  };
  const std::vector<Case> cases = {
      {doc("lower case only, AI and ML", "  ab "), "notes/a.md"},
      {doc("", "   "), "notes/a.md"},
      {doc("nothing here", "", {}, ""), ""},
  };
  for (const Case& c : cases) {
    const auto entities = HeuristicKeyEntityRanker::rank_one(c.input);
    ASSERT_EQ(entities.size(), 1u);
    EXPECT_EQ(entities[0].text, c.text);
    EXPECT_EQ(entities[0].label, "DOC");
    EXPECT_EQ(entities[0].start, 0u);
    EXPECT_EQ(entities[0].end, c.text.size());
    EXPECT_EQ(entities[0].score, 0.3f);
    EXPECT_EQ(entities[0].source, "heuristic-scored");
  }
}

// The concept is trimmed and counts as an occurrence at position 0, so with the two in the content
// the count is 3, although the content first has API at 7. The acronym search finds the same text
// but adds no second entity. The score is 0.7 + 1.109 + 1.2, about 3.009.
TEST(HeuristicRanker, ConceptStaysOneCandidateWithItsOccurrencesCounted) {
  const std::string content = "we use API and the API again";
  const auto entities = HeuristicKeyEntityRanker::rank_one(doc(content, " API "));
  ASSERT_EQ(entities.size(), 1u);
  EXPECT_EQ(entities[0].label, "CONCEPT");
  EXPECT_EQ(entities[0].start, 0u);
  EXPECT_EQ(entities[0].end, 3u);
  EXPECT_EQ(entities[0].score, score(0, 1, 3, 0, content.size()));  // position term 1.2
}

// A run holds at most four words, so the fifth, "Epsilon", starts a new candidate at 23, right
// after the space that follows the first four.
TEST(HeuristicRanker, TitleCaseAndAcronymCandidates) {
  const std::string content = "Alpha Beta Gamma Delta Epsilon met the NASA team.\nRiver\nStone";
  const auto entities = HeuristicKeyEntityRanker::rank_one(doc(content));
  ASSERT_EQ(entities.size(), 4u);
  const records::Tier1Entity* four = find(entities, "Alpha Beta Gamma Delta");
  ASSERT_NE(four, nullptr);
  EXPECT_EQ(four->label, "PROPN");
  EXPECT_EQ(four->start, 0u);
  EXPECT_EQ(four->end, 22u);
  EXPECT_EQ(four->score, score(0, 1, 1, 0, content.size()));
  const records::Tier1Entity* fifth = find(entities, "Epsilon");
  ASSERT_NE(fifth, nullptr);
  EXPECT_EQ(fifth->start, 23u);
  const records::Tier1Entity* acronym = find(entities, "NASA");
  ASSERT_NE(acronym, nullptr);
  EXPECT_EQ(acronym->label, "ACRONYM");
  EXPECT_EQ(acronym->score, score(0, 1, 1, content.find("NASA"), content.size()));
  // Words separated by a line break form one candidate.
  EXPECT_NE(find(entities, "River\nStone"), nullptr);
  // Highest first.
  for (size_t i = 1; i < entities.size(); ++i)
    EXPECT_GE(*entities[i - 1].score, *entities[i].score);
}

TEST(HeuristicRanker, HeadingHitsAndOverlappingSections) {
  // "Usage" is found after "Setup"'s place but listed first, so the sections overlap from Setup
  // to Usage: occurrences starting there lie in two sections.
  const std::string content = "intro Setup text Zulu words Usage more Zulu";
  const std::vector<std::string> headings = {"Usage", "Setup", "About zulu and ZULU", "zulu"};
  const auto entities = HeuristicKeyEntityRanker::rank_one(doc(content, "", headings));
  const records::Tier1Entity* zulu = find(entities, "Zulu");
  ASSERT_NE(zulu, nullptr);
  EXPECT_EQ(zulu->start, content.find("Zulu"));
  // Two headings contain the word in any case, and the one that has it twice counts once. The
  // depth is 2 because the first occurrence, at 17, lies in both sections; the second, at 39, lies
  // past the overlap and does not lower it.
  EXPECT_EQ(zulu->score, score(2, 2, 2, content.find("Zulu"), content.size()));
  const records::Tier1Entity* usage = find(entities, "Usage");
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(usage->score, score(1, 1, 1, content.find("Usage"), content.size()));
  const records::Tier1Entity* setup = find(entities, "Setup");
  ASSERT_NE(setup, nullptr);
  // Setup at 6 opens the overlap and is inside it, depth 2, while Usage at 28 is where it ends and
  // has depth 1.
  EXPECT_EQ(setup->score, score(1, 2, 1, content.find("Setup"), content.size()));
}

TEST(HeuristicRanker, SingleStopwordsAreNeverEntities) {
  struct Case {
    const char* name;
    records::Tier1DocInput input;
    std::vector<std::string> want;  // every entity text, best first
  };
  const std::vector<Case> cases = {
      // Sentence-initial "The" and "This", and "THE" among the acronyms, are stopwords in any
      // case; a phrase that starts with one ("Our Team") and a question word are not.
      {"title case and acronyms",
       doc("The plan is set. This works. Our Team ships THE NEW ROUTER. What now?"),
       {"Our Team", "NEW", "ROUTER", "What"}},
      {"concept", doc("nothing capitalised", " the "), {"notes/a.md"}},
      // With nothing else found the document itself stands in, as for a page without names.
      {"only stopwords", doc("The end. This is it. You AND THEM."), {"notes/a.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts;
    for (const records::Tier1Entity& e : HeuristicKeyEntityRanker::rank_one(c.input))
      texts.push_back(e.text);
    // Comparing the whole list also checks the order and that nothing extra slipped in. Each name
    // in the first case occurs once at equal depth, so position alone ranks them.
    EXPECT_EQ(texts, c.want);
  }
}

// The lowercase "and" between the names keeps them from joining into runs. All fourteen score
// alike except for position, so the last two, Mole and Newt, are cut.
TEST(HeuristicRanker, KeepsTheTwelveBest) {
  std::string content;
  const std::vector<std::string> words = {"Ant", "Bee",  "Cat", "Dog",  "Eel",  "Fox",  "Gnu",
                                          "Hen", "Ibis", "Jay", "Kite", "Lark", "Mole", "Newt"};
  for (const auto& w : words)
    content += w + " and ";
  const auto entities = HeuristicKeyEntityRanker::rank_one(doc(content));
  ASSERT_EQ(entities.size(), 12u);
  EXPECT_EQ(entities.front().text, "Ant");  // the earliest scores highest
  EXPECT_EQ(find(entities, "Mole"), nullptr);
  EXPECT_EQ(find(entities, "Newt"), nullptr);
}

// The budget is spent by matches, not by accepted candidates, so words that are too short still
// use it up.
TEST(HeuristicRanker, MatchBudgetsCountEveryMatch) {
  // 80 two-letter title-case matches use up the budget; the later long word is never seen.
  std::string content;
  // The comma keeps the repeats apart; with spaces alone they would join into longer runs and
  // spend fewer matches.
  for (int i = 0; i < 80; ++i)
    content += "Ab, ";
  content += "Zebra";
  const auto entities = HeuristicKeyEntityRanker::rank_one(doc(content));
  ASSERT_EQ(entities.size(), 1u);
  EXPECT_EQ(entities[0].label, "DOC");
  // One match fewer and it is the 80th.
  const auto within = HeuristicKeyEntityRanker::rank_one(doc(content.substr(4)));
  ASSERT_EQ(within.size(), 1u);
  EXPECT_EQ(within[0].text, "Zebra");
}

// The first two documents share the id "d", so three inputs give two entries and "Apple" is
// replaced by "Banana".
TEST(HeuristicRanker, RankDocsKeysByIdAndTheLaterDocumentWins) {
  records::Tier1DocInput first = doc("Apple pie");
  records::Tier1DocInput second = doc("Banana split");
  records::Tier1DocInput other = doc("Cherry tart");
  other.id = "e";
  const std::vector<records::Tier1DocInput> inputs = {first, second, other};
  auto map = HeuristicKeyEntityRanker().rank_docs(inputs);
  ASSERT_TRUE(map.ok());
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("d")[0].text, "Banana");
  EXPECT_EQ(map->at("e")[0].text, "Cherry");
  // No documents is not an error: the result holds an empty map.
  EXPECT_TRUE(HeuristicKeyEntityRanker().rank_docs({})->empty());
  // Checked at compile time. For the second ranker this is the only check here, and it covers the
  // interface, not the results.
  static_assert(KeyEntityRanker<HeuristicKeyEntityRanker>);
  static_assert(KeyEntityRanker<SpacyKeyEntityRanker>);
}

}  // namespace
}  // namespace kelvarin::tier1
