// The segmented query without per-segment enrichment: routes a query to a few segments (adding
// fallback segments when the routing finds too little signal), queries them in parallel batches
// under corpus-wide BM25 statistics restricted to the documents the caller's filters allow,
// merges their hits by conversation session and cuts them to the caller's limit. In the
// all-segments mode every segment with allowed documents is queried: the corpus-wide pass that a
// routed query may be fused with.
//
//   auto out = query::query_top_segments_with_corpus_stats_and_strategy(
//       {.query = "jazz with Alice", .top_k = 10, .context = &context,
//        .global_statistics = &index.global_statistics},
//       {index.segments, index.catalog, index.generation},
//       {.route_limit = 3, .routing_strategy = SegmentRoutingStrategy::Sparse});
//
// A pure function of its arguments and the immutable segments, catalog and statistics; any number
// of queries may run at once. At most 8 segment queries of one call run at once. One timing line
// goes to standard error when KELVARIN_QUERY_TIMINGS is set (to anything, empty included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "index/model/global_stats.hpp"
#include "index/model/query_request.hpp"
#include "index/model/search_results.hpp"
#include "query/temporal_context.hpp"
#include "segments/catalog/catalog.hpp"
#include "segments/diagnostics.hpp"
#include "segments/query/execution.hpp"
#include "segments/routing/router.hpp"
#include "segments/routing/strategy.hpp"

namespace kelvarin::segments::model {
struct MemoryIndexSegment;
}  // namespace kelvarin::segments::model

namespace kelvarin::segments::query {

struct CorpusStatsQueryOutput {
  std::vector<index::model::SearchResult> results;  // at most top_k
  diagnostics::SegmentQueryDiagnostics diagnostics;
};

// How the query picks its segments: at most route_limit routes of the router under
// routing_strategy, or with all_segments every segment with allowed documents. Without `explain`
// the diagnostics leave out what only explains the routing to a reader: the local evidence, the
// counts per segment, the segments with results and the query terms with their coverage stay
// empty. Everything else, the results included, is as with it.
struct CorpusStatsRouting {
  size_t route_limit = 0;
  bool all_segments = false;
  routing::SegmentRoutingStrategy routing_strategy = routing::SegmentRoutingStrategy::Sparse;
  bool explain = true;
};

// Never fails: a segment whose query fails is listed in the diagnostics' failures and the query
// goes on. The context's allowed ids and per-segment bitmaps restrict every segment query; the
// request's reference date goes to each of them, and without its global statistics they are
// summed over all segments for this call. Its local terms are not read.
CorpusStatsQueryOutput query_top_segments_with_corpus_stats_and_strategy(
    const index::model::QueryRequest& request, const SegmentCorpus& corpus,
    const CorpusStatsRouting& route_options);

// The merge that ends the query: the segment outcomes (in route order) fill the counts, the
// completeness record and the covered query terms of `out.diagnostics`, and their hits, merged by
// session and cut to request.top_k, become `out.results`. Segments with no allowed document get a
// count of 0 when the request's context holds an allow-list; `allowed`, when given, is
// routing::allowed_segments of these segments and context, which spares probing every segment
// again. Without `explain` the counts per segment, the segments with results and the query terms
// and their coverage are left empty.
void merge_corpus_stats_segment_results(std::vector<LocalSegmentResult> outcomes,
                                        const catalog::TermSet& query_terms,
                                        const index::model::QueryRequest& request,
                                        const SegmentCorpus& corpus, CorpusStatsQueryOutput& out,
                                        const routing::AllowedSegments* allowed = nullptr,
                                        bool explain = true);

}  // namespace kelvarin::segments::query
