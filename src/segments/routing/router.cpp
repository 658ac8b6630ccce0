/*
 * Ranks the segments a query should run on, decides how many of them to use, and rescores the hits
 * they return. The temporal entry point chooses the terms and calls route_segments_scored, which
 * hands over to the chosen strategy; if the result is not accepted it routes again with expanded
 * terms, then filters, boosts and sorts. adaptive_segment_routes extends a prefix of such a
 * ranking, and RouteAwareCandidate with select_route_aware_top_k merges the hits. Throughout, a
 * null allowed set means no restriction, while an empty one admits no segment. The functions keep
 * no state between calls and only read the catalog.
 */
#include "segments/routing/router.hpp"

#include <roaring/roaring.hh>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "query/classification.hpp"
#include "segments/catalog/expansion.hpp"
#include "segments/model/segment.hpp"
#include "segments/query/enrichment.hpp"
#include "segments/query/evidence.hpp"

namespace kelvarin::segments::routing {

namespace {

using catalog::SegmentCatalog;
using catalog::SegmentRoutingSummary;
using catalog::TermSet;
using kelvarin::query::classification::QueryClassification;
using model::MemoryIndexSegment;
using model::SegmentRoute;

// Bounds the fallback that takes segments in catalog order when the term postings give no
// candidate.
constexpr size_t kUnboundedCandidateCap = 64;
// The catalog's bounds of its candidates: segments per term, and candidates in all.
constexpr size_t kPostingsPerTerm = 16;
constexpr size_t kBoundedCandidates = 64;
// How many of the leading routes are examined for a focus term before the query is routed again
// with expanded terms.
constexpr size_t kFocusAcceptanceRoutes = 3;
constexpr float kAdaptiveCoverage = 0.8f;
// Two tests of closeness to the last chosen score: a share of it when it is positive, an absolute
// distance otherwise.
constexpr float kNearShare = 0.8f;
constexpr float kNearDistance = 0.05f;

// A candidate of a team selection with its local score.
struct TeamCandidate {
  // Neither pointer owns what it points to, so the segments and the catalog must outlive the
  // candidates.
  const MemoryIndexSegment* segment;
  const SegmentRoutingSummary* summary;
  float local = 0.0f;
};

std::vector<TeamCandidate> team_candidates(std::span<const MemoryIndexSegment> segments,
                                           const TermSet& query_terms,
                                           const SegmentCatalog& catalog,
                                           const AllowedSegments* allowed) {
  std::vector<TeamCandidate> candidates;
  for (const MemoryIndexSegment* segment :
       bounded_routing_candidates(segments, query_terms, catalog, allowed)) {
    const SegmentRoutingSummary& summary = catalog.summary_or_empty(segment->segment_id);
    candidates.push_back(
        {segment, &summary, summary.coverage_local_distinctiveness_score(query_terms, catalog)});
  }
  // The selection loops look only at a leading window of this list, so the order by local score
  // decides which candidates are compared early on.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const TeamCandidate& a, const TeamCandidate& b) {
                     return catalog::weight_order_before(a.segment->segment_id, a.local,
                                                         b.segment->segment_id, b.local);
                   });
  return candidates;
}

// The pool of a pick: the unselected candidates among the first `window`, else all unselected.
std::vector<size_t> team_pool(const std::vector<bool>& selected, size_t window) {
  std::vector<size_t> pool;
  for (size_t i = 0; i < window; ++i) {
    if (!selected[i]) pool.push_back(i);
  }
  if (pool.empty()) {
    for (size_t i = window; i < selected.size(); ++i) {
      if (!selected[i]) pool.push_back(i);
    }
  }
  return pool;
}

// The best of the pool by value (a NaN lowest), the smaller id on a tie.
template <typename ValueOf>
std::pair<size_t, float> best_in_pool(const std::vector<size_t>& pool,
                                      const std::vector<TeamCandidate>& candidates,
                                      ValueOf value_of) {
  // The pool must not be empty; both callers leave their loop before calling with an empty one.
  size_t best = pool.front();
  float best_value = value_of(best);
  for (size_t k = 1; k < pool.size(); ++k) {
    const size_t i = pool[k];
    const float value = value_of(i);
    if (catalog::weight_order_before(candidates[i].segment->segment_id, value,
                                     candidates[best].segment->segment_id, best_value)) {
      best = i;
      best_value = value;
    }
  }
  return {best, best_value};
}

