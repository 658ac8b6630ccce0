/*
 * Answers one query over a set of segments and gathers the diagnostics that go with the answer.
 * The query is classified and expanded to terms, the router ranks the segments, and the walk over
 * its routes picks those with signal, topped up by fallback routes where the options or a lack of
 * signal call for them. The picked segments are executed against one shared set of global
 * statistics, so their hits can be merged into a single ranking. The merge step then reduces the
 * per-segment outcomes to the final results and records which segments succeeded or failed.
 * Detailed diagnostics are filled only when explain is set.
 */
#include "segments/query/corpus_stats.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <roaring/roaring.hh>

#include "index/model/scorer_query.hpp"
#include "query/classification.hpp"
#include "segments/model/segment.hpp"
#include "segments/query/finalize.hpp"
#include "segments/routing/router.hpp"

namespace kelvarin::segments::query {

namespace {

using catalog::TermSet;
using model::SegmentRoute;

constexpr std::string_view kEmptyQueryTerms = "empty_query_terms";
constexpr std::string_view kNoSignalRoutes = "no_signal_routes";
constexpr std::string_view kInsufficientSignalRoutes = "insufficient_signal_routes";

}  // namespace

// Consumes the outcomes: hits and failure messages are moved out of them, while the segment ids
// are copied because later steps still need them. Results and completeness are written with or
// without explain.
void merge_corpus_stats_segment_results(std::vector<LocalSegmentResult> outcomes,
                                        const TermSet& query_terms,
                                        const index::model::QueryRequest& request,
                                        const SegmentCorpus& corpus, CorpusStatsQueryOutput& out,
                                        const routing::AllowedSegments* allowed, bool explain) {
  const std::span<const model::MemoryIndexSegment> segments = corpus.segments;
  const catalog::SegmentCatalog& catalog = corpus.catalog;
  const kelvarin::query::TemporalQueryContext& context = request.temporal_context();
  const size_t top_k = request.top_k;
  diagnostics::SegmentQueryDiagnostics& d = out.diagnostics;
  const SegmentById by_id = segments_by_id(segments);
  index::model::ShardQueryCompleteness completeness;
  TermSet covered;
  std::vector<index::model::SearchResult> merged;
  for (LocalSegmentResult& outcome : outcomes) {
    completeness.expected_segments.push_back(outcome.segment_id);
    // Runs before the failure check below, so a term counts as covered by a queried segment's
    // summary even when that segment's execution failed. Ids not among the corpus segments add no
    // coverage.
    if (explain && !query_terms.empty() && by_id.contains(outcome.segment_id)) {
      const catalog::SegmentRoutingSummary& summary = catalog.summary_or_empty(outcome.segment_id);
      for (const std::string& term : query_terms) {
        if (!covered.contains(term) && summary.covers_term(term)) covered.insert(term);
      }
    }
    // A failed segment does not end the query: its message goes into the completeness record and
    // the hits of the other segments are still merged.
    if (auto* message = std::get_if<std::string>(&outcome.outcome)) {
      if (explain) d.per_segment_result_counts[outcome.segment_id] = 0;
      completeness.failures.push_back({outcome.segment_id, std::move(*message)});
      continue;
    }
    auto& hits = std::get<std::vector<index::model::SearchResult>>(outcome.outcome);
    completeness.successful_segments.push_back(outcome.segment_id);
    if (explain) d.per_segment_result_counts[outcome.segment_id] = hits.size();
    for (index::model::SearchResult& hit : hits)
      merged.push_back(std::move(hit));
  }
  if (explain && context.allowed_doc_ids != nullptr) {
    for (const model::MemoryIndexSegment& segment : segments) {
      // With an allow-list the allowed segments were judged by it alone.
      const bool holds_allowed =
          allowed != nullptr
              ? allowed->contains(segment.segment_id)
              : routing::segment_has_allowed_documents(segment, context.allowed_doc_ids, nullptr);
      // try_emplace leaves a count recorded by the loop above untouched; only segments without an
      // entry get the explicit zero.
      if (!holds_allowed) d.per_segment_result_counts.try_emplace(segment.segment_id, 0);
    }
  }
  FinalizedSegmentResults finalized = finalize_segment_results(std::move(merged), top_k, true);
  out.results = std::move(finalized.results);
  d.merged_result_count = finalized.merged_result_count;
  d.final_result_count = finalized.final_result_count;
  // Counts failed segments too; the loop emptied the outcomes' contents but left the vector's size
  // as it was.
  d.queried_segment_count = outcomes.size();
  if (!explain) {
    d.shard_completeness = std::move(completeness);
    return;
  }
  // Walks the expected ids rather than the count map, so the list keeps the order in which
  // segments were queried. It must run before completeness is moved into the diagnostics at the
  // end.
  for (const std::string& id : completeness.expected_segments) {
    const auto count = d.per_segment_result_counts.find(id);
    if (count != d.per_segment_result_counts.end() && count->second > 0)
      d.segments_with_results.push_back(id);
  }
  TermSet uncovered;
  for (const std::string& term : query_terms) {
    if (!covered.contains(term)) uncovered.insert(term);
  }
  d.query_terms = catalog::sorted_terms(query_terms);
  d.covered_query_terms = catalog::sorted_terms(covered);
  d.uncovered_query_terms = catalog::sorted_terms(uncovered);
  d.shard_completeness = std::move(completeness);
}

CorpusStatsQueryOutput query_top_segments_with_corpus_stats_and_strategy(
    const index::model::QueryRequest& asked, const SegmentCorpus& corpus,
    const CorpusStatsRouting& route_options) {
  // The router and every segment's scorer read the query's classification from the context; a
  // context made by hand gets it here, once.
  std::optional<kelvarin::query::TemporalQueryContext> classified;
  // A copy, so the context can be replaced without touching the caller's request. The context
  // pointer may refer into `classified`, which therefore has to outlive this request.
  index::model::QueryRequest request = asked;
  request.context = &routing::classified_context(asked.temporal_context(), asked.query, classified);
  const std::string_view query = request.query;
  const size_t top_k = request.top_k;
  const std::span<const model::MemoryIndexSegment> segments = corpus.segments;
  const catalog::SegmentCatalog& catalog = corpus.catalog;
  const kelvarin::query::TemporalQueryContext& context = request.temporal_context();
  const size_t route_limit = route_options.route_limit;
  const bool all_segments = route_options.all_segments;
  const routing::SegmentRoutingStrategy routing_strategy = route_options.routing_strategy;
  const bool explain = route_options.explain;
  CorpusStatsQueryOutput out;
  diagnostics::SegmentQueryDiagnostics& d = out.diagnostics;
  d.snapshot_generation = corpus.generation;
  const bool timings_on = std::getenv("KELVARIN_QUERY_TIMINGS") != nullptr;
  const index::model::Stopwatch start_clock;

  const TermSet query_terms = catalog::query_tokens_expanded(*context.classification);
  const double query_terms_ms = start_clock.elapsed_ms();
  // Nothing can be returned or queried, so routing is skipped. With explain, all query terms are
  // reported as uncovered, since no segment was consulted; the generation is already set.
  if (top_k == 0 || route_limit == 0) {
    if (explain) {
      d.query_terms = catalog::sorted_terms(query_terms);
      d.uncovered_query_terms = d.query_terms;
    }
    return out;
  }

  const SegmentById by_id = segments_by_id(segments);
  const index::model::Stopwatch routing_clock;
  // Worked out once: the router, the walk below and the merge all ask it.
  const std::optional<routing::AllowedSegments> allowed_set =
      routing::allowed_segments(segments, context);
  std::vector<SegmentRoute> routed = routing::route_segments_with_temporal_context_and_corpus_stats(
      query, segments, routing_strategy, context, catalog, allowed_set);
  const double route_scoring_ms = routing_clock.elapsed_ms();

  std::vector<SegmentRoute> routes;
  TermSet routed_ids;
  const auto allowed = [&](const model::MemoryIndexSegment& segment) {
    return !allowed_set || allowed_set->contains(segment.segment_id);
  };
  // Keeps the router's order, which decides below who gets in under route_limit. The id is
  // recorded before the route is moved away.
  for (SegmentRoute& route : routed) {
    const auto segment = by_id.find(route.segment_id);
    if (segment == by_id.end() || !allowed(*segment->second)) continue;
    routed_ids.insert(route.segment_id);
    routes.push_back(std::move(route));
  }
  // Appends the catalog's segments that the router left out, after the routed ones and in catalog
  // order; routed_ids keeps a segment from being listed twice.
  if (all_segments) {
    for (const std::string& id : catalog.segment_ids) {
      if (routed_ids.contains(id)) continue;
      const auto segment = by_id.find(id);
      if (segment == by_id.end() || !allowed(*segment->second)) continue;
      routed_ids.insert(id);
      routes.push_back(SegmentRoute{id, 0.0f, false});
    }
  }

  // Routes with signal: a positive score, or under the divergence strategy (whose scores are
  // negated divergences, never above 0) a finite one. None without query terms.
  const bool divergence =
      routing_strategy == routing::SegmentRoutingStrategy::DistributionDivergence;
  // Parallel to `routes` by index, so routes must not be reordered or extended from here on.
  std::vector<bool> signal(routes.size(), false);
  std::vector<SegmentRoute> selection;
  if (!query_terms.empty()) {
    for (size_t i = 0; i < routes.size(); ++i) {
      signal[i] = divergence ? std::isfinite(routes[i].score) : routes[i].score > 0.0f;
      // A route with signal beyond the limit stays marked, which keeps it out of the fallback list
      // too.
      if (signal[i] && selection.size() < route_limit) selection.push_back(routes[i]);
    }
  }
  // Fallback fills the free places when all segments are asked for, and otherwise steps in only
  // when no route has signal. For example, with route_limit 3 and positive-score routing of 0.8,
  // 0, 0.5, 0, the selection is the first and third route. With all_segments one place is left and
  // the second route takes it; without, the fallback count is 0 and just two segments are queried.
  size_t fallback_count = 0;
  if (all_segments) {
    fallback_count = route_limit > selection.size() ? route_limit - selection.size() : 0;
  } else if (selection.empty()) {
    fallback_count = route_limit;
  }
  std::vector<SegmentRoute> fallback;
  for (size_t i = 0; i < routes.size() && fallback.size() < fallback_count; ++i) {
    if (signal[i]) continue;
    SegmentRoute route = routes[i];
    route.fallback = true;
    fallback.push_back(std::move(route));
  }

  std::vector<SegmentRoute> queried = selection;
  if (selection.empty() || all_segments)
    queried.insert(queried.end(), fallback.begin(), fallback.end());
  // Without all_segments this holds signal routes alone, so it is empty when the query ran purely
  // on fallback routes.
  d.selected_segments = all_segments ? queried : selection;
  d.fallback_segments = fallback;
  // The order matters: a query without terms also has an empty selection, and is reported by its
  // cause rather than as lacking signal. The last case needs a non-empty fallback beside a
  // selection, which only all_segments produces.
  if (query_terms.empty()) {
    d.routing_fallback_reason = std::string(kEmptyQueryTerms);
  } else if (selection.empty() && !routes.empty()) {
    d.routing_fallback_reason = std::string(kNoSignalRoutes);
  } else if (selection.size() < route_limit && !fallback.empty()) {
    d.routing_fallback_reason = std::string(kInsufficientSignalRoutes);
  }
  d.routing_fallback = d.routing_fallback_reason.has_value();
  // Evidence is gathered for the signal routes alone, even when fallback routes are queried beside
  // them.
  for (const SegmentRoute& route : selection) {
    if (!explain) break;
    const auto segment = by_id.find(route.segment_id);
    if (segment != by_id.end())
      d.local_evidence.push_back(segment->second->local_evidence(query_terms, catalog));
  }

  // Declared at this level because segment_request keeps a pointer to it throughout the execution.
  std::optional<index::model::GlobalBm25Statistics> built_statistics;
  index::model::QueryRequest segment_request = request;
  segment_request.top_k = per_segment_limit(top_k);
  segment_request.context = &context;
  // Statistics supplied by the caller win. Otherwise they are built over all corpus segments, not
  // just the queried ones, so a segment's scores do not depend on which others were routed.
  if (segment_request.global_statistics == nullptr)
    segment_request.global_statistics = &built_statistics.emplace(segment_statistics(segments));
  segment_request.local_terms = {};
  const index::model::Stopwatch execution_clock;
  std::vector<LocalSegmentResult> outcomes =
      execute_selected_segments(queried, by_id, segment_request);
  // The coordinator figure runs from the start of the call and so includes the other three; the
  // merge is not in it.
  if (timings_on) {
    const std::string line = fmt::format(
        "query_timing query_terms_ms={:.3f} route_scoring_ms={:.3f} segment_execution_ms={:.3f} "
        "coordinator_before_reduce_ms={:.3f} routed_segments={}\n",
        query_terms_ms, route_scoring_ms, execution_clock.elapsed_ms(), start_clock.elapsed_ms(),
        queried.size());
    std::fputs(line.c_str(), stderr);
  }

  // Gets the original request, not segment_request, so the final cut uses the caller's top_k
  // rather than the per-segment limit. A null allow-list makes the merge check the segments'
  // documents itself.
  merge_corpus_stats_segment_results(std::move(outcomes), query_terms, request, corpus, out,
                                     allowed_set ? &*allowed_set : nullptr, explain);
  return out;
}

}  // namespace kelvarin::segments::query
