// The per-segment work of the segmented query paths: the enrichment of the query for one routed
// segment, the query of one routed segment (with its enrichment's local terms, or restricted to
// the documents the caller's filters allow there), the local-evidence differentiators of an
// enrichment, and the corpus-wide BM25 statistics over the segments.
//
//   auto results = query::execute_selected_segments(
//       routes, by_id,
//       {.query = query, .top_k = 20, .context = &context, .reference_date = date,
//        .global_statistics = &stats});
//
// Every task reads only shared immutable data (segments, catalog, statistics, context, filter
// maps) and owns its output, so the tasks of one query run on the data-parallel pool at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "index/model/global_stats.hpp"
#include "index/model/query_request.hpp"
#include "index/model/search_results.hpp"
#include "query/temporal_context.hpp"
#include "segments/catalog/terms.hpp"
#include "segments/model/route.hpp"
#include "segments/query/enrichment.hpp"

namespace kelvarin::segments::catalog {
struct SegmentCatalog;
}  // namespace kelvarin::segments::catalog

namespace kelvarin::segments::model {
struct MemoryIndexSegment;
}  // namespace kelvarin::segments::model

namespace kelvarin::segments::query {

// The failure text of a route whose segment the query snapshot does not hold.
inline constexpr std::string_view kSegmentNotInSnapshot =
    "segment is not present in the query snapshot";

// At most this many segment queries of one query run at once on the corpus-statistics path.
inline constexpr size_t kSegmentQueryBatch = 8;

// Segment id to segment, the first of repeated ids; it points into the snapshot's segments.
using SegmentById = std::unordered_map<std::string_view, const model::MemoryIndexSegment*>;
SegmentById segments_by_id(std::span<const model::MemoryIndexSegment> segments);

// The segments a segmented query runs over and the catalog that describes them, borrowed from a
// snapshot (a SegmentedMemoryIndex's segments, catalog and generation).
struct SegmentCorpus {
  std::span<const model::MemoryIndexSegment> segments;
  const catalog::SegmentCatalog& catalog;
  uint64_t generation = 0;
};

// One routed segment's outcome: its results, or why it was not queried.
struct LocalSegmentResult {
  std::variant<std::vector<index::model::SearchResult>, std::string> outcome;
  std::string segment_id;
};

// Twice top_k, saturating.
size_t per_segment_limit(size_t top_k);

// The enrichment of the query for the route's segment; nothing for a segment not in the map.
std::optional<SegmentQueryEnrichment> enrich_routed_segment(
    const model::SegmentRoute& route, const SegmentById& segments, std::string_view query,
    const catalog::TermSet& plain_terms, const kelvarin::query::TemporalQueryContext& context,
    const catalog::SegmentCatalog& catalog);

// The route's segment queried with the enrichment's added terms as local terms (the request's own
// are not read), restricted to the documents the context's allow-list and per-segment bitmaps
// allow there (as execute_selected_segment does); only the hits, at most request.top_k, are kept.
// Nothing when the segment or its enrichment is missing.
std::optional<std::vector<index::model::SearchResult>> query_enriched_segment(
    const model::SegmentRoute& route, const SegmentById& segments,
    const std::unordered_map<std::string, SegmentQueryEnrichment>& enrichments,
    const index::model::QueryRequest& request);

// The local-evidence differentiators of an enrichment: each added term with a weight entry, with
// that weight and its labels, in the order of the added terms.
std::vector<model::LocalDifferentiator> enrichment_differentiators(
    const SegmentQueryEnrichment& enrichment);

// One route: the failure kSegmentNotInSnapshot for a segment not in the map; else the segment
// queried with the request (at most request.top_k hits, no local terms), restricted to its allowed
// documents under the context's allow-list and per-segment bitmaps (its per-segment bitmap,
// intersected with the allow-list when both are given; the allow-list alone; nothing when
// per-segment bitmaps without an allow-list leave the segment out; else no restriction).
LocalSegmentResult execute_selected_segment(const model::SegmentRoute& route,
                                            const SegmentById& segments,
                                            const index::model::QueryRequest& request);

// Every route through execute_selected_segment, at most kSegmentQueryBatch at once, in parallel;
// the outcomes in route order.
std::vector<LocalSegmentResult> execute_selected_segments(
    std::span<const model::SegmentRoute> routes, const SegmentById& segments,
    const index::model::QueryRequest& request);

// The corpus BM25 statistics summed over the full-text indexes of the segments, in order; segments
// without one are left out.
index::model::GlobalBm25Statistics segment_statistics(
    std::span<const model::MemoryIndexSegment> segments);

// The routes' segment ids, in route order.
std::vector<std::string> route_segment_ids(std::span<const model::SegmentRoute> routes);

}  // namespace kelvarin::segments::query