// The catalog's typed candidates: for each key of the query's profile the first 16 ids of its
// postings, of the allowed segments only when `allowed` is given.
TermSet typed_candidate_segment_ids(const SegmentCatalog& catalog,
                                    const catalog::SegmentConnectionProfile& query_profile,
                                    const AllowedSegments* allowed) {
  if (allowed == nullptr) return catalog.typed_candidate_segment_ids(query_profile);
  TermSet ids;
  if (catalog.typed_evidence_to_segments.empty()) return ids;
  for (const std::string& key : catalog::typed_evidence_keys(query_profile)) {
    const auto postings = catalog.typed_evidence_to_segments.find(key);
    if (postings == catalog.typed_evidence_to_segments.end()) continue;
    size_t taken = 0;
    for (const std::string& id : postings->second.items()) {
      if (taken == kPostingsPerTerm) break;
      // The filter runs before the count, so the limit applies to allowed segments: if the first
      // 16 postings are all excluded, the 17th can still be taken.
      if (!allowed->contains(id)) continue;
      ids.insert(id);
      ++taken;
    }
  }
  return ids;
}

std::vector<SegmentRoute> route_by_typed_evidence(const QueryClassification& classification,
                                                  const TermSet& query_terms,
                                                  const SegmentCatalog& catalog,
                                                  bool multiplicative,
                                                  const AllowedSegments* allowed) {
  const catalog::SegmentConnectionProfile query_profile =
      catalog::query_connection_profile(classification);
  // Typed candidates and term candidates are joined in one set, so a segment found both ways is
  // scored once.
  TermSet ids = typed_candidate_segment_ids(catalog, query_profile, allowed);
  for (std::string& id : bounded_candidate_segment_ids(catalog, query_terms, allowed))
    ids.insert(std::move(id));
  std::vector<SegmentRoute> routes;
  for (const std::string& id : ids) {
    const SegmentRoutingSummary* summary = catalog.summary(id);
    auto profile = catalog.connection_profiles.find(id);
    // Both scores need a summary and a connection profile. A segment lacking either is dropped
    // even when its terms matched, so the result can be shorter than the candidate set.
    if (summary == nullptr || profile == catalog.connection_profiles.end() || !profile->second)
      continue;
    const float base = summary->coverage_local_distinctiveness_score(query_terms, catalog);
    // With base 2 and typed 4 the multiplicative form gives 2 * (4 / 8 + 1) = 3 and the additive
    // form 2 + 4.6 = 6.6. For typed scores from 0 up the factor stays between 1 and 2, so a base
    // of 0 remains 0, whereas the additive form lets typed evidence alone raise a segment.
    const float typed = catalog::typed_evidence_route_score(query_profile, *profile->second);
    const float score =
        multiplicative ? base * (typed / (typed + 4.0f) + 1.0f) : base + 1.15f * typed;
    routes.push_back({id, score, false});
  }
  catalog::sort_routes(routes);
  return routes;
}

bool has_positive(const std::vector<SegmentRoute>& routes) {
  return std::any_of(routes.begin(), routes.end(),
                     [](const SegmentRoute& r) { return r.score > 0.0f; });
}

bool has_finite(const std::vector<SegmentRoute>& routes) {
  return std::any_of(routes.begin(), routes.end(),
                     [](const SegmentRoute& r) { return std::isfinite(r.score); });
}

// Whether one of the segment's record dates lies in [start, end].
bool dated_inside(const MemoryIndexSegment& segment,
                  const std::pair<common::date::Date, common::date::Date>& window) {
  const std::vector<common::date::Date>& dates = segment.record_dates();
  // The search relies on the dates being in ascending order. It finds the first date not before
  // the start, which then only has to be no later than the end: with dates 3 January and 9 March
  // and a window covering February it stops at 9 March, which is outside. A segment without dates
  // is never inside.
  auto it = std::lower_bound(dates.begin(), dates.end(), window.first);
  return it != dates.end() && *it <= window.second;
}

// r and q of the route-aware score: the score (a NaN counts 0, negatives 0) over its normaliser,
// capped at 1, when the normaliser is above 0.
float normalised(float score, float normaliser) {
  // The NaN test has to come first, because std::max with a NaN as its first argument returns the
  // NaN. With a normaliser of 6 a score of 3 gives 0.5, with 2 it gives 1, and with 0 it stays 3,
  // uncapped.
  float value = std::isnan(score) ? 0.0f : std::max(score, 0.0f);
  if (normaliser > 0.0f) value = std::min(value / normaliser, 1.0f);
  return value;
}

size_t count_in(const TermSet& evidence, const auto& terms) {
  size_t n = 0;
  for (const auto& term : terms) {
    if (evidence.contains(term)) ++n;
  }
  return n;
}

}  // namespace

