/*
 * Adjusts an already selected set of routes in two separate ways. One swaps the weakest route for
 * a candidate that covers query terms the selection misses; the other appends segments whose dates
 * lie close to those of the selected segments. Each works on a copy of the selection and returns
 * it with a record of what changed. Routes are matched to segments by id, and a selected route
 * whose segment is not among the given ones is passed over in scoring but stays in the list.
 */
#include "segments/query/route_repair.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string_view>
#include <unordered_map>

#include "common/date.hpp"
#include "query/query_semantics/temporal_anchors.hpp"
#include "query/temporal_context.hpp"
#include "segments/catalog/catalog.hpp"
#include "segments/model/segment.hpp"
#include "segments/query/evidence.hpp"

namespace kelvarin::segments::query {

namespace {

using catalog::TermSet;
using common::date::Date;
using kelvarin::query::TemporalQueryHint;
using model::MemoryIndexSegment;
using model::SegmentRoute;

// A route that alone covers some query term has a weakness of at most -1.1 + 0.8 + 0.5 + 0.7 =
// 0.9, below this gate, so a swap does not give up such a term.
constexpr float kRecoveryWeakness = 1.5f;
constexpr float kRecoveryQualifies = 1.8f;
// Counted from the front of the candidate list; already selected routes found there use up places
// too.
constexpr size_t kRecoveryCandidates = 20;

// Segment id to segment, the first of repeated ids.
using SegmentMap = std::unordered_map<std::string_view, const MemoryIndexSegment*>;

// Keys and pointers refer into the given segments, which must outlive the map.
SegmentMap segment_map(std::span<const MemoryIndexSegment> segments) {
  SegmentMap map;
  map.reserve(segments.size());
  for (const MemoryIndexSegment& segment : segments)
    map.try_emplace(segment.segment_id, &segment);
  return map;
}

const MemoryIndexSegment* find_repair_segment(const SegmentMap& map, std::string_view id) {
  const auto it = map.find(id);
  return it == map.end() ? nullptr : it->second;
}

// For route scores used as a small correction: a NaN or negative one then has no effect instead of
// spoiling the sum.
float positive_or_zero(float score) {
  return std::isnan(score) ? 0.0f : std::max(score, 0.0f);
}

TermSet covered_terms(const TermSet& query_terms, const catalog::SegmentRoutingSummary& summary) {
  TermSet covered;
  for (const std::string& term : query_terms) {
    if (summary.covers_term(term)) covered.insert(term);
  }
  return covered;
}

// Higher means easier to replace. Terms that no other selected segment covers pull the value down;
// a single covered term, thin evidence and low weight push it up. One shared term with one
// evidence type, weight 0.5 and route score 1.0 gives 1.6 + 0.8 + 0.5 + 0.7 - 0.03 = 3.57.
std::optional<float> weakness(const SegmentRoute& route, std::span<const SegmentRoute> selected,
                              const TermSet& query_terms, const SegmentMap& segments,
                              const catalog::SegmentCatalog& catalog) {
  if (find_repair_segment(segments, route.segment_id) == nullptr) return std::nullopt;
  const catalog::SegmentRoutingSummary& summary = catalog.summary_or_empty(route.segment_id);
  const TermSet covered = covered_terms(query_terms, summary);
  // Covering nothing clears the swap gate whatever the route's own score is.
  if (covered.empty()) return 3.0f;
  TermSet others;
  for (const SegmentRoute& other : selected) {
    // The id check also leaves out repeats of the same segment, which would otherwise make its own
    // terms look shared.
    if (&other == &route || other.segment_id == route.segment_id) continue;
    if (find_repair_segment(segments, other.segment_id) == nullptr) continue;
    others.merge(covered_terms(query_terms, catalog.summary_or_empty(other.segment_id)));
  }
  size_t unique = 0;
  size_t evidence = 0;
  float weight = 0.0f;
  for (const std::string& term : covered) {  // ascending byte order
    if (!others.contains(term)) ++unique;
    evidence += summary.evidence_types_for_term(term).size();
    weight += summary.local_term_weight(term);
  }
  float base = unique == 0 ? 1.6f : -1.1f * static_cast<float>(unique);
  if (covered.size() == 1) base += 0.8f;
  // Holds when the covered terms average no more than one evidence type each.
  if (!(evidence > covered.size())) base += 0.5f;
  if (weight < 0.75f) base += 0.7f;
  return base - 0.03f * positive_or_zero(route.score);
}

struct Recovery {
  const SegmentRoute* route = nullptr;
  float score = 0.0f;
  std::vector<std::string> covered_missing;
};

// Each missing term the candidate covers adds its weighted idf plus a flat 0.45 of the idf, so
// even a term of low weight counts. With idf 2.0, weight 0.8, multiplier 1.0, four query terms and
// route score 1.0, one such term gives 1.6 + 0.9 + 0.25 + 0.08 = 2.83.
std::optional<Recovery> recovery_score(const SegmentRoute& candidate, const TermSet& missing,
                                       size_t query_term_count, const SegmentMap& segments,
                                       const catalog::SegmentCatalog& catalog) {
  if (find_repair_segment(segments, candidate.segment_id) == nullptr) return std::nullopt;
  const catalog::SegmentRoutingSummary& summary = catalog.summary_or_empty(candidate.segment_id);
  Recovery out;
  out.route = &candidate;
  float sum = 0.0f;
  for (const std::string& term : missing) {
    if (!summary.covers_term(term)) continue;
    const float idf = catalog.idf(term);
    sum += idf * summary.local_term_weight(term) * summary.coverage_evidence_multiplier(term) +
           0.45f * idf;
    out.covered_missing.push_back(term);
  }
  if (out.covered_missing.empty()) return out;
  out.score = sum +
              static_cast<float>(out.covered_missing.size()) /
                  static_cast<float>(std::max<size_t>(query_term_count, 1)) +
              0.08f * positive_or_zero(candidate.score);
  return out;
}

// Higher recovery score, then higher route score, then smaller segment id.
bool better_recovery(const Recovery& a, const Recovery& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.route->score != b.route->score) return a.route->score > b.route->score;
  return a.route->segment_id < b.route->segment_id;
}

std::optional<Date> repair_date_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return kelvarin::query::query_semantics::parse_reference_date(*text);
}

