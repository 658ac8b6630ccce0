/*
 * Compares the JSON text that to_text writes for search hits, query timings, query diagnostics and
 * shard completeness with literal strings. Tests start from a shared plain hit or a default-built
 * value, set the fields they are about and serialise the result. Pretty-printed literals pin key
 * order, nesting and number format together; tests about one or two keys search the compact text
 * instead. The tests share no mutable state, so they can run in any order.
 */
#include "index/model/search_results.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace kelvarin::index::model {
namespace {

using common::json::Style;
using common::json::to_text;
using index::model::ShardQueryCompleteness;
using index::model::ShardQueryFailure;

// JSON has no number for these values, so the tests below expect null wherever one is serialised.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A hit as the index query makes it: no group, no relation fields.
SearchResult plain_hit() {
  // Fields not set here keep their defaults and show up as 0.0, null or an empty list in the
  // expected text. The scores are exact in binary (0.5 + 0.75 = 1.25), so rounding plays no part
  // in tests that use this hit unchanged.
  SearchResult r;
  r.doc_id = "doc:a";
  r.source = "notes/a.md";
  r.score = 1.25f;
  r.score_breakdown.lexical_score = 0.5f;
  r.score_breakdown.entity_score = 0.75f;
  r.matched_entities = {"berlin"};
  r.probable_topic = "travel";
  return r;
}

TEST(SearchResultJsonTest, HitWithoutRelationFields) {
  // Two kinds of unset field differ here: group_id and doc_type_guess are written as null, while
  // the four relation fields leave no key behind. An empty matched_terms still prints as [].
  EXPECT_EQ(to_text(plain_hit(), Style::kPretty),
            R"({
  "doc_id": "doc:a",
  "source": "notes/a.md",
  "group_id": null,
  "score": 1.25,
  "score_breakdown": {
    "lexical_score": 0.5,
    "entity_score": 0.75,
    "term_score": 0.0,
    "claim_score": 0.0,
    "semantic_score": 0.0,
    "topic_score": 0.0,
    "doc_type_score": 0.0,
    "recency_score": 0.0,
    "graph_link_score": 0.0,
    "entity_graph_score": 0.0,
    "sequence_rerank_score": 0.0
  },
  "matched_entities": [
    "berlin"
  ],
  "matched_terms": [],
  "probable_topic": "travel",
  "doc_type_guess": null
})");
}

TEST(SearchResultJsonTest, HitWithEveryField) {
  SearchResult r = plain_hit();
  r.group_id = "session-7";
  r.score = 0.1f;
  // The braces fill the breakdown in declaration order, and each value is different, so two
  // swapped fields would change the text. The scores must print as the shortest text for a float:
  // 0.1f widened to double would read 0.10000000149011612. The last value covers the exponent
  // form.
  r.score_breakdown = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f, 1.5e-7f};
  r.matched_terms = {"gateway", "trip"};
  r.doc_type_guess = "note";
  r.semantic_status = facts::semantic_relations::SemanticStatus::Superseded;
  r.superseded_by = "doc:b";
  r.relation_confidence = 0.85f;
  r.relation_evidence = {"owner changed", "newer document"};
  EXPECT_EQ(to_text(r, Style::kPretty),
            R"({
  "doc_id": "doc:a",
  "source": "notes/a.md",
  "group_id": "session-7",
  "score": 0.1,
  "score_breakdown": {
    "lexical_score": 0.1,
    "entity_score": 0.2,
    "term_score": 0.3,
    "claim_score": 0.4,
    "semantic_score": 0.5,
    "topic_score": 0.6,
    "doc_type_score": 0.7,
    "recency_score": 0.8,
    "graph_link_score": 0.9,
    "entity_graph_score": 1.0,
    "sequence_rerank_score": 1.5e-7
  },
  "matched_entities": [
    "berlin"
  ],
  "matched_terms": [
    "gateway",
    "trip"
  ],
  "probable_topic": "travel",
  "doc_type_guess": "note",
  "semantic_status": "superseded",
  "superseded_by": "doc:b",
  "relation_confidence": 0.85,
  "relation_evidence": [
    "owner changed",
    "newer document"
  ]
})");
}