// ---- candidates and allowed documents -------------------------------------------------------

std::optional<AllowedSegments> allowed_segments(
    std::span<const MemoryIndexSegment> segments,
    const kelvarin::query::TemporalQueryContext& context) {
  // With neither restriction set the result is absent, which callers read as "every segment"; an
  // empty set would exclude them all.
  if (context.allowed_doc_ids == nullptr && context.segment_allowed_docs == nullptr) {
    return std::nullopt;
  }
  AllowedSegments allowed;
  if (context.allowed_doc_ids == nullptr) {
    // Per-segment bitmaps alone: their non-empty entries, without probing every segment.
    for (const auto& [id, bitmap] : *context.segment_allowed_docs) {
      // These ids are not checked against `segments`, so the set may name segments outside the
      // span; routing drops those later, when segment_by_id finds nothing for them.
      if (!bitmap.isEmpty()) allowed.insert(id);
    }
    return allowed;
  }
  for (const MemoryIndexSegment& segment : segments) {
    if (segment_has_allowed_documents(segment, context.allowed_doc_ids,
                                      context.segment_allowed_docs)) {
      allowed.insert(segment.segment_id);
    }
  }
  return allowed;
}

std::vector<std::string> bounded_candidate_segment_ids(const SegmentCatalog& catalog,
                                                       const TermSet& query_terms,
                                                       const AllowedSegments* allowed) {
  if (allowed == nullptr) return catalog.bounded_candidate_segment_ids(query_terms);
  // An empty result makes the callers fall back to the catalog's own id list, which they filter by
  // the same allowed set, so an empty set still lets nothing through.
  if (catalog.weighted_term_to_segments.empty() || allowed->empty()) return {};
  // The catalog's own ranking over the postings of the allowed segments: terms in order, each
  // adding to its first 16 allowed segments by weight.
  std::unordered_map<std::string_view, float> scores;
  for (const std::string& term : query_terms) {
    const auto postings = catalog.weighted_term_to_segments.find(term);
    if (postings == catalog.weighted_term_to_segments.end()) continue;
    const float term_idf = catalog.idf(term);
    size_t taken = 0;
    for (const auto& [name, weight] : postings->second.items()) {
      if (taken == kPostingsPerTerm) break;
      const std::string& id = name.str();
      if (!allowed->contains(id)) continue;
      // A segment's score is the sum over the matching terms of weight times idf: 0.5 * 2 + 0.25 *
      // 4 = 2. With a segment count of 0 the bare weight is used. The map's keys are views, so the
      // names behind them must stay in place until the ids are copied out at the end.
      scores[id] += catalog.segment_count == 0 ? weight : weight * term_idf;
      ++taken;
    }
  }
  std::vector<std::pair<std::string_view, float>> ranked(scores.begin(), scores.end());
  const size_t keep = std::min(ranked.size(), kBoundedCandidates);
  // Only the leading 64 are put in order. The id breaks ties because the hash map yields its
  // entries in no fixed order; without it, equal scores at the cut could select different
  // segments.
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep),
                    ranked.end(), [](const auto& a, const auto& b) {
                      const int order = catalog::total_order_compare(a.second, b.second);
                      if (order != 0) return order > 0;
                      return a.first < b.first;
                    });
  std::vector<std::string> ids;
  ids.reserve(keep);
  for (size_t i = 0; i < keep; ++i)
    ids.emplace_back(ranked[i].first);
  return ids;
}

std::vector<const MemoryIndexSegment*> bounded_routing_candidates(
    std::span<const MemoryIndexSegment> segments, const TermSet& query_terms,
    const SegmentCatalog& catalog, const AllowedSegments* allowed) {
  std::vector<std::string> ids = bounded_candidate_segment_ids(catalog, query_terms, allowed);
  // No query term led to a segment, so the first 64 allowed ids in catalog order stand in. Ids are
  // filtered before they count towards the cap.
  if (ids.empty()) {
    for (const std::string& id : catalog.segment_ids) {
      if (ids.size() == kUnboundedCandidateCap) break;
      if (allowed == nullptr || allowed->contains(id)) ids.push_back(id);
    }
  }
  std::vector<const MemoryIndexSegment*> candidates;
  candidates.reserve(ids.size());
  for (const std::string& id : ids) {
    // An id that does not resolve to a segment is skipped, so fewer candidates than ids may come
    // back.
    if (const MemoryIndexSegment* segment = catalog::segment_by_id(catalog, segments, id))
      candidates.push_back(segment);
  }
  return candidates;
}

