/*
 * Checks how a segment's records are condensed into four weight maps (terms, entities, topics and
 * local memory) and how a query is scored against them. The building tests feed small records
 * through from_index and compare the resulting shares with fractions worked out by hand. The
 * scoring tests skip that step and start from handmade(), so that a wrong score points at the
 * formula and not at the building. Scoring calls that need a catalog get kNoSegments, which keeps
 * idf at 1 and out of the expected values. The last test hands an earlier summary back to
 * from_index, where reused shares must give exactly the sums of a fresh build.
 */
#include "segments/catalog/summary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "segment_fixture.hpp"
#include "segments/catalog/catalog.hpp"

namespace kelvarin::segments::catalog {
namespace {

using routing::SegmentRoutingStrategy;
using testing::entity;
using testing::index_of;
using testing::record;
using testing::term;

// A catalog without segments: idf 1 for every term.
const SegmentCatalog kNoSegments;

TEST(RoutingSummaryTest, EmptyIndexGivesEmptyMapsAndZeroScores) {
  const SegmentRoutingSummary summary = SegmentRoutingSummary::from_index(index_of({}));
  EXPECT_TRUE(summary.terms.empty() && summary.entities.empty() && summary.topics.empty() &&
              summary.local_memory.empty());
  const TermSet query{"jazz", "budget"};
  EXPECT_FALSE(summary.covers_term("jazz"));
  EXPECT_EQ(summary.local_term_weight("jazz"), 0.0f);
  for (auto strategy : routing::kAllSegmentRoutingStrategies) {
    const float score = summary.score_query_terms_with_strategy(query, strategy, kNoSegments);
    // An empty distribution gives the query's terms no share at all, so their divergence is
    // unbounded and the score is minus infinity, below every finite score. An empty query has
    // nothing to diverge and scores 0 even against an empty summary.
    if (strategy == SegmentRoutingStrategy::DistributionDivergence) {
      EXPECT_EQ(score, -std::numeric_limits<float>::infinity());
      EXPECT_EQ(summary.score_query_terms_with_strategy({}, strategy, kNoSegments), 0.0f);
    } else {
      EXPECT_EQ(score, 0.0f) << static_cast<int>(strategy);
    }
  }
  EXPECT_EQ(summary.team_coverage_gain(query, kNoSegments, {}), 0.0f);
}

TEST(RoutingSummaryTest, ImportantTermsEntitiesAndTopics) {
  auto r = record("d1", "");
  r.important_terms = {term("saxophone solos", 0.02f), term("running runs", 0.5f),
                       term("the of", 0.9f), term("budget", std::nanf(""))};
  r.key_entities = {entity("Alice", "PERSON"), entity("Bruno", "PERSON", 3.0f)};
  r.probable_topic = "Jazz concerts";
  const SegmentRoutingSummary s = SegmentRoutingSummary::from_index(index_of({r}));
  // 0.02 counts 0.1 per distinct token; "running runs" is one token "run"; stopwords give
  // nothing; NaN counts 0.1. Sum 0.1 + 0.1 + 0.5 + 0.1 = 0.8.
  EXPECT_EQ(s.terms.size(), 4u);
  EXPECT_FLOAT_EQ(s.terms.at("saxophon"), 0.1f / 0.8f);
  EXPECT_FLOAT_EQ(s.terms.at("solo"), 0.1f / 0.8f);
  EXPECT_FLOAT_EQ(s.terms.at("run"), 0.5f / 0.8f);
  EXPECT_FLOAT_EQ(s.terms.at("budget"), 0.1f / 0.8f);
  // An entity without a score weighs 1.0.
  EXPECT_FLOAT_EQ(s.entities.at("alic"), 0.25f);
  // Alice's default 1.0 and Bruno's 3.0 add up to 4, so Bruno holds 3 / 4.
  EXPECT_FLOAT_EQ(s.entities.at("bruno"), 0.75f);
  // A topic has no score of its own: its two stemmed tokens split the whole weight evenly.
  EXPECT_EQ(s.topics, (WeightMap{{"concert", 0.5f}, {"jazz", 0.5f}}));
}

TEST(RoutingSummaryTest, NounPhraseEntitiesAddTheirPlainWords) {
  auto r = record("d1", "");
  // The score 2.0 cancels out of the shares: this is the only entity, and each map is divided by
  // its sum.
  r.key_entities = {entity("the Blue Running Shoes", "NP", 2.0f, "quiset-np")};
  const SegmentRoutingSummary s = SegmentRoutingSummary::from_index(index_of({r}));
  // Stemmed distinct tokens blue, run, shoe, plus the plain words blue, running, shoes (the
  // stopword "the" dropped): blue weighs twice, total 6 shares.
  EXPECT_EQ(s.entities.size(), 5u);
  EXPECT_FLOAT_EQ(s.entities.at("blue"), 2.0f / 6.0f);
  EXPECT_FLOAT_EQ(s.entities.at("run"), 1.0f / 6.0f);
  EXPECT_FLOAT_EQ(s.entities.at("running"), 1.0f / 6.0f);
  EXPECT_FLOAT_EQ(s.entities.at("shoes"), 1.0f / 6.0f);

  auto plain = record("d1", "");
  // Only the last argument differs from the entity above. Without "quiset-np" the plain words are
  // not added, which leaves the three stems blue, run and shoe.
  plain.key_entities = {entity("the Blue Running Shoes", "NP", 2.0f, "other")};
  EXPECT_EQ(SegmentRoutingSummary::from_index(index_of({plain})).entities.size(), 3u);
}

TEST(RoutingSummaryTest, ActivationWindowLiftsWordsBeforeABoostedWord) {
  // cat enters with 0.04 and decays to 0.0328 when dog arrives; dog's boost (0.04 + 0.5) lifts
  // it by 0.54 x 0.08 before both add their window weights.
  auto boosted = record("d1", "cat dog");
  boosted.important_terms = {term("dog", 0.5f)};
  const WeightMap local = SegmentRoutingSummary::from_index(index_of({boosted})).local_memory;
  // cat gets 0.04 on its own arrival and 0.0328 + 0.0432 = 0.076 when dog arrives, 0.116 in all.
  // With dog's 0.54 the sum is 0.656, so the shares are about 0.177 and 0.823.
  const double cat = 0.04 + (0.04 * 0.82 + 0.54 * 0.08);
  const double dog = 0.54;
  EXPECT_NEAR(local.at("cat"), cat / (cat + dog), 1e-6);
  EXPECT_NEAR(local.at("dog"), dog / (cat + dog), 1e-6);

  // A plain word leaves the window when the fifth word after it arrives: cat is gone before dog,
  // rug (three words before dog) is still there.
  const std::string text = "cat lamp desk rug vase sofa dog";
  auto plain = record("d1", text);
  auto lifted = record("d1", text);
  lifted.important_terms = {term("dog", 0.5f)};
  const WeightMap a = SegmentRoutingSummary::from_index(index_of({plain})).local_memory;
  const WeightMap b = SegmentRoutingSummary::from_index(index_of({lifted})).local_memory;
  ASSERT_EQ(a.size(), 7u);
  // The boost changes the total that both maps were divided by, so single shares of a and b cannot
  // be compared; ratios inside one map can. cat and lamp are both out of the window when dog
  // arrives, so their ratio must not move, while rug has to gain on cat.
  EXPECT_NEAR(a.at("cat") / a.at("lamp"), b.at("cat") / b.at("lamp"), 1e-6);
  EXPECT_GT(b.at("rug") / b.at("cat"), a.at("rug") / a.at("cat") * 1.1);
}

TEST(RoutingSummaryTest, LocalMemoryKeepsMultiByteWordsAndDropsShortOnes) {
  // The limit is on bytes, not characters: a, b and 7 take one byte each and go, while the single
  // Han character takes three and stays. "the" goes as a stopword.
  auto r = record("d1", "a b 7 the cat 猫");
  const WeightMap local = SegmentRoutingSummary::from_index(index_of({r})).local_memory;
  EXPECT_EQ(local.size(), 2u);
  EXPECT_TRUE(local.contains("cat"));
  EXPECT_TRUE(local.contains("猫"));
}

TEST(RoutingSummaryTest, LocalMemoryIsCutTo24PerRecordAnd96Overall) {
  std::vector<records::DocRecord> records;
  for (int d = 0; d < 6; ++d) {
    std::string text;
    // The first letter differs per record, so no two records share a word. That makes 6 x 40 = 240
    // distinct words, 6 x 24 = 144 after the cut per record and 96 after the overall cut.
    for (int w = 0; w < 40; ++w)
      text += std::string(1, static_cast<char>('a' + d)) + "w" + std::to_string(w) + "x ";
    records.push_back(record("d" + std::to_string(d), text));
  }
  const WeightMap local = SegmentRoutingSummary::from_index(index_of(records)).local_memory;
  EXPECT_EQ(local.size(), 96u);
  float sum = 0.0f;
  for (const auto& [key, weight] : local)
    sum += weight;
  // The shares must be scaled after the last cut; scaled only before it, the 96 survivors would
  // add up to less than 1.
  EXPECT_NEAR(sum, 1.0f, 1e-5);
}

// Each map adds up to 1, and the keys are spread so that each meets a different mix of evidence: x
// is missing only from topics, y is in entities and topics, e in entities and local memory, and t
// in terms alone.
SegmentRoutingSummary handmade() {
  SegmentRoutingSummary s;
  s.terms = {{"x", 0.5f}, {"t", 0.5f}};
  s.entities = {{"x", 0.2f}, {"y", 0.4f}, {"e", 0.4f}};
  s.topics = {{"y", 1.0f}};
  s.local_memory = {{"x", 0.3f}, {"e", 0.7f}};
  return s;
}

TEST(RoutingSummaryTest, TermLookups) {
  const SegmentRoutingSummary s = handmade();
  // A term's weight adds its share in each map, scaled by 1 for terms, 1.8 for entities, 1.2 for
  // topics and 1.5 for local memory. So x gives 0.5 + 0.36 + 0.45 = 1.31 and y gives 0.72 + 1.2 =
  // 1.92.
  EXPECT_FLOAT_EQ(s.local_term_weight("x"), 0.5f + 1.8f * 0.2f + 1.5f * 0.3f);
  EXPECT_FLOAT_EQ(s.local_term_weight("y"), 1.8f * 0.4f + 1.2f * 1.0f);
  EXPECT_EQ(s.local_term_weight("z"), 0.0f);
  EXPECT_TRUE(s.covers_term("t"));
  EXPECT_FALSE(s.covers_term("z"));

  SegmentRoutingSummary all;
  // One term in all four maps shows the fixed order of the evidence names, which is neither
  // alphabetical nor the order of the fields here.
  all.terms = all.entities = all.topics = all.local_memory = {{"w", 1.0f}};
  EXPECT_EQ(all.evidence_types_for_term("w"),
            (std::vector<std::string>{"entity", "term", "topic", "local_memory"}));
  EXPECT_EQ(s.evidence_types_for_term("z"), std::vector<std::string>{});
  EXPECT_FLOAT_EQ(all.coverage_evidence_multiplier("w"), 1.95f);
  EXPECT_FLOAT_EQ(s.coverage_evidence_multiplier("t"), 1.0f);
  // x has all the evidence of w except a topic, so the topic accounts for the step from 1.8 to
  // 1.95.
  EXPECT_FLOAT_EQ(s.coverage_evidence_multiplier("x"), 1.8f);
}

TEST(RoutingSummaryTest, StrategyScores) {
  const SegmentRoutingSummary s = handmade();
  const TermSet query{"x", "y"};
  struct Case {
    SegmentRoutingStrategy strategy;
    double expected;
  };
  const double lw_x = 0.5 + 1.8 * 0.2 + 1.5 * 0.3;
  const double lw_y = 1.8 * 0.4 + 1.2;
  // Merged map: x 0.5 + 1.3 x 0.2 + 0.5 x 0.3, y 1.3 x 0.4 + 0.7, t 0.5, e 1.3 x 0.4 + 0.5 x 0.7.
  const double mx = 0.5 + 0.26 + 0.15, my = 0.52 + 0.7, mt = 0.5, me = 0.52 + 0.35;
  const double total = mx + my + mt + me;
  // The query spreads its weight evenly, 0.5 for each of its two terms. With total 3.5 the summary
  // gives x 0.26 and y about 0.349, so the score is about -0.507; a closer match would bring it
  // nearer to 0.
  const double kl = -(0.5 * std::log(0.5 / (mx / total)) + 0.5 * std::log(0.5 / (my / total)));
  // Both terms covered, idf 1: c 2, F 1, V = lw_x x 1.8 + lw_y x (1.45 + 0.15).
  const double v = lw_x * 1.8 + lw_y * 1.6;
  // v is 1.31 x 1.8 + 1.92 x 1.6 = 5.43, so the score is 0.75 + 1 + 2 + 10.86 = 14.61. The root is
  // taken of the covered terms beyond the first.
  const double coverage = 0.75 * std::sqrt(1.0) + 1.0 + 2.0 + v * 2.0;
  const std::vector<Case> cases = {
      {SegmentRoutingStrategy::Sparse, 0.5 + 1.3 * 0.6 + 0.7 * 1.0},
      {SegmentRoutingStrategy::DistributionDivergence, kl},
      {SegmentRoutingStrategy::LocalDistinctiveness, lw_x + lw_y},
      {SegmentRoutingStrategy::CoverageLocal, coverage},
      {SegmentRoutingStrategy::GatedCoverageTeam, coverage},
      {static_cast<SegmentRoutingStrategy>(200), coverage},
  };
  // The cases also fix two rules of choice: GatedCoverageTeam scores a lone segment just as
  // CoverageLocal does, and a value outside the known strategies falls back to the coverage score.
  for (const Case& c : cases) {
    EXPECT_NEAR(s.score_query_terms_with_strategy(query, c.strategy, kNoSegments), c.expected, 1e-5)
        << static_cast<int>(c.strategy);
  }
}

TEST(RoutingSummaryTest, CoverageAndTeamGain) {
  const SegmentRoutingSummary s = handmade();
  // One covered term (t, only in terms, weight 0.5): no square-root part.
  EXPECT_FLOAT_EQ(s.coverage_local_distinctiveness_score({"t"}, kNoSegments),
                  1.0f + 2.0f + 0.5f * 2.0f);
  // Half the query's idf covered: F = 0.5.
  EXPECT_FLOAT_EQ(s.coverage_local_distinctiveness_score({"t", "z"}, kNoSegments),
                  0.5f + 1.0f + 0.5f * 1.5f);
  EXPECT_FLOAT_EQ(s.coverage_local_distinctiveness_score({}, kNoSegments), 0.0f);
  // A query with no covered term scores 0, the same as an empty one, so no part of the formula is
  // paid without coverage.
  EXPECT_FLOAT_EQ(s.coverage_local_distinctiveness_score({"z"}, kNoSegments), 0.0f);

  // With the same half coverage the second part is 1.25 here against 1.0 in the score above,
  // giving 2.5 in place of 2.25.
  EXPECT_FLOAT_EQ(s.team_coverage_gain({"t", "z"}, kNoSegments, {}), 0.5f + 1.25f + 0.5f * 1.5f);
  // Terms in the last argument are already covered by the team and earn nothing again, although
  // this segment holds both.
  EXPECT_FLOAT_EQ(s.team_coverage_gain({"t", "x"}, kNoSegments, {"t", "x"}), 0.0f);
  EXPECT_FLOAT_EQ(s.team_coverage_gain({}, kNoSegments, {}), 0.0f);
}

// A large segment's next summary takes the unchanged records' shares from the previous one and
// comes out equal, float for float, to one built afresh: whichever input of a record changed.
TEST(RoutingSummaryTest, ARebuildTakesUnchangedSharesAndEqualsAFreshSummary) {
  std::vector<records::DocRecord> records;
  for (int i = 0; i < 300; ++i) {
    auto r = record("doc" + std::to_string(1000 + i),
                    "Notes " + std::to_string(i) + " on the jazz budget and the choir tour " +
                        std::to_string(i % 7));
    r.important_terms = {term("budget", 0.3f + static_cast<float>(i % 5) / 10.0f)};
    r.key_entities = {entity("Alice", "PERSON", 0.5f)};
    r.probable_topic = "Music";
    records.push_back(std::move(r));
  }
  const SegmentRoutingSummary first = SegmentRoutingSummary::from_index(index_of(records));
  // Without stored shares the calls below would have nothing to reuse, and the comparisons would
  // prove nothing.
  ASSERT_NE(first.record_shares, nullptr);

  struct Change {
    const char* name;
    void (*apply)(records::DocRecord&);
  };
  // Each change touches one input of a record's share. If the reuse check overlooked that input,
  // the stale share would be taken and the trace would name it.
  const Change changes[] = {
      {"content", [](records::DocRecord& r) { r.content = "Saxophone solos all evening"; }},
      {"term score", [](records::DocRecord& r) { r.important_terms[0].score = 0.95f; }},
      {"entity", [](records::DocRecord& r) { r.key_entities[0].text = "Bruno"; }},
      {"entity score", [](records::DocRecord& r) { r.key_entities[0].score.reset(); }},
      {"topic", [](records::DocRecord& r) { r.probable_topic.reset(); }},
  };
  for (const Change& change : changes) {
    std::vector<records::DocRecord> edited = records;
    change.apply(edited[17]);
    edited.erase(edited.begin() + 40);  // one leaves
    edited.push_back(record("doc9999", "A new note about the orchestra"));
    const SegmentRoutingSummary fresh = SegmentRoutingSummary::from_index(index_of(edited));
    const SegmentRoutingSummary reused =
        SegmentRoutingSummary::from_index(index_of(edited), &first);
    EXPECT_TRUE(reused == fresh) << change.name;
    EXPECT_EQ(reused.local_memory, fresh.local_memory) << change.name;
    // Told which documents changed, the others take their shares unexamined: the same sums.
    const std::set<std::string> told = {"doc1017", "doc1040", "doc9999"};
    const SegmentRoutingSummary trusted =
        SegmentRoutingSummary::from_index(index_of(edited), &first, &told);
    EXPECT_TRUE(trusted == fresh) << change.name;
    EXPECT_EQ(trusted.local_memory, fresh.local_memory) << change.name;
  }
  // Nothing changed: the same summary again.
  EXPECT_TRUE(SegmentRoutingSummary::from_index(index_of(records), &first) == first);
  // An empty list is not the same as no list. It says that no document changed, so every share is
  // taken as it is, while the call above compares the records first.
  const std::set<std::string> none;
  EXPECT_TRUE(SegmentRoutingSummary::from_index(index_of(records), &first, &none) == first);
}

}  // namespace
}  // namespace kelvarin::segments::catalog