// Each row sets at most one relation field, which shows that none of them depends on another being
// present. The last row sets none and leaves just the closing brace.
TEST(SearchResultJsonTest, RelationFieldsEachOnTheirOwn) {
  using facts::semantic_relations::SemanticStatus;
  struct Case {
    std::optional<SemanticStatus> status;
    std::optional<std::string> superseded_by;
    std::optional<float> confidence;
    std::vector<std::string> evidence;
    std::string tail;  // what follows "doc_type_guess":null
  };
  // Presence decides whether a key is written, not the value: a confidence of 0.0 is still
  // printed, and a NaN confidence keeps its key with null. For the evidence list, empty counts as
  // absent.
  const std::vector<Case> cases = {
      {SemanticStatus::Current, {}, {}, {}, R"(,"semantic_status":"current"})"},
      {SemanticStatus::Conflicted, {}, {}, {}, R"(,"semantic_status":"conflicted"})"},
      {SemanticStatus::Historical, {}, {}, {}, R"(,"semantic_status":"historical"})"},
      {{}, "doc:z", {}, {}, R"(,"superseded_by":"doc:z"})"},
      {{}, {}, 0.0f, {}, R"(,"relation_confidence":0.0})"},
      {{}, {}, kNaN, {}, R"(,"relation_confidence":null})"},
      {{}, {}, {}, {"why"}, R"(,"relation_evidence":["why"]})"},
      {{}, {}, {}, {}, "}"},
  };
  for (const Case& c : cases) {
    SearchResult r = plain_hit();
    r.semantic_status = c.status;
    r.superseded_by = c.superseded_by;
    r.relation_confidence = c.confidence;
    r.relation_evidence = c.evidence;
    const std::string text = to_text(r);
    const std::string anchor = R"("doc_type_guess":null)";
    const size_t at = text.find(anchor);
    // This has to stop the test on failure: npos plus the anchor's length would wrap round to a
    // small offset, and the next check would compare an unrelated piece of text.
    ASSERT_NE(at, std::string::npos) << text;
    // The tail runs to the end of the text, closing brace included, so an unexpected extra field
    // after the relation field fails too.
    EXPECT_EQ(text.substr(at + anchor.size()), c.tail);
  }
}

TEST(SearchResultJsonTest, NonFiniteScoresAreNull) {
  struct Case {
    float value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {kNaN, "null"}, {kInf, "null"}, {-kInf, "null"}, {0.1f, "0.1"}, {-2.0f, "-2.0"}};
  for (const Case& c : cases) {
    SearchResult r;
    r.score = c.value;
    r.score_breakdown.recency_score = c.value;
    const std::string text = to_text(r);
    // The opening quote keeps the search from matching lexical_score and its like, and the
    // trailing comma keeps 0.1 from matching a longer number such as 0.10000000149011612.
    EXPECT_NE(text.find(std::string("\"score\":") + c.text + ","), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\"recency_score\":") + c.text + ","), std::string::npos)
        << text;
  }
  // Timings are doubles, so null for non-finite values is checked for that type as well, next to
  // an ordinary value that must survive.
  QueryTimings t;
  t.total_ms = std::numeric_limits<double>::quiet_NaN();
  t.ranking_ms = std::numeric_limits<double>::infinity();
  t.parse_ms = 0.1;
  const std::string text = to_text(t);
  EXPECT_NE(text.find(R"("total_ms":null,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("parse_ms":0.1,)"), std::string::npos) << text;
  // ranking_ms is the last key, hence the closing brace where the others have a comma.
  EXPECT_NE(text.find(R"("ranking_ms":null})"), std::string::npos) << text;
}