bool segment_has_allowed_documents(const MemoryIndexSegment& segment,
                                   const kelvarin::query::DocIdSet* allowed_doc_ids,
                                   const kelvarin::query::SegmentDocBitmaps* segment_allowed_docs) {
  // When document ids are given they decide alone, and the bitmaps are not consulted. An empty id
  // set admits no segment, unlike a null pointer, which leaves the decision to the bitmaps.
  if (allowed_doc_ids != nullptr) {
    if (allowed_doc_ids->empty()) return false;
    // Probe from the smaller side; the segment's ids are sorted.
    if (allowed_doc_ids->size() < segment.doc_ids.size()) {
      // Ten allowed ids against a segment of 10,000 documents cost at most ten binary searches
      // instead of up to 10,000 set lookups.
      return std::any_of(
          allowed_doc_ids->begin(), allowed_doc_ids->end(), [&](const std::string& id) {
            return std::binary_search(segment.doc_ids.begin(), segment.doc_ids.end(), id);
          });
    }
    return std::any_of(segment.doc_ids.begin(), segment.doc_ids.end(),
                       [&](const std::string& id) { return allowed_doc_ids->contains(id); });
  }
  if (segment_allowed_docs != nullptr) {
    auto it = segment_allowed_docs->find(segment.segment_id);
    // A segment without an entry counts as having no allowed documents, the same as one with an
    // empty bitmap.
    return it != segment_allowed_docs->end() && !it->second.isEmpty();
  }
  return true;
}

// ---- strategies ---------------------------------------------------------------------------------

std::vector<SegmentRoute> route_segments_by_team_coverage(
    const TermSet& query_terms, std::span<const MemoryIndexSegment> segments,
    const SegmentCatalog& catalog, const AllowedSegments* allowed) {
  const std::vector<TeamCandidate> candidates =
      team_candidates(segments, query_terms, catalog, allowed);
  std::vector<bool> selected(candidates.size(), false);
  TermSet covered;
  std::vector<SegmentRoute> routes;
  // A greedy ranking: each round takes one unselected candidate, until all of them are placed.
  // Nothing is cut off here; limiting the number of routes is left to the caller.
  while (routes.size() < candidates.size()) {
    const size_t n = routes.size();
    // The window starts at 8 candidates and widens with the picks: 8 for the first two rounds, 9
    // for the third, 12 for the fourth, but never past the end of the list.
    const size_t window = std::min(candidates.size(), std::max<size_t>(3 * n, 5) + 3);
    const std::vector<size_t> pool = team_pool(selected, window);
    if (pool.empty()) break;
    // The gain depends on the terms covered so far, so it is worked out again in every round. The
    // value at the time of the pick becomes the route's score, which therefore reflects the picks
    // before it.
    const auto [best, value] = best_in_pool(pool, candidates, [&](size_t i) {
      return candidates[i].summary->team_coverage_gain(query_terms, catalog, covered) +
             2.0f * candidates[i].local;
    });
    selected[best] = true;
    routes.push_back({candidates[best].segment->segment_id, value, false});
    // The terms are marked only after the pick, so that the winner is judged by what the earlier
    // picks covered and the next round sees its contribution.
    for (const std::string& term : query_terms) {
      if (candidates[best].summary->covers_term(term)) covered.insert(term);
    }
  }
  return routes;
}

