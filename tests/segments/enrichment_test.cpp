/*
 * Checks what one segment can say about a query by setting its own words against those of the
 * whole catalog: words to add to the query, the query terms it holds with most weight, its gain
 * for a team of chosen segments, and the terms that link it to others. Segments are built first,
 * then a catalog over them, and the segment is asked with that catalog as an argument. Some tests
 * let the catalog summarise the records; others hand it a ready summary through from_parts, so
 * that exact weights can be expected. Query terms are passed as stems, such as "alic" for "alice".
 */
#include "segments/query/enrichment.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "query/temporal_context.hpp"
#include "segment_fixture.hpp"
#include "segments/catalog/catalog.hpp"
#include "segments/model/route.hpp"
#include "segments/routing/team_coverage.hpp"

namespace kelvarin::segments::query {
namespace {

using catalog::SegmentCatalog;
using catalog::TermSet;
using kelvarin::query::TemporalQueryContext;
using kelvarin::query::TemporalQueryHint;
using model::MemoryIndexSegment;
using records::DocRecord;

DocRecord note(std::string id, std::string content, std::vector<records::RankedTerm> terms,
               std::optional<std::string> timestamp = std::nullopt) {
  // Entities are not a parameter: a test that needs them sets key_entities on the returned record
  // before it builds a segment.
  DocRecord r = testing::record(std::move(id), std::move(content));
  r.important_terms = std::move(terms);
  r.timestamp = std::move(timestamp);
  return r;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Two rules take words out of the enrichment: a word already in the query is not repeated, and a
// word that the other segment holds too does not tell the segments apart. Of the three words
// checked here only the saxophone passes both.
TEST(EnrichedQueryTest, SegmentOwnWordsOnly) {
  DocRecord a = note("a1", "Alice played saxophone at the budget meeting",
                     {testing::term("saxophone", 0.9f), testing::term("budget", 0.5f)});
  a.key_entities = {testing::entity("Alice", "PERSON", 0.9f)};
  const std::vector<MemoryIndexSegment> segments = {
      testing::light_segment("a", {a}),
      testing::light_segment("b", {note("b1", "budget review", {testing::term("budget", 0.9f)})}),
  };
  const SegmentCatalog c = SegmentCatalog::from_segments(segments, 1);
  const TemporalQueryContext none;

  const SegmentQueryEnrichment e = segments[0].enriched_query("alice", {"alic"}, none, c);
  EXPECT_FALSE(contains(e.added_terms, "alic"));    // a query term, though the heaviest entity
  EXPECT_FALSE(contains(e.added_terms, "budget"));  // held by both segments
  EXPECT_TRUE(contains(e.added_terms, "saxophon"));
  EXPECT_LE(e.added_terms.size(), 6u);
  EXPECT_TRUE(std::is_sorted(e.added_terms.begin(), e.added_terms.end()));
  // The added words follow the original text in the sorted order of added_terms, each after one
  // space. Rebuilding the string from the list keeps the test independent of which further content
  // words were chosen.
  std::string expected_query = "alice";
  for (const std::string& t : e.added_terms)
    expected_query += " " + t;
  EXPECT_EQ(e.query, expected_query);
  // The word stands both in the content of a1 and among its important terms. Its labels are merged
  // into one sorted list; neither replaces the other.
  EXPECT_EQ(e.term_sources.at("saxophon"), (std::vector<std::string>{"local_memory", "term"}));
  EXPECT_FALSE(e.temporal_evidence);
  EXPECT_TRUE(e.added_temporal_terms.empty());
}

// Two segments over the same words hold every summary word twice: nothing is theirs alone.
std::vector<MemoryIndexSegment> twins(std::vector<std::string> timestamps,
                                      const std::string& third_content) {
  // Segment a gets one record per timestamp, while b and c get one undated record each, so dates
  // exist only in a. Only the content of c varies: a word added there is held by one segment, and
  // that segment is not a.
  std::vector<DocRecord> records;
  for (size_t i = 0; i < timestamps.size(); ++i) {
    records.push_back(note("a" + std::to_string(i), "budget review",
                           {testing::term("budget", 0.9f)}, timestamps[i]));
  }
  return {
      testing::light_segment("a", records),
      testing::light_segment("b", {note("b1", "budget review", {testing::term("budget", 0.9f)})}),
      testing::light_segment("c", {note("c1", third_content, {testing::term("budget", 0.9f)})})};
}

TEST(EnrichedQueryTest, NoCandidateLeavesTheQuery) {
  const auto segments = twins({"2024-05-08"}, "budget review");
  const SegmentCatalog c = SegmentCatalog::from_segments(segments, 1);
  // Dated records, but a query without a time adds no date words.
  const SegmentQueryEnrichment e =
      segments[0].enriched_query("budget plans", {"budget", "plan"}, TemporalQueryContext{}, c);
  // Comparing the whole struct also shows that weights, sources and temporal lists stayed at their
  // defaults, which a check of the text alone would miss.
  SegmentQueryEnrichment unchanged;
  unchanged.query = "budget plans";
  EXPECT_EQ(e, unchanged);
}

TEST(EnrichedQueryTest, QueryDateWords) {
  // "near" and "recent" are also summary words of b and c; labelled only temporal they stay.
  const auto segments = twins({"2024-05-08", "2024-05-20"}, "budget review near recent");
  const SegmentCatalog c = SegmentCatalog::from_segments(segments, 1);
  // Confirms the setup: exactly one summary holds "near". Otherwise the purely temporal labels
  // expected below could come about simply because no summary knew the word.
  ASSERT_EQ(c.term_segment_counts.at("near"), 1u);
  TemporalQueryContext context;
  context.explicit_temporal = true;
  context.time_hint = TemporalQueryHint::Present;
  context.anchor_date = "2024-05-10";
  // Seven days around 2024-05-10 take in the record of 2024-05-08, two days away, and leave out
  // that of 2024-05-20, ten days away.
  context.window_days = 7;
  const SegmentQueryEnrichment e = segments[0].enriched_query("budget", {"budget"}, context, c);
  EXPECT_TRUE(e.temporal_evidence);
  EXPECT_FLOAT_EQ(e.term_weights.at("near"), 2.4f);  // the 2024-05-08 record only
  EXPECT_FLOAT_EQ(e.term_weights.at("recent"), 1.2f);
  EXPECT_EQ(e.term_sources.at("near"),
            (std::vector<std::string>{"temporal", "temporal_near_query_date"}));
  EXPECT_TRUE(contains(e.added_temporal_terms, "near"));
  // The relative words, subject to the candidate test (stopwords are not candidates).
  for (const char* word : {"before", "after", "present"}) {
    // Asks the same predicate as the enrichment rule, so the expectation follows the stopword list
    // and does not repeat it here.
    EXPECT_EQ(e.term_weights.contains(word), catalog::is_segment_enrichment_candidate(word))
        << word;
  }
  // Neither record of a is dated 2024-05-10 itself.
  EXPECT_FALSE(e.term_weights.contains("same"));
  // Segment a has no summary word of its own to offer, so whatever it adds here is temporal and
  // the general and temporal source lists must agree.
  EXPECT_EQ(e.added_sources, e.added_temporal_sources);
  // This list keeps the order of selection, heaviest first, unlike added_terms, which is sorted by
  // word.
  EXPECT_EQ(e.added_temporal_terms.front(), "near");  // the heaviest, selected first

  // Without a time in the query: no date words and no temporal evidence.
  const SegmentQueryEnrichment plain =
      segments[0].enriched_query("budget", {"budget"}, TemporalQueryContext{}, c);
  EXPECT_FALSE(plain.temporal_evidence);
  EXPECT_TRUE(plain.added_terms.empty());
}

// The tokens of summary words are remembered between queries: a repeated enrichment, and one
// after another catalog over the same words, must equal the first.
TEST(EnrichedQueryTest, RepeatedQueriesAgree) {
  // The important term is plural and the content word singular; both reduce to the key "saxophon".
  DocRecord a = note("a1", "Alice played saxophone at the budget meeting",
                     {testing::term("saxophones", 0.9f), testing::term("budget", 0.5f)});
  a.key_entities = {testing::entity("Alice", "PERSON", 0.9f)};
  const std::vector<MemoryIndexSegment> segments = {
      testing::light_segment("a", {a}),
      testing::light_segment("b", {note("b1", "budget review", {testing::term("budget", 0.9f)})}),
  };
  // A copy of segment a under the same id: the second catalog sees the same words but counts one
  // segment. "budget" is then held by a alone, so anything remembered about a word must not
  // include whether it was shared.
  const std::vector<MemoryIndexSegment> alone = {segments[0]};
  const SegmentCatalog both = SegmentCatalog::from_segments(segments, 1);
  const SegmentCatalog one = SegmentCatalog::from_segments(alone, 2);
  const TemporalQueryContext none;

  const SegmentQueryEnrichment first = segments[0].enriched_query("alice", {"alic"}, none, both);
  const SegmentQueryEnrichment first_alone =
      segments[0].enriched_query("alice", {"alic"}, none, one);
  EXPECT_TRUE(contains(first.added_terms, "saxophon"));
  EXPECT_FALSE(contains(first.added_terms, "budget"));  // held by both segments
  EXPECT_TRUE(contains(first_alone.added_terms, "budget"));
  // The catalogs alternate, so each call comes after one that used the other segment counts.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(segments[0].enriched_query("alice", {"alic"}, none, both), first);
    EXPECT_EQ(segments[0].enriched_query("alice", {"alic"}, none, one), first_alone);
  }
}

// The entity and the first term are both stored with 0.5, yet "alic" comes before "jazz": the kind
// of evidence counts as well as the stored weight. "jazz" precedes "sax" by 0.5 against 0.2.
// "absent" is in no part of the summary and gives no entry, not an entry of weight zero.
TEST(LocalEvidenceTest, DifferentiatorsByWeight) {
  auto s = std::make_shared<catalog::SegmentRoutingSummary>();
  s->terms = {{"jazz", 0.5f}, {"sax", 0.2f}};
  s->entities = {{"alic", 0.5f}};
  // The segment has no records. The evidence comes from the summary that the catalog holds under
  // the id "a".
  const std::vector<MemoryIndexSegment> segments = {testing::light_segment("a", {})};
  const SegmentCatalog c = SegmentCatalog::from_parts(segments, {{"a", s}}, {}, 1);
  const model::SegmentLocalEvidence e =
      segments[0].local_evidence({"alic", "jazz", "sax", "absent"}, c);
  EXPECT_EQ(e.segment_id, "a");
  ASSERT_EQ(e.differentiators.size(), 3u);
  EXPECT_EQ(e.differentiators[0].term, "alic");  // 0.9 × idf 1
  EXPECT_FLOAT_EQ(e.differentiators[0].weight, 0.9f);
  EXPECT_EQ(e.differentiators[0].evidence_types, std::vector<std::string>{"entity"});
  EXPECT_EQ(e.differentiators[1].term, "jazz");
  EXPECT_EQ(e.differentiators[2].term, "sax");
  EXPECT_TRUE(segments[0].local_evidence({"absent"}, c).differentiators.empty());

  auto many = std::make_shared<catalog::SegmentRoutingSummary>();
  TermSet terms;
  for (int i = 0; i < 10; ++i) {
    many->terms["t" + std::to_string(i)] = 1.0f;
    terms.insert("t" + std::to_string(i));
  }
  const SegmentCatalog c2 = SegmentCatalog::from_parts(segments, {{"a", many}}, {}, 1);
  // Ten terms of equal weight meet a cap of eight. Ties are broken by term, so t0 to t7 stay and
  // t8 and t9 fall out; without that rule the last entry would not be predictable.
  const auto capped = segments[0].local_evidence(terms, c2).differentiators;
  ASSERT_EQ(capped.size(), 8u);
  EXPECT_EQ(capped.back().term, "t7");  // equal weights: by term
}

TEST(TeamCoverageGainTest, NewTermsEvidenceAndDates) {
  auto s = std::make_shared<catalog::SegmentRoutingSummary>();
  s->terms = {{"jazz", 1.0f}};
  const std::vector<MemoryIndexSegment> segments = {
      testing::light_segment("a", {note("a1", "x", {}, "2024-05-01")})};
  const SegmentCatalog c = SegmentCatalog::from_parts(segments, {{"a", s}}, {}, 1);
  const TeamCoverageProfile undated{{}, false};
  const TeamCoverageProfile dated{{}, true};
  routing::TeamCoverageState fresh;
  routing::TeamCoverageState covered;
  // This team already has both the word and its evidence key, so "jazz" brings it nothing new.
  // covered_dated is copied from it and differs only in having dates, which leaves the date part
  // of the gain to be seen alone.
  covered.covered_terms = {"jazz"};
  covered.covered_evidence = {"term:jazz"};
  routing::TeamCoverageState covered_dated = covered;
  covered_dated.has_dated_records = true;
  struct Case {
    std::string name;
    TeamCoverageProfile profile;
    routing::TeamCoverageState state;
    TermSet terms;
    float expected;
  };
  // idf is 1 with one segment holding the term: G = 1.35 + 0.3, o = 1.
  const std::vector<Case> cases = {
      {"new term", undated, fresh, {"jazz"}, 1.0f + 2.8f + 1.65f * 2.0f + 0.45f},
      {"only covered terms, no dates in the team", dated, covered, {"jazz"}, 0.9f},
      {"only covered terms, team dated", dated, covered_dated, {"jazz"}, 0.0f},
      {"only covered terms, segment undated", undated, covered, {"jazz"}, 0.0f},
      {"no query terms", dated, fresh, {}, 0.0f},
  };
  for (const Case& k : cases) {
    EXPECT_FLOAT_EQ(team_coverage_gain(*s, k.profile, k.terms, c, k.state), k.expected) << k.name;
  }
  // The member works the profile out from the segment: dated, no connection terms.
  EXPECT_FLOAT_EQ(segments[0].team_coverage_gain({"jazz"}, c, covered), 0.9f);
  // The summary holds only terms, and connection terms are drawn from entities, topics and local
  // words.
  EXPECT_TRUE(segments[0].connection_terms(c).empty());
}

TEST(ConnectionTermsTest, HeaviestEntitiesTopicsAndLocalWords) {
  auto s = std::make_shared<catalog::SegmentRoutingSummary>();
  // Entities weigh 1 to 20 in letter order, so the cut to 16 drops enta to entd. Topics all weigh
  // the same, so the term decides and the eight kept are topa to toph.
  for (int i = 0; i < 20; ++i) {
    s->entities["ent" + std::string(1, static_cast<char>('a' + i))] = 1.0f + static_cast<float>(i);
    s->topics["top" + std::string(1, static_cast<char>('a' + i))] = 1.0f;
    s->local_memory["loc" + std::string(1, static_cast<char>('a' + i))] = 1.0f;
  }
  s->local_memory["a1"] = 5.0f;  // heavy, but no enrichment candidate
  const std::vector<MemoryIndexSegment> segments = {testing::light_segment("a", {})};
  const SegmentCatalog c = SegmentCatalog::from_parts(segments, {{"a", s}}, {}, 1);
  const TermSet terms = segments[0].connection_terms(c);
  // The local words are cut to 16 before the candidate test. "a1" with weight 5.0 takes one of
  // those places and is then removed, which leaves loca to loco, 15 words. Testing first and
  // cutting afterwards would let "locp" in and make it 16.
  EXPECT_EQ(terms.size(), 16u + 8u + 15u);
  EXPECT_TRUE(terms.contains("entt"));   // heaviest entity
  EXPECT_FALSE(terms.contains("enta"));  // among the 4 lightest
  EXPECT_TRUE(terms.contains("toph"));
  EXPECT_FALSE(terms.contains("topi"));
  EXPECT_FALSE(terms.contains("a1"));
  EXPECT_TRUE(terms.contains("loco"));
  EXPECT_FALSE(terms.contains("locp"));
}

}  // namespace
}  // namespace kelvarin::segments::query
