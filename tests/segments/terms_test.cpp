/*
 * Exercises the helpers that turn text into terms and then cut, weigh and combine them. Text
 * becomes either a set of distinct stems or an ordered list with repeats, and a query's set can be
 * widened by the expansion words its classification carries. Weight maps are trimmed, scaled to a
 * sum of 1 and merged. Enrichment candidates pass one admission test and gather weight and labels
 * over repeated calls. Where a limit cuts a set or map, ties and order are settled by the bytes of
 * the term, so the result does not depend on how the container stores its members.
 */
#include "segments/catalog/terms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/unicode.hpp"
#include "query/classification.hpp"
#include "query/query_terms.hpp"
#include "segment_fixture.hpp"
#include "text/tokenizer.hpp"

namespace kelvarin::segments::catalog {
namespace {

using testing::index_of;
using testing::record;

TEST(QueryTokensTest, StemmedDistinctWithoutStopwords) {
  // runners and runner share the stem runner, and runs becomes run. The stemmer knows no irregular
  // forms, so ran stays a token of its own.
  EXPECT_EQ(query_tokens("The runners ran and the runner runs"), (TermSet{"ran", "run", "runner"}));
  EXPECT_EQ(query_tokens("the of and"), TermSet{});
  EXPECT_EQ(query_tokens(""), TermSet{});
}

TEST(QueryTokensTest, ClassifiedTokensAreTheTextsTokens) {
  for (const std::string_view text :
       {"The runners ran and the runner runs", "the of and", "", "Où est la gare? 東京 cafés"}) {
    // The two overloads must agree on any text, or a query would match differently depending on
    // whether it had been classified first. The inputs include only stopwords, nothing at all, and
    // accented and Han text.
    EXPECT_EQ(query_tokens(kelvarin::query::classification::classify(text)), query_tokens(text))
        << text;
  }
}

TEST(QueryTokensTest, ExpandedAddsThePreparedExpansionWords) {
  using kelvarin::query::classification::classify;
  const TermSet tokens = query_tokens("cars and bicycles");
  const TermSet expanded = query_tokens_expanded(classify("cars and bicycles"));
  auto prepared = kelvarin::query::query_terms::prepare_query_terms("cars and bicycles");
  ASSERT_TRUE(prepared.has_value());
  // Guards the comparison: with no expansions, the expected set would be the plain tokens and
  // widening would go untested.
  ASSERT_FALSE(prepared->expanded_terms.empty());
  TermSet expected = tokens;
  for (const std::string& term : prepared->expanded_terms) {
    // An expansion may be a phrase, so it is split on white space. Its words go in unstemmed,
    // unlike the query's own tokens, and stopwords are left out.
    for (std::string_view word : common::unicode::split_white_space(term)) {
      if (!text::tokenizer::is_stopword(word, true)) expected.emplace(word);
    }
  }
  EXPECT_EQ(expanded, expected);
  // At least one expansion word must be new; otherwise the equality above would also hold for a
  // function that adds nothing.
  EXPECT_GT(expanded.size(), tokens.size());
  // Nothing to prepare: only the query tokens (none here).
  EXPECT_EQ(query_tokens_expanded(classify("!!!")), TermSet{});
}

// The expansion words are those of the classification's lexical terms: a classification made by
// hand widens by its own expansions, and one without lexical terms by none.
TEST(QueryTokensTest, ExpandedReadsTheClassificationsLexicalTerms) {
  using kelvarin::query::classification::classify;
  // Not const, because the loop below swaps its lexical terms. The rest of the classification
  // stays that of the cars query.
  kelvarin::query::classification::QueryClassification cars = classify("cars and bicycles");
  const kelvarin::query::classification::QueryClassification trains = classify("trains");
  ASSERT_TRUE(trains.lexical_terms.has_value());
  ASSERT_FALSE(trains.lexical_terms->expanded_terms.empty());
  struct Case {
    std::string_view name;
    std::optional<kelvarin::query::query_terms::PreparedQueryTerms> lexical_terms;
    TermSet want;
  };
  // The starting tokens are still those of cars: swapping the lexical terms changes only the
  // expansion words, not the query's own tokens.
  TermSet with_trains = query_tokens(cars);
  for (const std::string& term : trains.lexical_terms->expanded_terms) {
    for (std::string_view word : common::unicode::split_white_space(term)) {
      if (!text::tokenizer::is_stopword(word, true)) with_trains.emplace(word);
    }
  }
  // If both queries expanded to the same words, the second case could not tell whose expansions
  // had been read.
  ASSERT_NE(with_trains, query_tokens_expanded(cars));
  // The table copies the original lexical terms and works out every expected set before the loop
  // starts to overwrite cars.
  const Case cases[] = {
      {"own", cars.lexical_terms, query_tokens_expanded(classify("cars and bicycles"))},
      {"another text's", trains.lexical_terms, with_trains},
      {"none", std::nullopt, query_tokens(cars)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cars.lexical_terms = c.lexical_terms;
    EXPECT_EQ(query_tokens_expanded(cars), c.want);
  }
}

TEST(OrderedTokensTest, KeyFormsInTextOrderWithRepeats) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  // Unlike query_tokens, this keeps each occurrence: "Running shoes, running fast!" gives run
  // twice, at its two places. In x2y the stemmer turns the final y after a non-vowel into i.
  const std::vector<Case> cases = {
      {"Running shoes, running fast!", {"run", "shoe", "run", "fast"}},
      {"Alice runs, Alice ran", {"alic", "run", "alic", "ran"}},
      // One-byte stretches, digits and stopwords are dropped.
      {"a b 7 the cat", {"cat"}},
      // Digits inside a word keep it whole; punctuation splits.
      {"mp3-player x2y", {"mp3", "player", "x2i"}},
      // A Han character is three bytes, so it stays.
      {"猫", {"猫"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ordered_tokens(c.text), c.expected) << c.text;
  }
}

TEST(SetFunctionsTest, IntersectionKeepsTheEightSmallest) {
  TermSet a;
  TermSet b;
  for (char c = 'a'; c < 'a' + 10; ++c) {
    a.insert(std::string(3, c));
    b.insert(std::string(3, c));
  }
  a.insert("only-a");
  b.insert("only-b");
  // The sets share ten members and differ in one each. Only the first eight in byte order come
  // back, so iii and jjj are cut although both sets hold them.
  EXPECT_EQ(sorted_set_intersection(a, b),
            (std::vector<std::string>{"aaa", "bbb", "ccc", "ddd", "eee", "fff", "ggg", "hhh"}));
  EXPECT_TRUE(sorted_set_intersection(a, TermSet{}).empty());
}

TEST(SetFunctionsTest, RetainHashsetKeepsTheSmallestMembers) {
  TermSet set{"delta", "alpha", "charlie", "bravo"};
  // What survives depends on byte order, not on insertion order: delta went in first and is
  // dropped. A limit above the size, as in the second call, leaves the set alone.
  retain_hashset(set, 2);
  EXPECT_EQ(set, (TermSet{"alpha", "bravo"}));
  retain_hashset(set, 5);
  EXPECT_EQ(set, (TermSet{"alpha", "bravo"}));
}

TEST(SetFunctionsTest, SortedTermsAreInByteOrder) {
  const TermSet set{"b", "B", "a", "é"};
  // Bytes decide, not the alphabet: B is 0x42, a is 0x61, b is 0x62, and é starts with 0xC3 in
  // UTF-8, so capitals come first and accented letters last.
  EXPECT_EQ(sorted_terms(set), (std::vector<std::string>{"B", "a", "b", "é"}));
  // Views do not own their text, so the set has to outlive them.
  const std::vector<std::string_view> views = sorted_query_terms(set);
  EXPECT_EQ(views, (std::vector<std::string_view>{"B", "a", "b", "é"}));
}

TEST(WeightMapTest, TopTermsByWeightThenTermWithNanLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const WeightMap weights{{"e", nan}, {"d", 0.5f}, {"c", 0.9f}, {"b", 0.5f}, {"a", 0.1f}};
  // b and d tie at 0.5 and are ordered by term. NaN compares false with everything, so it needs a
  // place of its own at the end; a plain comparison of weights would give no valid sort order.
  EXPECT_EQ(top_weighted_keys(weights, 10), (std::vector<std::string>{"c", "b", "d", "a", "e"}));
  EXPECT_EQ(top_weighted_keys(weights, 2), (std::vector<std::string>{"c", "b"}));
  WeightMap kept = weights;
  retain_top_terms(kept, 3);
  // The cut removes a and the NaN entry. That also makes this comparison possible, since a map
  // holding NaN is never equal to another.
  EXPECT_EQ(kept, (WeightMap{{"b", 0.5f}, {"c", 0.9f}, {"d", 0.5f}}));
  WeightMap small{{"x", 1.0f}};
  retain_top_terms(small, 3);
  EXPECT_EQ(small, (WeightMap{{"x", 1.0f}}));
}

TEST(WeightMapTest, NormalizeDividesBySumOrLeavesTinySums) {
  WeightMap weights{{"a", 1.0f}, {"b", 3.0f}};
  normalize_distribution(weights);
  EXPECT_EQ(weights, (WeightMap{{"a", 0.25f}, {"b", 0.75f}}));

  // A sum of 0 would turn every weight into NaN, so the map is left as it is. The 1e-8 case shows
  // that the guard is a small threshold and not a test for exactly 0.
  WeightMap zeros{{"a", 0.0f}, {"b", 0.0f}};
  normalize_distribution(zeros);
  EXPECT_EQ(zeros, (WeightMap{{"a", 0.0f}, {"b", 0.0f}}));

  WeightMap tiny{{"a", 1e-8f}};
  normalize_distribution(tiny);
  EXPECT_EQ(tiny, (WeightMap{{"a", 1e-8f}}));

  WeightMap empty;
  normalize_distribution(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(WeightMapTest, MergeAddsScaledWeights) {
  WeightMap target{{"a", 1.0f}};
  // a becomes 1 + 2 x 0.5 = 2. b is missing from the target and starts at 0, so it becomes 4 x 0.5
  // = 2.
  merge_distribution(target, WeightMap{{"a", 2.0f}, {"b", 4.0f}}, 0.5f);
  EXPECT_EQ(target, (WeightMap{{"a", 2.0f}, {"b", 2.0f}}));
}

TEST(EnrichmentCandidateTest, TheCandidateTest) {
  struct Case {
    std::string term;
    bool expected;
  };
  // A candidate has 3 to 24 bytes, all of them lower-case ASCII letters, and is neither a stopword
  // nor one of a few barred words such as user and content. ab and abc, and the runs of 24 and 25
  // z, sit on either side of the length limits; blue2 fails by its digit and café by its accent.
  const std::vector<Case> cases = {
      {"budget", true},
      {"Session", false},
      {"session", false},
      {"user", false},
      {"content", false},
      {"longmemeval", false},
      {"ab", false},
      {"abc", true},
      {"blue2", false},
      {"the", false},
      {"café", false},
      {std::string(24, 'z'), true},
      {std::string(25, 'z'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_segment_enrichment_candidate(c.term), c.expected) << c.term;
  }
}

TEST(EnrichmentCandidateTest, AddCandidateAccumulatesWeightsAndLabels) {
  EnrichmentCandidates candidates;
  // A label that begins with "temporal_" also brings the general label "temporal". The second call
  // adds to the same entry: 2.4 + 0.8 = 3.2, with the labels of both calls.
  add_candidate(candidates, "budget", "temporal_near_query_date", 2.4f);
  add_candidate(candidates, "budget", "term", 0.8f);
  add_candidate(candidates, "user", "term", 5.0f);         // fails the test
  add_candidate(candidates, "recent", "temporal_", 1.0f);  // nine bytes: also "temporal"
  add_candidate(candidates, "nearby", "temporal", 1.0f);
  // Four different terms were offered, but a refused one leaves no entry, not even an empty one.
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_FLOAT_EQ(candidates.at("budget").weight, 3.2f);
  EXPECT_EQ(candidates.at("budget").labels,
            (TermSet{"temporal", "temporal_near_query_date", "term"}));
  EXPECT_EQ(candidates.at("recent").labels, (TermSet{"temporal", "temporal_"}));
  EXPECT_EQ(candidates.at("nearby").labels, (TermSet{"temporal"}));
}

TEST(EnrichmentCandidateTest, ProfileCandidatesTokenizeKeysWithoutTheTemporalLabel) {
  EnrichmentCandidates candidates;
  // Each key is split into stems, and each stem gets the key's weight times the factor: budget has
  // 0.5 x 2.0 = 1.0. user and ab fail the candidate test. The label is stored exactly as given,
  // without the extra "temporal" that add_candidate would bring.
  collect_profile_candidates(candidates,
                             WeightMap{{"budget planning", 0.5f}, {"user", 1.0f}, {"ab", 1.0f}},
                             "temporal_topic", 2.0f);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_FLOAT_EQ(candidates.at("budget").weight, 1.0f);
  EXPECT_EQ(candidates.at("budget").labels, TermSet{"temporal_topic"});
  EXPECT_TRUE(candidates.contains("plan"));
}

TEST(EnrichmentCandidateTest, SegmentTemporalTermsAccumulatePerTemporalTerm) {
  auto first = record("d1");
  first.temporal_terms = {"last spring", "spring break", "yesterday"};
  auto second = record("d2");
  second.temporal_terms = {"spring"};
  auto undated = record("d3");
  const auto index = index_of({first, second, undated});
  EnrichmentCandidates candidates;
  EXPECT_TRUE(collect_segment_temporal_terms(candidates, index, TermSet{"yesterday"}));
  // Counting is per temporal term and not per record: spring is in two terms of d1 and one of d2,
  // so it gets 3 x 1.9 = 5.7.
  EXPECT_FLOAT_EQ(candidates.at("spring").weight, 3 * 1.9f);
  EXPECT_FLOAT_EQ(candidates.at("break").weight, 1.9f);
  EXPECT_FALSE(candidates.contains("yesterday"));  // a query term
  EXPECT_EQ(candidates.at("spring").labels, TermSet{"temporal"});

  auto dated = record("d4");
  dated.timestamp = "2024-05-01";
  EnrichmentCandidates none;
  // The result tells whether the segment has any temporal evidence, not whether a candidate was
  // added: a timestamp alone is enough for true, while the undated record and the empty index give
  // false.
  EXPECT_TRUE(collect_segment_temporal_terms(none, index_of({dated}), {}));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(collect_segment_temporal_terms(none, index_of({undated}), {}));
  EXPECT_FALSE(collect_segment_temporal_terms(none, index_of({}), {}));
}

}  // namespace
}  // namespace kelvarin::segments::catalog