std::vector<SegmentRoute> route_segments_by_coverage_team_selection(
    const QueryClassification& classification, const TermSet& query_terms,
    std::span<const MemoryIndexSegment> segments, const SegmentCatalog& catalog, bool gated,
    const AllowedSegments* allowed) {
  const std::vector<TeamCandidate> candidates =
      team_candidates(segments, query_terms, catalog, allowed);
  std::vector<float> typed(candidates.size(), 0.0f);
  // Typed scores depend only on the query and the segment, so they are worked out before the loop.
  // A candidate without a profile keeps 0, which makes its factor below exactly 1.
  if (gated) {
    const catalog::SegmentConnectionProfile query_profile =
        catalog::query_connection_profile(classification);
    for (size_t i = 0; i < candidates.size(); ++i) {
      auto profile = catalog.connection_profiles.find(candidates[i].segment->segment_id);
      if (profile != catalog.connection_profiles.end() && profile->second)
        typed[i] = catalog::typed_evidence_route_score(query_profile, *profile->second);
    }
  }
  // Connection terms and dates depend only on the segment: worked out once per candidate.
  std::vector<std::optional<query::TeamCoverageProfile>> profiles(candidates.size());
  // Fills the cache on first use, so only candidates that enter a window pay for a profile. The
  // returned reference stays valid because the vector has its full size from the start and is
  // never resized.
  auto profile_of = [&](size_t i) -> const query::TeamCoverageProfile& {
    if (!profiles[i]) profiles[i] = query::team_coverage_profile(*candidates[i].segment, catalog);
    return *profiles[i];
  };

  std::vector<bool> selected(candidates.size(), false);
  TeamCoverageState state;
  std::vector<SegmentRoute> routes;
  while (routes.size() < candidates.size()) {
    const size_t n = routes.size();
    // The same scheme as in the team coverage selection with a wider window: 16 candidates for the
    // first three rounds, then 20 for the fourth.
    const size_t window = std::min(candidates.size(), std::max<size_t>(5 * n, 11) + 5);
    const std::vector<size_t> pool = team_pool(selected, window);
    if (pool.empty()) break;
    const auto [best, value] = best_in_pool(pool, candidates, [&](size_t i) {
      float v = query::team_coverage_gain(*candidates[i].summary, profile_of(i), query_terms,
                                          catalog, state) +
                1.6f * candidates[i].local;
      // The factor applies to the gain and the local score together: a value of 2 with a typed
      // score of 12 becomes 2 * (12 / 16 + 1) = 3.5.
      if (gated) v *= typed[i] / (typed[i] + 4.0f) + 1.0f;
      return v;
    });
    selected[best] = true;
    const SegmentRoutingSummary& summary = *candidates[best].summary;
    for (const std::string& term : query_terms) {
      if (!summary.covers_term(term)) continue;
      state.covered_terms.insert(term);
      // The key joins type and term, so one evidence type found for two terms counts as two
      // separate pieces of evidence.
      for (const std::string& type : summary.evidence_types_for_term(term))
        state.covered_evidence.insert(type + ":" + term);
    }
    const query::TeamCoverageProfile& chosen = profile_of(best);
    state.connection_terms.insert(chosen.connection_terms.begin(), chosen.connection_terms.end());
    // The flag is only ever set, never cleared: one dated pick is enough for all the rounds that
    // follow.
    if (chosen.has_dated_records) state.has_dated_records = true;
    routes.push_back({candidates[best].segment->segment_id, value, false});
  }
  return routes;
}

std::vector<SegmentRoute> route_segments_by_typed_evidence(
    const QueryClassification& classification, const TermSet& query_terms,
    const SegmentCatalog& catalog, const AllowedSegments* allowed) {
  return route_by_typed_evidence(classification, query_terms, catalog, false, allowed);
}

std::vector<SegmentRoute> route_segments_by_typed_evidence_multiplicative(
    const QueryClassification& classification, const TermSet& query_terms,
    const SegmentCatalog& catalog, const AllowedSegments* allowed) {
  return route_by_typed_evidence(classification, query_terms, catalog, true, allowed);
}

// ---- dispatcher and temporal routing ---------------------------------------------------------

std::vector<SegmentRoute> route_segments_scored(const QueryClassification& classification,
                                                const TermSet& query_terms,
                                                std::span<const MemoryIndexSegment> segments,
                                                SegmentRoutingStrategy strategy,
                                                const SegmentCatalog& catalog,
                                                const AllowedSegments* allowed) {
  std::vector<SegmentRoute> routes;
  switch (strategy) {
    case SegmentRoutingStrategy::TeamCoverageLocal:
      return route_segments_by_team_coverage(query_terms, segments, catalog, allowed);
    case SegmentRoutingStrategy::CoverageTeam:
      return route_segments_by_coverage_team_selection(classification, query_terms, segments,
                                                       catalog, false, allowed);
    case SegmentRoutingStrategy::GatedCoverageTeam:
      return route_segments_by_coverage_team_selection(classification, query_terms, segments,
                                                       catalog, true, allowed);
    case SegmentRoutingStrategy::TypedEvidenceAdditive:
      return route_segments_by_typed_evidence(classification, query_terms, catalog, allowed);
    case SegmentRoutingStrategy::TypedEvidenceMultiplicative:
      return route_segments_by_typed_evidence_multiplicative(classification, query_terms, catalog,
                                                             allowed);
    // This strategy scores every allowed segment of the span instead of the bounded candidates, so
    // it has no cap. A segment without a summary still gets a route.
    case SegmentRoutingStrategy::DistributionDivergence:
      routes.reserve(segments.size());
      for (const MemoryIndexSegment& segment : segments) {
        if (allowed != nullptr && !allowed->contains(segment.segment_id)) continue;
        const float score = catalog.summary_or_empty(segment.segment_id)
                                .score_query_terms_with_strategy(query_terms, strategy, catalog);
        routes.push_back({segment.segment_id, score, false});
      }
      break;
    case SegmentRoutingStrategy::Sparse:
    case SegmentRoutingStrategy::LocalDistinctiveness:
    case SegmentRoutingStrategy::CoverageLocal: {
      const std::vector<std::string> ids =
          bounded_candidate_segment_ids(catalog, query_terms, allowed);
      // Without candidates every allowed segment of the catalog gets a route with score 0, with no
      // cap of 64 here. Zero scores do not count as a match, so the temporal routing then tries
      // the expanded terms.
      if (ids.empty()) {
        for (const std::string& id : catalog.segment_ids) {
          if (allowed == nullptr || allowed->contains(id)) routes.push_back({id, 0.0f, false});
        }
      }
      for (const std::string& id : ids) {
        const float score = catalog.summary_or_empty(id).score_query_terms_with_strategy(
            query_terms, strategy, catalog);
        routes.push_back({id, score, false});
      }
      break;
    }
  }
  // Only the strategies that break out of the switch are sorted here; the typed ones have already
  // sorted their routes, and the team selections return theirs in the order picked.
  catalog::sort_routes(routes);
  return routes;
}

