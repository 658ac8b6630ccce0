/*
 * Runs one query against a few segments of a corpus. select_routes picks the routes, enrich_routes
 * and query_routes work on them in parallel with one slot per route, and merge_routes then walks
 * the routes in order, so the merged order does not depend on which task finishes first. The
 * strategy's variant index travels along as a tag that decides how routes are widened and how hits
 * are scored. The best route score and best hit score must be known before merging, because they
 * normalise scores there. The SegmentQueryOutput is filled only outside the parallel loops, so it
 * needs no lock.
 */
#include "segments/query/routed.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <roaring/roaring.hh>

#include "index/model/scorer_query.hpp"
#include "query/classification.hpp"
#include "segments/model/segment.hpp"
#include "segments/query/execution.hpp"
#include "segments/query/finalize.hpp"
#include "segments/routing/router.hpp"

namespace kelvarin::segments::query {

namespace {

using catalog::TermSet;
using index::model::SearchResult;
using model::SegmentRoute;

// The values must equal the positions of the alternatives in SegmentQueryStrategy, because the
// plan takes its tag from strategy.index(). Adaptive, for example, is the seventh alternative and
// so has tag 6. Reordering the variant without the same change here would compile and run another
// strategy's branches.
enum Tag : size_t {
  kTopRoutes = 0,
  kTopRoutesRouteAware = 1,
  kTopRoutesBlended = 2,
  kTemporalPathExpansion = 3,
  kConnectedExpansion = 4,
  kMissingCoverageRecovery = 5,
  kAdaptive = 6,
  kAdaptiveRouteAware = 7,
};

// Weight of the normalised route score in a blended hit: a hit of the best route gains the full
// 0.25, one of a route scoring half as much gains 0.125.
constexpr float kRouteBlend = 0.25f;

// Read twice per query: merge_routes uses it to build candidates, and the entry function uses it
// to cut them with select_route_aware_top_k. Both must agree on the tag, or gathered candidates
// would be dropped.
bool route_aware(size_t tag) {
  return tag == kTopRoutesRouteAware || tag == kAdaptiveRouteAware;
}
// Connected expansion counts as blended too, so its hits get the same lift, and
// finalize_segment_results receives the same flag.
bool blended(size_t tag) {
  return tag == kTopRoutesBlended || tag == kConnectedExpansion;
}

struct AdaptiveBounds {
  size_t min_routes = 0;
  size_t max_routes = 0;
  // Points into the caller's strategy object, so the bounds must not outlive it. adaptive_bounds
  // sets it in both cases, so the pointer is non-null whenever bounds exist, while the optional
  // behind it may be empty.
  const std::optional<std::string>* reference_date = nullptr;
};

// How the routes of one query are chosen: the router's settings, the strategy's tag and, for an
// adaptive strategy, its bounds.
struct RoutePlan {
  // Has no effect for an adaptive strategy, whose bounds set the number of routes instead.
  size_t route_limit = 0;
  routing::SegmentRoutingStrategy routing_strategy = routing::SegmentRoutingStrategy::Sparse;
  size_t tag = kTopRoutes;
  std::optional<AdaptiveBounds> adaptive;
};

// An engaged result is what marks a strategy as adaptive from here on. The two adaptive types are
// separate alternatives with equal fields, so each needs its own lookup.
std::optional<AdaptiveBounds> adaptive_bounds(const SegmentQueryStrategy& strategy) {
  if (const auto* a = std::get_if<strategy::Adaptive>(&strategy))
    return AdaptiveBounds{a->min_routes, a->max_routes, &a->reference_date};
  if (const auto* a = std::get_if<strategy::AdaptiveRouteAware>(&strategy))
    return AdaptiveBounds{a->min_routes, a->max_routes, &a->reference_date};
  return std::nullopt;
}

// The largest score, a NaN counting as absent, never below 0.
float best_score(float best, float score) {
  // The operand order matters: a comparison with NaN is false, so a NaN score falls through to
  // best. Written as best > score ? best : score, it would return the NaN. The floor of 0 comes
  // from callers starting the fold at 0.
  return score > best ? score : best;
}

// Takes a whole line and writes it in one call; stdio locks the stream per call, so lines of
// queries running at once do not mix.
void print_timing(const std::string& line) {
  std::fputs(line.c_str(), stderr);
}

// The routes the strategy queries: the adaptive choice by coverage of the query terms, or the
// router's first route_limit, widened or repaired as the strategy says (what was added goes to
// `out`).
std::vector<SegmentRoute> select_routes(const index::model::QueryRequest& request,
                                        const TermSet& query_terms, const SegmentCorpus& corpus,
                                        const RoutePlan& plan, SegmentQueryOutput& out) {
  const std::span<const model::MemoryIndexSegment> segments = corpus.segments;
  const catalog::SegmentCatalog& catalog = corpus.catalog;
  const kelvarin::query::TemporalQueryContext& context = request.temporal_context();
  const size_t route_limit = plan.route_limit;
  const std::optional<AdaptiveBounds>& adaptive = plan.adaptive;
  // The full ranking is kept, not just its first route_limit entries, because adaptive choice,
  // connected expansion and coverage recovery all draw on routes further down.
  const std::vector<SegmentRoute> all_routes =
      routing::route_segments_with_temporal_context_and_corpus_stats(
          request.query, segments, plan.routing_strategy, context, catalog);
  // Returns before the switch, so the two adaptive tags never reach its default branch.
  if (adaptive) {
    return routing::adaptive_segment_routes(query_terms, all_routes, segments, catalog,
                                            adaptive->min_routes, adaptive->max_routes);
  }
  std::vector<SegmentRoute> routes;
  // A view into all_routes, which dies with this function, so what is returned must be copied out
  // of it. The minimum keeps the view in bounds: a limit of 5 with 3 routes gives 3.
  const std::span<const SegmentRoute> top(all_routes.data(),
                                          std::min(route_limit, all_routes.size()));
  switch (plan.tag) {
    case kTemporalPathExpansion: {
      // Here route_limit caps the added segments, not the total: with a limit of 4, four routes
      // can grow to eight.
      auto [widened, added] = expand_temporal_path_segments(top, segments, context, route_limit);
      routes = std::move(widened);
      out.temporal_expansions = std::move(added);
      break;
    }
    case kConnectedExpansion: {
      auto [widened, added] = catalog::expand_connected_segments(top, all_routes, segments,
                                                                 route_limit, context, catalog);
      routes = std::move(widened);
      out.connected_expansions = std::move(added);
      break;
    }
    case kMissingCoverageRecovery: {
      auto [repaired, swap] =
          recover_missing_coverage_segments(top, all_routes, query_terms, segments, catalog);
      routes = std::move(repaired);
      // The swap shares the list that connected expansion fills, so a reader of the output needs
      // the strategy to know which of the two an entry describes.
      if (swap) out.connected_expansions.push_back(std::move(*swap));
      break;
    }
    // The three TopRoutes strategies land here; they differ only in how hits are scored and
    // finalised later.
    default:
      routes.assign(top.begin(), top.end());
      break;
  }
  return routes;
}

using Enrichments = std::unordered_map<std::string, SegmentQueryEnrichment>;

// The enrichment of each route's segment, made in parallel, by segment id (of two routes to one
// segment, the first keeps its own).
Enrichments enrich_routes(const std::vector<SegmentRoute>& routes, const SegmentById& by_id,
                          std::string_view query, const TermSet& plain_terms,
                          const kelvarin::query::TemporalQueryContext& context,
                          const catalog::SegmentCatalog& catalog) {
  // One slot per route, filled in parallel and read in route order.
  std::vector<std::optional<SegmentQueryEnrichment>> enrichment_slots(routes.size());
  // Each task writes only the slots of its own indices in a vector sized beforehand, so no lock is
  // needed. Grain size 1 lets the range split down to single routes.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, routes.size(), 1),
                    [&](const tbb::blocked_range<size_t>& range) {
                      for (size_t i = range.begin(); i != range.end(); ++i) {
                        enrichment_slots[i] = enrich_routed_segment(routes[i], by_id, query,
                                                                    plain_terms, context, catalog);
                      }
                    });
  Enrichments enrichments;
  for (size_t i = 0; i < routes.size(); ++i) {
    // An empty slot leaves no map entry, so later lookups must cope with a missing segment id.
    if (enrichment_slots[i])
      enrichments.try_emplace(routes[i].segment_id, std::move(*enrichment_slots[i]));
  }
  return enrichments;
}

// The hits of the routed segments by segment id, and the best score among them.
struct RoutedHits {
  std::unordered_map<std::string, std::vector<SearchResult>> by_segment;
  float best_score = 0.0f;
};

// Each routed segment queried with its enrichment, in parallel, as `request` asks (under
// corpus-wide statistics).
RoutedHits query_routes(const std::vector<SegmentRoute>& routes, const SegmentById& by_id,
                        const Enrichments& enrichments, const index::model::QueryRequest& request) {
  // An empty optional and an empty hit list stay distinct here: the first gets no map entry, the
  // second an entry without hits. merge_routes reads both as zero hits.
  std::vector<std::optional<std::vector<SearchResult>>> result_slots(routes.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, routes.size(), 1),
                    [&](const tbb::blocked_range<size_t>& range) {
                      for (size_t i = range.begin(); i != range.end(); ++i) {
                        result_slots[i] =
                            query_enriched_segment(routes[i], by_id, enrichments, request);
                      }
                    });
  RoutedHits hits;
  for (size_t i = 0; i < routes.size(); ++i) {
    if (!result_slots[i]) continue;
    // Must run before the move below takes the hits out of the slot.
    for (const SearchResult& result : *result_slots[i])
      hits.best_score = best_score(hits.best_score, result.score);
    hits.by_segment.try_emplace(routes[i].segment_id, std::move(*result_slots[i]));
  }
  return hits;
}