struct TemporalCandidate {
  TemporalSegmentExpansion expansion;
  float score = 0.0f;
};

}  // namespace

// Builds the segment map on each call; the recovery below builds it once and calls weakness
// directly for its loop.
std::optional<float> weak_segment_score(const SegmentRoute& route,
                                        std::span<const SegmentRoute> selected,
                                        const TermSet& query_terms,
                                        std::span<const MemoryIndexSegment> segments,
                                        const catalog::SegmentCatalog& catalog) {
  return weakness(route, selected, query_terms, segment_map(segments), catalog);
}

// Makes at most one swap, so the number of routes does not change. With no routes or no query
// terms the input comes back in its own order; otherwise the routes are sorted even when nothing
// was swapped.
std::pair<std::vector<SegmentRoute>, std::optional<catalog::ConnectedSegmentExpansion>>
recover_missing_coverage_segments(std::span<const SegmentRoute> selected,
                                  std::span<const SegmentRoute> candidates,
                                  const TermSet& query_terms,
                                  std::span<const MemoryIndexSegment> segments,
                                  const catalog::SegmentCatalog& catalog) {
  std::vector<SegmentRoute> routes(selected.begin(), selected.end());
  if (routes.empty() || query_terms.empty()) return {std::move(routes), std::nullopt};

  const SegmentMap map = segment_map(segments);
  const TermSet covered = selected_query_terms(query_terms, selected, segments, catalog);
  TermSet missing;
  for (const std::string& term : query_terms) {
    if (!covered.contains(term)) missing.insert(term);
  }

  std::optional<catalog::ConnectedSegmentExpansion> record;
  std::optional<size_t> weakest;
  float highest = 0.0f;
  for (size_t i = 0; i < selected.size(); ++i) {
    const std::optional<float> score = weakness(selected[i], selected, query_terms, map, catalog);
    if (!score) continue;
    if (!weakest || *score >= highest) {  // a later route wins a tie
      weakest = i;
      highest = *score;
    }
  }

  if (weakest && !missing.empty() && !(highest < kRecoveryWeakness)) {
    TermSet selected_ids;
    for (const SegmentRoute& route : selected)
      selected_ids.insert(route.segment_id);
    std::optional<Recovery> best;
    const size_t considered = std::min(candidates.size(), kRecoveryCandidates);
    for (size_t i = 0; i < considered; ++i) {
      const SegmentRoute& candidate = candidates[i];
      if (selected_ids.contains(candidate.segment_id)) continue;
      std::optional<Recovery> recovery =
          recovery_score(candidate, missing, query_terms.size(), map, catalog);
      // Written as a negated comparison so that a NaN score is rejected as well.
      if (!recovery || !(recovery->score >= kRecoveryQualifies)) continue;
      if (!best || better_recovery(*recovery, *best)) best = std::move(recovery);
    }
    if (best) {
      // Copied because the next line overwrites this slot. Filling the slot from the back disturbs
      // the order, which the sort at the end restores.
      const std::string swapped_out = routes[*weakest].segment_id;
      routes[*weakest] = routes.back();
      routes.pop_back();
      SegmentRoute added = *best->route;
      // The added route ranks by its own score plus a small bonus: 1.0 with a recovery score of
      // 2.83 becomes 1.1415.
      added.score = best->route->score + 0.05f * best->score;
      routes.push_back(added);
      catalog::ConnectedSegmentExpansion expansion;
      expansion.segment_id = added.segment_id;
      expansion.connected_to = swapped_out;
      expansion.connection_types = {"missing_query_coverage"};
      expansion.shared_subjects = std::move(best->covered_missing);  // ascending already
      expansion.reason = fmt::format("recovered_missing_coverage:swapped_out:{}", swapped_out);
      expansion.score = best->score;
      record = std::move(expansion);
    }
  }
  catalog::sort_routes(routes);
  return {std::move(routes), std::move(record)};
}