// Returns the context itself when it already carries a classification, otherwise a copy held in
// `scratch`. The result may refer to `scratch`, so that must live as long as the result is used,
// and any value it held before is replaced.
const kelvarin::query::TemporalQueryContext& classified_context(
    const kelvarin::query::TemporalQueryContext& context, std::string_view text,
    std::optional<kelvarin::query::TemporalQueryContext>& scratch) {
  if (context.classification) return context;
  kelvarin::query::TemporalQueryContext& copy = scratch.emplace(context);
  copy.classification =
      std::make_shared<const kelvarin::query::classification::QueryClassification>(
          kelvarin::query::classification::classify(text));
  return copy;
}

std::vector<SegmentRoute> route_segments_with_temporal_context_and_corpus_stats(
    std::string_view query_text, std::span<const MemoryIndexSegment> segments,
    SegmentRoutingStrategy strategy, const kelvarin::query::TemporalQueryContext& context,
    const SegmentCatalog& catalog) {
  return route_segments_with_temporal_context_and_corpus_stats(
      query_text, segments, strategy, context, catalog, allowed_segments(segments, context));
}

// The filter below goes by the set passed in, so it has to be the one that allowed_segments gives
// for this context and these segments; an absent set leaves the routing unrestricted.
std::vector<SegmentRoute> route_segments_with_temporal_context_and_corpus_stats(
    std::string_view query_text, std::span<const MemoryIndexSegment> segments,
    SegmentRoutingStrategy strategy, const kelvarin::query::TemporalQueryContext& context,
    const SegmentCatalog& catalog, const std::optional<AllowedSegments>& allowed_set) {
  // A restricted query is routed among the segments holding its documents: routed over the whole
  // catalog first, it would lose every segment that the rest of the corpus outranks.
  const AllowedSegments* allowed = allowed_set ? &*allowed_set : nullptr;
  // The prepared query classified the text; a context made by hand carries no classification.
  std::optional<kelvarin::query::classification::QueryClassification> classified;
  const kelvarin::query::classification::QueryClassification& classification =
      context.classification
          ? *context.classification
          : classified.emplace(kelvarin::query::classification::classify(query_text));
  const bool has_focus = !classification.focus_terms.empty();
  // The focus terms with their first stemmed tokens, which the summaries' keys are.
  const TermSet focus_keys(classification.focus_keys.begin(), classification.focus_keys.end());
  // Focus keys replace the stemmed terms when there are any. The literal terms are added in both
  // cases.
  TermSet terms =
      has_focus ? focus_keys
                : TermSet(classification.stemmed_terms.begin(), classification.stemmed_terms.end());
  terms.insert(classification.literal_terms.begin(), classification.literal_terms.end());

  std::vector<SegmentRoute> routes =
      route_segments_scored(classification, terms, segments, strategy, catalog, allowed);
  bool accepted = false;
  // With focus terms a positive score is not enough, since a literal term may have produced it:
  // one of the first three routes must also have a focus key in its summary. The negated
  // comparison passes over a NaN score as well as zero and negative ones.
  if (has_focus) {
    const size_t n = std::min(routes.size(), kFocusAcceptanceRoutes);
    for (size_t i = 0; i < n && !accepted; ++i) {
      if (!(routes[i].score > 0.0f)) continue;
      const catalog::WeightMap& summary_terms =
          catalog.summary_or_empty(routes[i].segment_id).terms;
      accepted = std::any_of(focus_keys.begin(), focus_keys.end(),
                             [&](const std::string& key) { return summary_terms.contains(key); });
    }
  } else {
    // Without focus terms one usable score anywhere in the list is enough. Distribution divergence
    // needs only a finite score, which may be zero or negative; the other strategies need a
    // positive one.
    accepted = !routes.empty() && !terms.empty() &&
               (strategy == SegmentRoutingStrategy::DistributionDivergence ? has_finite(routes)
                                                                           : has_positive(routes));
  }
  // The second routing replaces the first outright and is not tested again, so its result stands
  // even if it is empty.
  if (!accepted) {
    routes = route_segments_scored(classification, catalog::query_tokens_expanded(classification),
                                   segments, strategy, catalog, allowed);
  }

  std::vector<SegmentRoute> kept;
  std::vector<bool> inside;
  kept.reserve(routes.size());
  // `kept` and `inside` run in parallel, so both skips must come before either is appended to.
  for (SegmentRoute& route : routes) {
    const MemoryIndexSegment* segment = catalog::segment_by_id(catalog, segments, route.segment_id);
    if (segment == nullptr) continue;
    if (allowed != nullptr && !allowed->contains(segment->segment_id)) continue;
    inside.push_back(!context.anchor_window || dated_inside(*segment, *context.anchor_window));
    const float boost = catalog::segment_temporal_route_boost(*segment, context);
    // The boost only strengthens a route that already scored: fitting dates alone do not lift a
    // segment from 0.
    if (boost > 0.0f && route.score > 0.0f) route.score += boost;
    kept.push_back(std::move(route));
  }
  // The window is a preference, not a hard filter: routes outside it are dropped only if at least
  // one route is inside. With the flags false, true, false only the second survives; with three
  // times false all three stay.
  if (context.anchor_window && std::find(inside.begin(), inside.end(), true) != inside.end()) {
    std::vector<SegmentRoute> within;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (inside[i]) within.push_back(std::move(kept[i]));
    }
    kept = std::move(within);
  }
  // The boosts may have changed the order, so the routes are sorted again.
  catalog::sort_routes(kept);
  return kept;
}