// What the walk over the routes reads besides the routes and their hits.
struct RouteWalk {
  // The request with the caller's own top_k, not the copy made for the segment queries; its text
  // is what the diagnostics report.
  const index::model::QueryRequest& request;
  const SegmentCorpus& corpus;
  const SegmentById& by_id;
  const Enrichments& enrichments;
  const TermSet& plain_terms;
  size_t tag = kTopRoutes;
};

// What the walk over the routes gathers for the final cut.
struct MergedRoutes {
  std::vector<SearchResult> merged;                      // route-aware strategies leave it empty
  std::vector<routing::RouteAwareCandidate> candidates;  // route-aware strategies only
  index::model::ShardQueryCompleteness completeness;
  // Union over the routed segments found in the snapshot, taken from catalog summaries rather than
  // hits, so a term can count as covered although no document was returned for it.
  TermSet covered_terms;
};

// The routes' hits in route order, each document once (the earlier route keeps it): as they are,
// lifted by their route's score (blended strategies) or as route-aware candidates. Records per
// route what was queried and found in the diagnostics of `out`, and the enriched queries.
MergedRoutes merge_routes(const RouteWalk& walk, const std::vector<SegmentRoute>& routes,
                          const RoutedHits& hits, float best_route_score, SegmentQueryOutput& out) {
  const SegmentById& by_id = walk.by_id;
  const Enrichments& enrichments = walk.enrichments;
  const TermSet& plain_terms = walk.plain_terms;
  const catalog::SegmentCatalog& catalog = walk.corpus.catalog;
  const kelvarin::query::TemporalQueryContext& context = walk.request.temporal_context();
  const size_t tag = walk.tag;
  diagnostics::SegmentQueryDiagnostics& d = out.diagnostics;
  const routing::RouteAwareScoring scoring{.query_terms = plain_terms,
                                           .context = context,
                                           .catalog = catalog,
                                           .result_score_normaliser = hits.best_score,
                                           .route_score_normaliser = best_route_score};
  MergedRoutes m;
  // Filled from all routes before the walk, so a segment lacking in the snapshot shows up as
  // expected and failed, but not as successful.
  m.completeness.expected_segments = route_segment_ids(routes);
  std::unordered_set<std::string> taken;
  // A lasting empty list lets segment_hits bind by reference in either case, without copying a
  // segment's hits.
  static const std::vector<SearchResult> kNoResults;
  for (const SegmentRoute& route : routes) {
    const auto segment = by_id.find(route.segment_id);
    if (segment == by_id.end()) {
      m.completeness.failures.push_back({route.segment_id, std::string(kSegmentNotInSnapshot)});
      continue;
    }
    ++d.queried_segment_count;
    // Successful means present in the snapshot; a segment with no hits still counts.
    m.completeness.successful_segments.push_back(route.segment_id);
    const catalog::SegmentRoutingSummary& summary = catalog.summary_or_empty(route.segment_id);
    for (const std::string& term : plain_terms) {
      if (summary.covers_term(term)) m.covered_terms.insert(term);
    }
    const auto enrichment = enrichments.find(route.segment_id);
    const auto results = hits.by_segment.find(route.segment_id);
    const std::vector<SearchResult>& segment_hits =
        results == hits.by_segment.end() ? kNoResults : results->second;
    uint64_t count = 0;
    for (const SearchResult& result : segment_hits) {
      // Route order decides, not score: a document scoring 2.0 in the first route and 5.0 in the
      // second keeps 2.0. The later copy is not counted either.
      if (!taken.insert(result.doc_id).second) continue;  // the earlier route keeps it
      ++count;
      if (route_aware(tag) && enrichment != enrichments.end()) {
        m.candidates.emplace_back(result, *segment->second, route, enrichment->second, scoring);
      } else if (blended(tag)) {
        SearchResult lifted = result;
        // A NaN or negative route score counts as 0, so it can neither spoil nor lower a hit's
        // score.
        float r = std::isnan(route.score) ? 0.0f : std::max(route.score, 0.0f);
        // Without a positive best score there is nothing to divide by, and r is already 0.
        // Example: best 4.0 and route 3.0 give r = 0.75, so a hit of 1.2 becomes 1.2 + 0.25 × 0.75
        // = 1.3875.
        if (best_route_score > 0.0f) r = std::min(r / best_route_score, 1.0f);
        lifted.score = lifted.score + kRouteBlend * r;
        m.merged.push_back(std::move(lifted));
      } else {
        m.merged.push_back(result);
      }
    }
    // Counts what survived deduplication: a segment whose documents all came from earlier routes
    // shows 0 and is not listed among those with results.
    d.per_segment_result_counts[route.segment_id] = count;
    if (count >= 1) d.segments_with_results.push_back(route.segment_id);
    if (enrichment != enrichments.end()) {
      const SegmentQueryEnrichment& e = enrichment->second;
      d.local_evidence.push_back({route.segment_id, enrichment_differentiators(e)});
      out.enriched_queries.push_back({route.segment_id, std::string(walk.request.query), e.query,
                                      e.added_terms, e.added_sources, e.added_temporal_terms,
                                      e.added_temporal_sources, e.temporal_evidence});
    }
  }
  return m;
}