std::pair<std::vector<SegmentRoute>, std::vector<TemporalSegmentExpansion>>
expand_temporal_path_segments(std::span<const SegmentRoute> selected,
                              std::span<const MemoryIndexSegment> segments,
                              const kelvarin::query::TemporalQueryContext& context,
                              size_t route_limit) {
  std::vector<SegmentRoute> routes(selected.begin(), selected.end());
  std::vector<TemporalSegmentExpansion> added;
  // An anchor date or window end alone does not start the expansion; they serve only as the
  // reference date further down.
  const bool timed = context.explicit_temporal || context.time_hint || context.window_start;
  if (!timed || routes.empty()) return {std::move(routes), std::move(added)};

  const SegmentMap map = segment_map(segments);
  // Every date of every selected segment found is an anchor. The ids are views into the segments,
  // not into the routes.
  std::vector<std::pair<std::string_view, Date>> anchors;
  TermSet selected_ids;
  for (const SegmentRoute& route : selected) {
    selected_ids.insert(route.segment_id);
    const MemoryIndexSegment* segment = find_repair_segment(map, route.segment_id);
    if (segment == nullptr) continue;
    for (const Date& date : segment_dates(*segment))
      anchors.emplace_back(segment->segment_id, date);
  }
  if (anchors.empty()) return {std::move(routes), std::move(added)};

  // The minimum of 1 keeps the outer range at 4 or more, so the closeness division below has no
  // zero divisor.
  const uint64_t window = std::max<uint64_t>(context.window_days, 1);
  const uint64_t outer = 4 * window;
  std::optional<Date> reference = repair_date_of(context.anchor_date);
  if (!reference) reference = repair_date_of(context.window_end);
  const std::optional<TemporalQueryHint> hint = context.time_hint;

  std::vector<TemporalCandidate> candidates;
  for (const MemoryIndexSegment& segment : segments) {
    if (selected_ids.contains(segment.segment_id)) continue;
    // Dates are tried in the order given, so a later date does not replace an earlier qualifying
    // one even if it lies closer to an anchor.
    for (const Date& date : segment_dates(segment)) {
      std::optional<TemporalCandidate> best;
      for (const auto& [anchor_id, anchor] : anchors) {
        const int64_t offset = date - anchor;
        const uint64_t distance = static_cast<uint64_t>(offset < 0 ? -offset : offset);
        std::string_view relation;
        float weight = 0.0f;
        bool kept = false;
        // The relation places the candidate's date relative to the anchor, and a near date is kept
        // whatever the hint. With window 7 and outer 28, 7 days away scores 0.75 * 1.5 + 1.0 =
        // 2.125 and 14 days away 0.5 * 1.5 + 0.65 = 1.4. Near dates score at least 2.125 and
        // farther ones stay below 1.775, so near segments rank first.
        if (distance <= window) {
          relation = "near";
          weight = 1.0f;
          kept = true;
        } else if (distance <= outer && offset >= 1) {
          relation = "after";
          weight = 0.65f;
          // Under a Past hint a later date must not lie beyond the reference date; without a
          // reference it is dropped.
          kept = !hint || *hint == TemporalQueryHint::Mixed ||
                 (*hint == TemporalQueryHint::Past && reference && *reference >= date);
        } else if (distance <= outer && offset <= -1) {
          relation = "before";
          weight = 0.65f;
          kept = !hint || *hint == TemporalQueryHint::Past || *hint == TemporalQueryHint::Mixed;
        }
        if (!kept) continue;
        const float closeness =
            1.0f - static_cast<float>(std::min(distance, outer)) / static_cast<float>(outer);
        const float score = std::max(closeness, 0.0f) * 1.5f + weight;
        // Only a strictly higher score replaces the best, so on a tie the anchor of the earlier
        // selected route stays.
        if (best && !(score > best->score)) continue;
        best = TemporalCandidate{{segment.segment_id, std::string(anchor_id), std::string(relation),
                                  anchor.to_string(), date.to_string(), offset},
                                 score};
      }
      if (best) {
        candidates.push_back(std::move(*best));
        break;  // the first qualifying date decides
      }
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const TemporalCandidate& a, const TemporalCandidate& b) {
                     if (a.score > b.score) return true;
                     if (a.score < b.score) return false;
                     return a.expansion.segment_id < b.expansion.segment_id;
                   });
  // The limit caps the added segments, not the total number of routes.
  if (candidates.size() > route_limit) candidates.resize(route_limit);
  for (TemporalCandidate& candidate : candidates) {
    // Catches an id that occurs more than once among the segments; the best-ranked entry was added
    // first and stays.
    if (std::any_of(routes.begin(), routes.end(), [&](const SegmentRoute& route) {
          return route.segment_id == candidate.expansion.segment_id;
        })) {
      continue;
    }
    // Added routes follow the selected ones, best first, and carry their date score; no sort comes
    // after, so the selection keeps its order.
    routes.push_back(SegmentRoute{candidate.expansion.segment_id, candidate.score, false});
    added.push_back(std::move(candidate.expansion));
  }
  return {std::move(routes), std::move(added)};
}

}  // namespace kelvarin::segments::query