// ---- adaptive route count -----------------------------------------------------------------------

std::vector<SegmentRoute> adaptive_segment_routes(const TermSet& query_terms,
                                                  std::span<const SegmentRoute> routes,
                                                  std::span<const MemoryIndexSegment> segments,
                                                  const SegmentCatalog& catalog, size_t minimum,
                                                  size_t maximum) {
  // At least one route is taken when there are any, even for a minimum of 0, and the minimum wins
  // over a smaller maximum. With ten routes, a minimum of 0 and a maximum of 4 start at 1 and may
  // grow to 4; a minimum of 6 and a maximum of 4 give exactly 6.
  const size_t min_n = std::min(std::max<size_t>(minimum, 1), routes.size());
  std::vector<SegmentRoute> result(routes.begin(),
                                   routes.begin() + static_cast<std::ptrdiff_t>(min_n));
  const size_t max_n = std::min(routes.size(), std::max(maximum, min_n));
  TermSet snapshot;
  for (const MemoryIndexSegment& segment : segments)
    snapshot.insert(segment.segment_id);
  while (result.size() < max_n && !query_terms.empty()) {
    const TermSet covered = query::selected_query_terms(query_terms, result, segments, catalog);
    const float ratio = static_cast<float>(covered.size()) / static_cast<float>(query_terms.size());
    // Growth stops once 80% of the terms are covered: with five terms, three covered (0.6)
    // continues and four (0.8) stops. The loop condition rules out an empty term set, so the
    // division is sound.
    if (!(ratio < kAdaptiveCoverage)) break;
    const float last = result.empty() ? 0.0f : result.back().score;

    struct Pick {
      size_t index;
      size_t gain;
      bool near;
    };
    std::optional<Pick> best;
    // Only the first `max_n` routes compete, but a pick may jump over weaker ones, so the result
    // need not be a prefix of the ranking.
    for (size_t i = 0; i < max_n; ++i) {
      const SegmentRoute& route = routes[i];
      const bool taken = std::any_of(result.begin(), result.end(), [&](const SegmentRoute& r) {
        return r.segment_id == route.segment_id;
      });
      if (taken || !snapshot.contains(route.segment_id)) continue;
      const SegmentRoutingSummary& summary = catalog.summary_or_empty(route.segment_id);
      size_t gain = 0;
      for (const std::string& term : query_terms) {
        if (!covered.contains(term) && summary.covers_term(term)) ++gain;
      }
      // After a last score of 0.5 a route is near from 0.4 upwards. At zero or below a share no
      // longer works, as 0.8 times -1 is -0.8, above the last score itself, so a distance of at
      // most 0.05 is used instead.
      const bool near = last > 0.0f ? route.score >= kNearShare * last
                                    : std::fabs(route.score - last) <= kNearDistance;
      // A route that adds no new term may still join if its score is near the last one; one that
      // is neither useful nor near is passed over.
      if (gain == 0 && !near) continue;
      const Pick pick{i, gain, gain == 0 || near};
      bool better = !best;
      if (best) {
        const SegmentRoute& other = routes[best->index];
        // More new terms win first, then nearness, then the usual route order. A distant route
        // that covers two new terms therefore beats a near one that covers one.
        if (pick.gain != best->gain) {
          better = pick.gain > best->gain;
        } else if (pick.near != best->near) {
          better = pick.near;
        } else {
          better = catalog::route_order_before(route, other);
        }
      }
      if (better) best = pick;
    }
    // No remaining route adds a term or lies near, so the selection ends below the maximum even if
    // coverage is still short.
    if (!best) break;
    result.push_back(routes[best->index]);
  }
  return result;
}

