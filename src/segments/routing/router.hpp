// The segment router: which segments a query runs on, in which order, and how the merged
// per-segment hits are rescored against their routes. It reads only the catalog's precomputed
// per-segment data (routing summaries, connection profiles, term and typed-evidence postings) and
// never opens a segment's index to route.
//
//   auto routes = routing::route_segments_with_temporal_context_and_corpus_stats(
//       query, segments, SegmentRoutingStrategy::CoverageLocal, context, catalog);
//   auto kept = routing::adaptive_segment_routes(terms, routes, segments, catalog, 1, 4);
//
// Pure functions over shared, immutable catalog and segment data: any number of queries may route
// at once. Every order that leaves here is fixed by an explicit sort (score descending, a NaN
// below every number, then segment id ascending) or by list order.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "index/model/search_results.hpp"
#include "query/classification.hpp"
#include "query/temporal_context.hpp"
#include "segments/catalog/catalog.hpp"
#include "segments/model/route.hpp"
#include "segments/routing/strategy.hpp"
#include "segments/routing/team_coverage.hpp"

namespace kelvarin::segments::query {
struct SegmentQueryEnrichment;
}  // namespace kelvarin::segments::query

namespace kelvarin::segments::routing {

// The ids of the segments a restricted query may go to (views of the segments' own ids).
using AllowedSegments = std::unordered_set<std::string_view>;

// The context of the query `text` with its classification: `context` itself when it carries one
// (the prepared query's, of the same text), else a copy made in `scratch` that carries the
// classification of `text`, so that every reader below the dispatch finds it there.
const kelvarin::query::TemporalQueryContext& classified_context(
    const kelvarin::query::TemporalQueryContext& context, std::string_view text,
    std::optional<kelvarin::query::TemporalQueryContext>& scratch);

// None when the context restricts no document; otherwise the segments of the list for which
// segment_has_allowed_documents holds with the context's allowed ids and per-segment bitmaps
// (with per-segment bitmaps alone, the ids of their non-empty entries; they borrow the context's).
std::optional<AllowedSegments> allowed_segments(
    std::span<const model::MemoryIndexSegment> segments,
    const kelvarin::query::TemporalQueryContext& context);

// Up to 64 segment ids, best first, as SegmentCatalog::bounded_candidate_segment_ids gives them,
// but drawn from the allowed segments only: for each query term, the 16 allowed segments where it
// weighs most add weight x idf. Without `allowed`, the catalog's own candidates.
std::vector<std::string> bounded_candidate_segment_ids(const catalog::SegmentCatalog& catalog,
                                                       const catalog::TermSet& query_terms,
                                                       const AllowedSegments* allowed);

// The routes of one strategy for a term set and the classified query (whose connection words the
// typed-evidence strategies read), in route order (team selections: in the order
// chosen). Sparse, LocalDistinctiveness and CoverageLocal score the catalog's bounded candidates
// (every catalog segment at 0.0 when there are none); DistributionDivergence scores every segment.
// With `allowed`, only allowed segments are candidates: the bounded candidates are drawn from them
// and stand in for the whole catalog where it is used.
std::vector<model::SegmentRoute> route_segments_scored(
    const kelvarin::query::classification::QueryClassification& classification,
    const catalog::TermSet& query_terms, std::span<const model::MemoryIndexSegment> segments,
    SegmentRoutingStrategy strategy, const catalog::SegmentCatalog& catalog,
    const AllowedSegments* allowed = nullptr);

// The router's entry point: routes on the query's focus terms (else its query tokens) and its
// literal words, as the classification the context carries says (a context without one has the
// text classified here), falls back to the expanded query tokens when no route is usable, boosts
// segments by the query's dates, and keeps only the segments dated inside the anchor window when
// some are. A query restricted to some documents routes among the segments that hold them (a
// segment the rest of the corpus outranks is still found), so no route goes to a segment without
// allowed documents.
std::vector<model::SegmentRoute> route_segments_with_temporal_context_and_corpus_stats(
    std::string_view query_text, std::span<const model::MemoryIndexSegment> segments,
    SegmentRoutingStrategy strategy, const kelvarin::query::TemporalQueryContext& context,
    const catalog::SegmentCatalog& catalog);
// The same with the allowed segments already worked out (allowed_segments of the same segments
// and context).
std::vector<model::SegmentRoute> route_segments_with_temporal_context_and_corpus_stats(
    std::string_view query_text, std::span<const model::MemoryIndexSegment> segments,
    SegmentRoutingStrategy strategy, const kelvarin::query::TemporalQueryContext& context,
    const catalog::SegmentCatalog& catalog, const std::optional<AllowedSegments>& allowed);

// The first max(minimum, 1) routes, then further routes (up to max(maximum, that many)) while
// the chosen segments cover less than 0.8 of the terms: the route that covers the most uncovered
// terms, else one scoring close to the last chosen. In selection order.
std::vector<model::SegmentRoute> adaptive_segment_routes(
    const catalog::TermSet& query_terms, std::span<const model::SegmentRoute> routes,
    std::span<const model::MemoryIndexSegment> segments, const catalog::SegmentCatalog& catalog,
    size_t minimum, size_t maximum);

// The segments the team strategies consider: the bounded candidates, else the first 64 catalog
// segments (the first 64 allowed ones with `allowed`); in that order.
std::vector<const model::MemoryIndexSegment*> bounded_routing_candidates(
    std::span<const model::MemoryIndexSegment> segments, const catalog::TermSet& query_terms,
    const catalog::SegmentCatalog& catalog, const AllowedSegments* allowed = nullptr);

// With an allowed set: whether the segment holds one of its documents (never for an empty set).
// Else with per-segment bitmaps: whether the segment's entry exists and is not empty. Else true.
bool segment_has_allowed_documents(const model::MemoryIndexSegment& segment,
                                   const kelvarin::query::DocIdSet* allowed_doc_ids,
                                   const kelvarin::query::SegmentDocBitmaps* segment_allowed_docs);

// The strategy routines the dispatcher reaches; `allowed` as there.
std::vector<model::SegmentRoute> route_segments_by_team_coverage(
    const catalog::TermSet& query_terms, std::span<const model::MemoryIndexSegment> segments,
    const catalog::SegmentCatalog& catalog, const AllowedSegments* allowed = nullptr);
std::vector<model::SegmentRoute> route_segments_by_coverage_team_selection(
    const kelvarin::query::classification::QueryClassification& classification,
    const catalog::TermSet& query_terms, std::span<const model::MemoryIndexSegment> segments,
    const catalog::SegmentCatalog& catalog, bool gated, const AllowedSegments* allowed = nullptr);
std::vector<model::SegmentRoute> route_segments_by_typed_evidence(
    const kelvarin::query::classification::QueryClassification& classification,
    const catalog::TermSet& query_terms, const catalog::SegmentCatalog& catalog,
    const AllowedSegments* allowed = nullptr);
std::vector<model::SegmentRoute> route_segments_by_typed_evidence_multiplicative(
    const kelvarin::query::classification::QueryClassification& classification,
    const catalog::TermSet& query_terms, const catalog::SegmentCatalog& catalog,
    const AllowedSegments* allowed = nullptr);

// What the route-aware scores of one query's hits share: its query terms, temporal context and
// catalog, and the normalisers of the result and route scores.
struct RouteAwareScoring {
  const catalog::TermSet& query_terms;
  const kelvarin::query::TemporalQueryContext& context;
  const catalog::SegmentCatalog& catalog;
  float result_score_normaliser = 0.0f;
  float route_score_normaliser = 0.0f;
};

// One merged per-segment hit, rescored against its route.
struct RouteAwareCandidate {
  index::model::SearchResult result;  // its score is the route-aware score
  std::string segment_id;
  float route_aware_score = 0.0f;

  // route-aware score = r + 0.35 q + 0.18 coverage + 0.14 local + bonus + 0.1 temporal, minus
  // 0.18 when the hit's evidence holds neither a query term nor an enrichment term. r and q are
  // the result and route scores over their normalisers (capped at 1; undivided when a normaliser
  // is not above 0).
  RouteAwareCandidate(index::model::SearchResult hit, const model::MemoryIndexSegment& segment,
                      const model::SegmentRoute& route,
                      const query::SegmentQueryEnrichment& enrichment,
                      const RouteAwareScoring& scoring);
};

// The results of the first k candidates by route-aware score descending (a NaN lowest), then
// doc_id ascending; stable.
std::vector<index::model::SearchResult> select_route_aware_top_k(
    std::vector<RouteAwareCandidate> candidates, size_t k);

}  // namespace kelvarin::segments::routing