// The rest of the diagnostics: the routes, the result counts, which query terms the routed
// segments cover, and the mean number of enrichment terms.
void record_outcome(std::vector<SegmentRoute> routes, const FinalizedSegmentResults& finalized,
                    const TermSet& plain_terms, const TermSet& covered_terms,
                    index::model::ShardQueryCompleteness completeness, SegmentQueryOutput& out) {
  // Takes the routes and the completeness record by value so the caller can move them in; it
  // therefore has to be the last step that uses them.
  diagnostics::SegmentQueryDiagnostics& d = out.diagnostics;
  d.selected_segments = std::move(routes);
  d.merged_result_count = finalized.merged_result_count;
  d.final_result_count = finalized.final_result_count;
  d.query_terms = catalog::sorted_terms(plain_terms);
  d.covered_query_terms = catalog::sorted_terms(covered_terms);
  TermSet uncovered;
  for (const std::string& term : plain_terms) {
    if (!covered_terms.contains(term)) uncovered.insert(term);
  }
  d.uncovered_query_terms = catalog::sorted_terms(uncovered);
  d.shard_completeness = std::move(completeness);
  // The guard avoids dividing by zero and leaves the mean at 0.0. The casts keep the fraction: 3
  // and 4 added terms over two segments give 3.5.
  if (!out.enriched_queries.empty()) {
    size_t total = 0;
    for (const SegmentEnrichedQueryDiagnostics& e : out.enriched_queries)
      total += e.added_terms.size();
    out.mean_local_term_count =
        static_cast<double>(total) / static_cast<double>(out.enriched_queries.size());
  }
}

}  // namespace