// ---- route-aware merge -------------------------------------------------------------------------

RouteAwareCandidate::RouteAwareCandidate(index::model::SearchResult hit,
                                         const MemoryIndexSegment& segment,
                                         const SegmentRoute& route,
                                         const query::SegmentQueryEnrichment& enrichment,
                                         const RouteAwareScoring& scoring)
    : result(std::move(hit)), segment_id(segment.segment_id) {
  // `hit` has been moved into `result` by now, so the body must read `result`; its score is still
  // the segment's own until the last line overwrites it.
  const TermSet& query_terms = scoring.query_terms;
  const float r = normalised(result.score, scoring.result_score_normaliser);
  const float q = normalised(route.score, scoring.route_score_normaliser);
  const TermSet evidence = query::result_evidence_terms(result, segment);
  // The share of query terms found in the hit's evidence: 2 of 4 gives 0.5. The lower bound of 1
  // on the divisor turns an empty term set into 0 instead of a division by zero; the share of the
  // enrichment terms works the same way.
  const float coverage = static_cast<float>(count_in(evidence, query_terms)) /
                         static_cast<float>(std::max<size_t>(query_terms.size(), 1));
  const float local = static_cast<float>(count_in(evidence, enrichment.added_terms)) /
                      static_cast<float>(std::max<size_t>(enrichment.added_terms.size(), 1));
  const SegmentRoutingSummary& summary = scoring.catalog.summary_or_empty(segment.segment_id);
  float support = 0.0f;
  for (const std::string& term : evidence) {
    const float weight = summary.local_term_weight(term);
    if (weight > 0.0f) support += weight * summary.coverage_evidence_multiplier(term);
  }
  // The support is capped at 3, so this bonus never exceeds 0.36 however many evidence terms the
  // segment weighs highly.
  const float bonus = 0.12f * std::min(support, 3.0f);
  const float temporal = query::result_temporal_score(result.doc_id, segment, scoring.context);
  // Charged only when the hit's evidence contains neither a query term nor an added one; a single
  // match of either kind avoids it.
  const float penalty = coverage == 0.0f && local == 0.0f ? 0.18f : 0.0f;
  // With r 0.8, q 1, coverage 0.5, local 0, support 1 and temporal 0 the sum is 0.8 + 0.35 + 0.09
  // + 0.12 = 1.36, so scores may exceed 1.
  route_aware_score =
      r + 0.35f * q + 0.18f * coverage + 0.14f * local + bonus + 0.1f * temporal - penalty;
  result.score = route_aware_score;
}

std::vector<index::model::SearchResult> select_route_aware_top_k(
    std::vector<RouteAwareCandidate> candidates, size_t k) {
  // The rescored values make hits from different segments comparable in one list. Equal scores are
  // ordered by document id, and hits equal in both keep the order they were passed in. A `k`
  // beyond the number of candidates returns them all.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const RouteAwareCandidate& a, const RouteAwareCandidate& b) {
                     return catalog::weight_order_before(a.result.doc_id, a.route_aware_score,
                                                         b.result.doc_id, b.route_aware_score);
                   });
  const size_t keep = std::min(k, candidates.size());
  std::vector<index::model::SearchResult> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i)
    out.push_back(std::move(candidates[i].result));
  return out;
}

}  // namespace kelvarin::segments::routing
