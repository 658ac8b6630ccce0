// The routed segmented query with enrichment: routes a query to a few segments of a segmented
// memory index, optionally widens or repairs that route set, enriches the query for each routed
// segment with the segment's own vocabulary, queries the routed segments in parallel under
// corpus-wide BM25 statistics, merges and finalises their hits, and reports what it did.
//
//   query::SegmentQueryStrategy strategy = query::strategy::Adaptive{1, 5, "2024-05-20"};
//   auto out = query::query_top_segments_with_enrichment_and_strategy(
//       {.query = "jazz with Alice", .top_k = 10, .context = &context,
//        .global_statistics = &index.global_statistics},
//       {index.segments, index.catalog, index.generation}, 5, SegmentRoutingStrategy::Sparse,
//       strategy);
//   out.results;  out.diagnostics;  // and three in-memory diagnostic lists
//
// A pure function of its arguments and the immutable segments, catalog and statistics it reads;
// any number of queries may run at once. Timing lines go to standard error only when
// KELVARIN_QUERY_TIMINGS is set (to anything, empty included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "index/model/global_stats.hpp"
#include "index/model/query_request.hpp"
#include "index/model/search_results.hpp"
#include "query/temporal_context.hpp"
#include "segments/catalog/catalog.hpp"
#include "segments/catalog/expansion.hpp"
#include "segments/diagnostics.hpp"
#include "segments/query/execution.hpp"
#include "segments/query/route_repair.hpp"
#include "segments/query/strategy.hpp"
#include "segments/routing/strategy.hpp"

namespace kelvarin::segments::model {
struct MemoryIndexSegment;
}  // namespace kelvarin::segments::model

namespace kelvarin::segments::query {

// The enrichment one routed segment's query ran with. In memory only.
struct SegmentEnrichedQueryDiagnostics {
  std::string segment_id;
  std::string query;           // the query text
  std::string enriched_query;  // the enrichment's query text
  std::vector<std::string> added_terms;
  std::vector<std::string> added_sources;
  std::vector<std::string> added_temporal_terms;
  std::vector<std::string> added_temporal_sources;
  bool temporal_evidence = false;

  bool operator==(const SegmentEnrichedQueryDiagnostics&) const = default;
};

struct SegmentQueryOutput {
  std::vector<index::model::SearchResult> results;  // at most top_k
  diagnostics::SegmentQueryDiagnostics diagnostics;
  // One per routed segment present in the snapshot, in route order.
  std::vector<SegmentEnrichedQueryDiagnostics> enriched_queries;
  std::vector<TemporalSegmentExpansion> temporal_expansions;  // TemporalPathExpansion only
  // ConnectedExpansion's added segments, or MissingCoverageRecovery's swap.
  std::vector<catalog::ConnectedSegmentExpansion> connected_expansions;
  double mean_local_term_count = 0.0;  // mean number of added terms over enriched_queries
};

// Never fails: a routed segment the snapshot lacks becomes a failure entry of the diagnostics'
// completeness record and the query goes on. Without the request's global statistics they are
// summed over all segments for this call. The segment queries resolve relative dates against an
// adaptive strategy's reference date (the request's reference date and local terms are not read).
SegmentQueryOutput query_top_segments_with_enrichment_and_strategy(
    const index::model::QueryRequest& request, const SegmentCorpus& corpus, size_t route_limit,
    routing::SegmentRoutingStrategy routing_strategy, const SegmentQueryStrategy& strategy);

}  // namespace kelvarin::segments::query