SegmentQueryOutput query_top_segments_with_enrichment_and_strategy(
    const index::model::QueryRequest& asked, const SegmentCorpus& corpus, size_t route_limit,
    routing::SegmentRoutingStrategy routing_strategy, const SegmentQueryStrategy& strategy) {
  // The router, the enrichment and every segment's scorer read the query's classification from
  // the context; a context made by hand gets it here, once.
  std::optional<kelvarin::query::TemporalQueryContext> classified;
  index::model::QueryRequest request = asked;
  // The returned reference may point into classified, so that optional must live as long as
  // request. From here on the context carries a classification, which the next statement
  // dereferences.
  request.context = &routing::classified_context(asked.temporal_context(), asked.query, classified);
  const kelvarin::query::classification::QueryClassification& classification =
      *request.context->classification;
  const std::string_view query = request.query;
  const size_t top_k = request.top_k;
  const std::span<const model::MemoryIndexSegment> segments = corpus.segments;
  const kelvarin::query::TemporalQueryContext& context = request.temporal_context();
  SegmentQueryOutput out;
  out.diagnostics.snapshot_generation = corpus.generation;
  const RoutePlan plan{route_limit, routing_strategy, strategy.index(), adaptive_bounds(strategy)};
  const size_t tag = plan.tag;
  const std::optional<AdaptiveBounds>& adaptive = plan.adaptive;

  // The expanded tokens steer route selection and the early return's report; the plain tokens made
  // further down drive enrichment, coverage and the final diagnostics. The two sets are not
  // interchangeable.
  const TermSet query_terms = catalog::query_tokens_expanded(classification);
  // An adaptive strategy ignores route_limit: a limit of 0 with bounds 1 and 5 still runs, while
  // either bound at 0 stops the query.
  const bool no_routes =
      adaptive ? adaptive->min_routes == 0 || adaptive->max_routes == 0 : route_limit == 0;
  // Nothing is searched, so every query term is reported as uncovered; the snapshot generation is
  // already set.
  if (top_k == 0 || no_routes) {
    out.diagnostics.query_terms = catalog::sorted_terms(query_terms);
    out.diagnostics.uncovered_query_terms = out.diagnostics.query_terms;
    return out;
  }

  std::vector<SegmentRoute> routes = select_routes(request, query_terms, corpus, plan, out);

  const bool timings_on = std::getenv("KELVARIN_QUERY_TIMINGS") != nullptr;
  // Starts after route selection, so coordinator_ms leaves out the time spent routing.
  const index::model::Stopwatch coordinator_clock;

  const TermSet plain_terms = catalog::query_tokens(classification);
  const SegmentById by_id = segments_by_id(segments);
  // Declared at function scope because segment_request may hold a pointer to it until all segments
  // have been queried.
  std::optional<index::model::GlobalBm25Statistics> built_statistics;
  index::model::QueryRequest segment_request = request;
  // Only the segment queries use this derived limit; the final cut further down uses the caller's
  // top_k.
  segment_request.top_k = per_segment_limit(top_k);
  segment_request.context = &context;
  segment_request.reference_date = std::nullopt;
  if (adaptive && *adaptive->reference_date)
    segment_request.reference_date = **adaptive->reference_date;
  // Statistics built here cover all segments, not just the routed ones, so BM25 scores from
  // different segments can be compared in the merge.
  if (segment_request.global_statistics == nullptr)
    segment_request.global_statistics = &built_statistics.emplace(segment_statistics(segments));
  // Taken over the chosen routes, widened or repaired ones included, so route scores are
  // normalised against what is actually queried. Stays 0 when no route scores above 0.
  float best_route_score = 0.0f;
  for (const SegmentRoute& route : routes)
    best_route_score = best_score(best_route_score, route.score);

  // Must be complete before the segment queries start, since their parallel tasks read this map
  // without a lock.
  const Enrichments enrichments =
      enrich_routes(routes, by_id, query, plain_terms, context, corpus.catalog);
  if (timings_on) {
    print_timing(
        fmt::format("query_timing enrichment_ms={:.3f}\n", coordinator_clock.elapsed_ms()));
  }

  const index::model::Stopwatch segment_clock;
  const RoutedHits hits = query_routes(routes, by_id, enrichments, segment_request);
  if (timings_on) {
    print_timing(fmt::format("query_timing segment_bm25_ms={:.3f}\n", segment_clock.elapsed_ms()));
  }

  const index::model::Stopwatch reduction_clock;
  const RouteWalk walk{request, corpus, by_id, enrichments, plain_terms, tag};
  MergedRoutes merged = merge_routes(walk, routes, hits, best_route_score, out);
  if (route_aware(tag)) {
    // Replaces the merged list with the cut made from the candidates, which are consumed here.
    merged.merged = routing::select_route_aware_top_k(std::move(merged.candidates), top_k);
  }
  FinalizedSegmentResults finalized =
      finalize_segment_results(std::move(merged.merged), top_k, blended(tag));
  if (timings_on) {
    print_timing(fmt::format("query_timing reduction_ms={:.3f} coordinator_ms={:.3f}\n",
                             reduction_clock.elapsed_ms(), coordinator_clock.elapsed_ms()));
  }

  // Only the results are moved out; record_outcome still reads the two counts of finalized, which
  // the move leaves intact.
  out.results = std::move(finalized.results);
  record_outcome(std::move(routes), finalized, plain_terms, merged.covered_terms,
                 std::move(merged.completeness), out);
  return out;
}

}  // namespace kelvarin::segments::query
