/*
 * Fixes the JSON text of the diagnostics that accompany a segment query. One test fills every kind
 * of field by hand and compares the whole compact text, so a renamed or moved key shows at once.
 * Another runs the two query paths with a limit of zero and expects the same indented text from
 * both. The last covers the difference between an absent reason, written as null, and an empty
 * failure list, written as an empty array.
 */
#include "segments/diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"
#include "segments/catalog/catalog.hpp"
#include "segments/model/segment.hpp"
#include "segments/query/corpus_stats.hpp"
#include "segments/query/routed.hpp"

namespace kelvarin::segments::diagnostics {
namespace {

using common::json::Style;
using common::json::to_text;
using index::model::ShardQueryCompleteness;
using index::model::ShardQueryFailure;

TEST(SegmentQueryDiagnosticsJsonTest, KeyOrderAndNesting) {
  SegmentQueryDiagnostics d;
  d.snapshot_generation = 7;
  d.selected_segments = {{"g1", 1.5f, false}};
  // The zero score must be written as 0.0, keeping it a floating-point number in the text.
  d.fallback_segments = {{"g2", 0.0f, true}};
  d.routing_fallback = true;
  d.routing_fallback_reason = "insufficient_signal_routes";
  d.local_evidence = {{"g1", {{"jazz", 0.25f, {"entity", "term"}}}}};
  d.queried_segment_count = 2;
  // Entered with g2 first but expected with g1 first: the counts are written in key order, so the
  // text doesn't depend on insertion.
  d.per_segment_result_counts = {{"g2", 0}, {"g1", 3}};
  d.merged_result_count = 3;
  d.final_result_count = 2;
  d.query_terms = {"jazz", "night"};
  d.covered_query_terms = {"jazz"};
  d.uncovered_query_terms = {"night"};
  d.segments_with_results = {"g1"};
  // The three parts are the expected segments, the successful ones and the failures. The key is
  // optional and comes last.
  d.shard_completeness =
      ShardQueryCompleteness{{"g1", "g2"}, {"g1"}, {ShardQueryFailure{"g2", "failed"}}};
  EXPECT_EQ(
      to_text(d),
      R"({"snapshot_generation":7,"selected_segments":[{"segment_id":"g1","score":1.5,)"
      R"("fallback":false}],"fallback_segments":[{"segment_id":"g2","score":0.0,"fallback":true}],)"
      R"("routing_fallback":true,"routing_fallback_reason":"insufficient_signal_routes",)"
      R"("local_evidence":[{"segment_id":"g1","differentiators":[{"term":"jazz","weight":0.25,)"
      R"("evidence_types":["entity","term"]}]}],"queried_segment_count":2,)"
      R"("per_segment_result_counts":{"g1":3,"g2":0},"merged_result_count":3,)"
      R"("final_result_count":2,"query_terms":["jazz","night"],"covered_query_terms":["jazz"],)"
      R"("uncovered_query_terms":["night"],"segments_with_results":["g1"],)"
      R"("shard_completeness":{"expected_segments":["g1","g2"],"successful_segments":["g1"],)"
      R"("failures":[{"segment_id":"g2","message":"failed"}]}})");
}

TEST(SegmentQueryDiagnosticsJsonTest, EarlyEndOfBothPaths) {
  // A limit of 0 ends both paths before routing: no completeness key, a null reason, and the
  // expanded query terms all uncovered.
  const std::vector<model::MemoryIndexSegment> segments;
  const catalog::SegmentCatalog catalog;
  const kelvarin::query::TemporalQueryContext context;
  // The request holds only a pointer to the context, which must therefore outlive both queries.
  const index::model::QueryRequest request{
      .query = "saxophone quartet", .top_k = 0, .context = &context};
  // The 9 passed beside the segments and the catalog comes back as snapshot_generation, even
  // though nothing is searched.
  const auto routed = query::query_top_segments_with_enrichment_and_strategy(
      request, {segments, catalog, 9}, 3, routing::SegmentRoutingStrategy::Sparse,
      query::strategy::TopRoutes{});
  const auto corpus = query::query_top_segments_with_corpus_stats_and_strategy(
      request, {segments, catalog, 9},
      {.route_limit = 3, .routing_strategy = routing::SegmentRoutingStrategy::Sparse});
  // The two query words expand to seven stemmed terms in sorted order. With no result to cover
  // them, the same seven appear again as uncovered, so a change to stemming or expansion changes
  // this text too.
  const std::string expected = R"({
  "snapshot_generation": 9,
  "selected_segments": [],
  "fallback_segments": [],
  "routing_fallback": false,
  "routing_fallback_reason": null,
  "local_evidence": [],
  "queried_segment_count": 0,
  "per_segment_result_counts": {},
  "merged_result_count": 0,
  "final_result_count": 0,
  "query_terms": [
    "iv",
    "quadruplet",
    "quartet",
    "sax",
    "saxophon",
    "saxophonist",
    "tetrad"
  ],
  "covered_query_terms": [],
  "uncovered_query_terms": [
    "iv",
    "quadruplet",
    "quartet",
    "sax",
    "saxophon",
    "saxophonist",
    "tetrad"
  ],
  "segments_with_results": []
})";
  EXPECT_EQ(to_text(routed.diagnostics, Style::kPretty), expected);
  EXPECT_EQ(to_text(corpus.diagnostics, Style::kPretty), expected);
}

TEST(SegmentQueryDiagnosticsJsonTest, EmptyFailuresAndNoFallback) {
  SegmentQueryDiagnostics d;
  d.shard_completeness = ShardQueryCompleteness{{"g1"}, {"g1"}, {}};
  const std::string text = to_text(d);
  EXPECT_NE(text.find(R"("routing_fallback":false,"routing_fallback_reason":null,)"),
            std::string::npos);
  // The two closing braces tie the empty list to the end of the whole text, which also shows that
  // nothing follows shard_completeness.
  EXPECT_NE(text.find(R"("failures":[]}})"), std::string::npos);
}

}  // namespace
}  // namespace kelvarin::segments::diagnostics