TEST(QueryOutputJsonTest, EmptyOutput) {
  const QueryOutput empty;
  EXPECT_TRUE(empty.results.empty());
  EXPECT_TRUE(empty.diagnostics.evidence_groups.empty());
  EXPECT_FALSE(empty.diagnostics.shard_completeness.has_value());
  EXPECT_EQ(to_text(empty.timings, Style::kPretty),
            R"({
  "total_ms": 0.0,
  "refresh_ms": 0.0,
  "lexical_bm25_ms": 0.0,
  "snapshot_query_ms": 0.0,
  "rerank_ms": 0.0,
  "parse_ms": 0.0,
  "sparse_scoring_ms": 0.0,
  "lexical_merge_ms": 0.0,
  "posting_scoring_ms": 0.0,
  "routing_seed_ms": 0.0,
  "candidate_accumulation_ms": 0.0,
  "candidate_rank_ms": 0.0,
  "metadata_ms": 0.0,
  "graph_ms": 0.0,
  "entity_graph_ms": 0.0,
  "sequence_rerank_ms": 0.0,
  "evidence_ms": 0.0,
  "group_build_ms": 0.0,
  "group_sort_ms": 0.0,
  "ranking_ms": 0.0
})");
  // An unset shard_completeness leaves no key at all, unlike the null that a hit writes for an
  // unset group_id.
  EXPECT_EQ(to_text(empty.diagnostics, Style::kPretty),
            R"({
  "query_terms": 0,
  "expanded_terms": 0,
  "lexical_hits": 0,
  "candidates": 0,
  "snapshot_generation": 0
})");
  EXPECT_EQ(to_text(empty.results), "[]");
}

// Both values need more digits than a float holds. 0.30000000000000004 is the double just above
// the one printed as 0.3, so any rounding on the way to the text would show.
TEST(QueryOutputJsonTest, TimingsAreDoubles) {
  QueryTimings t;
  t.total_ms = 12.345678901234;
  t.rerank_ms = 0.30000000000000004;
  const std::string text = to_text(t);
  EXPECT_NE(text.find(R"("total_ms":12.345678901234,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("rerank_ms":0.30000000000000004,)"), std::string::npos) << text;
}

TEST(QueryOutputJsonTest, DiagnosticsWithShardCompleteness) {
  QueryDiagnostics d;
  d.query_terms = 3;
  d.expanded_terms = 5;
  d.lexical_hits = 40;
  d.candidates = 12;
  // The largest 64-bit unsigned value: read as signed it would print as -1, and through a double
  // it would become 18446744073709551616.
  d.snapshot_generation = 18446744073709551615ull;
  // Evidence groups stay in memory.
  d.evidence_groups.push_back(EvidenceGroupDiagnostics{.group_key = "doc:a", .pre_rank = 1});
  // The successful segments are given in another order than the expected ones, because the lists
  // must be printed as stored, not sorted. The empty failures list still gets its key.
  d.shard_completeness = ShardQueryCompleteness{{"g1", "g2"}, {"g2", "g1"}, {}};
  EXPECT_EQ(to_text(d, Style::kPretty),
            R"({
  "query_terms": 3,
  "expanded_terms": 5,
  "lexical_hits": 40,
  "candidates": 12,
  "snapshot_generation": 18446744073709551615,
  "shard_completeness": {
    "expected_segments": [
      "g1",
      "g2"
    ],
    "successful_segments": [
      "g2",
      "g1"
    ],
    "failures": []
  }
})");

  // A partial answer: "ungrouped" is expected but missing from the successful segments, and its
  // failure carries the segment id and a message.
  d.shard_completeness = ShardQueryCompleteness{
      {"g1", "ungrouped"}, {"g1"}, {ShardQueryFailure{"ungrouped", "segment query failed"}}};
  EXPECT_EQ(
      to_text(d),
      R"({"query_terms":3,"expanded_terms":5,"lexical_hits":40,"candidates":12,)"
      R"("snapshot_generation":18446744073709551615,"shard_completeness":{"expected_segments":)"
      R"(["g1","ungrouped"],"successful_segments":["g1"],"failures":[{"segment_id":"ungrouped",)"
      R"("message":"segment query failed"}]}})");
  EXPECT_EQ(to_text(ShardQueryCompleteness{}), R"({"expected_segments":[],)"
                                               R"("successful_segments":[],"failures":[]})");
}

TEST(SearchResultJsonTest, ListsOfHitsUnderAHostKey) {
  std::string out;
  common::json::Writer w(out);
  w.begin_object();
  // Hits must also serialise as a list inside an object that a caller builds with its own Writer,
  // which appends to the string it was given.
  w.field("results", std::vector<SearchResult>{plain_hit(), plain_hit()});
  w.end_object();
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(out.rfind(R"({"results":[{"doc_id":"doc:a",)", 0), 0u) << out;
  // The three closers belong to the last hit, the list and the host object, in that order.
  EXPECT_EQ(out.substr(out.size() - 3), "}]}");
}

}  // namespace
}  // namespace kelvarin::index::model
