// Connected segments: the query side of connection profiles. A question about something spread
// over several groups may route well to one segment and need another that shares its people,
// subject or dates. This module builds a query's connection profile, scores a segment's profile
// against it, boosts a segment by the query's dates, and widens a chosen route set by the segments
// connected to it.
//
//   auto profile = catalog::query_connection_profile(
//       query::classification::classify("What did Alice plan in 2024?"));
//   auto [routes, added] = catalog::expand_connected_segments(chosen, all_routes, segments,
//                                                             limit, context, catalog);
//
// Pure functions over the read-only catalog and segments; profiles are copied before a query's
// date marker is added, so the catalog never changes. Safe on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "segments/catalog/catalog.hpp"
#include "segments/model/route.hpp"

namespace kelvarin::query {
struct TemporalQueryContext;
}  // namespace kelvarin::query

namespace kelvarin::query::classification {
struct QueryClassification;
}  // namespace kelvarin::query::classification

namespace kelvarin::segments::catalog {

// One segment added to the routes by a connection to a chosen segment. In memory only.
struct ConnectedSegmentExpansion {
  std::string segment_id;                     // the added segment
  std::string connected_to;                   // the chosen segment of its best match
  std::vector<std::string> connection_types;  // "person", "subject", "time", "action", "object"
  std::vector<std::string> shared_people;
  std::vector<std::string> shared_subjects;
  std::vector<std::string> shared_times;
  std::vector<std::string> shared_actions;
  std::vector<std::string> shared_objects;
  std::string reason;  // "added", or "swapped_out:{id of the route it replaced}"
  float score = 0.0f;  // the match score

  bool operator==(const ConnectedSegmentExpansion&) const = default;
};

// The weakest match that connects a segment.
inline constexpr float kMinConnectionScore = 1.4f;

// The profile of a classified query, from its connection words: people (capitalised words that
// are not time words), times (time words and words with a digit), actions and, for every other
// word, subjects and objects; all in index key form.
SegmentConnectionProfile query_connection_profile(
    const kelvarin::query::classification::QueryClassification& classification);

// 0 when fewer than two kinds are shared; else a score growing with the shared people, subjects,
// times, actions and objects, with bonuses for people, times and telling pairs of kinds.
float typed_evidence_route_score(const SegmentConnectionProfile& query_profile,
                                 const SegmentConnectionProfile& segment_profile);

// Between 0 and 1: how close the segment's record dates come to the query's date (the anchor,
// else the window end), a bonus by the time hint, and 0.08 for records with temporal terms. 0 for
// a query without a time.
float segment_temporal_route_boost(const model::MemoryIndexSegment& segment,
                                   const kelvarin::query::TemporalQueryContext& context);

// The best connection match score between the segment's profile and the profile (in `profiles`)
// of each other route; 0 without a profile or a match.
float selected_connection_support(std::string_view segment_id,
                                  std::span<const model::SegmentRoute> routes,
                                  const SegmentConnectionProfile* profile,
                                  const TextKeyMap<SegmentConnectionProfile>& profiles);

// The chosen routes widened, up to `limit` routes, by the candidates (the head of the routing
// order and the typed neighbours of the chosen segments) whose best connection match with a
// chosen segment scores at least 1.4; when the routes are full, at most one candidate replaces the
// weakest route. Returns the routes in route order and a record per added segment.
std::pair<std::vector<model::SegmentRoute>, std::vector<ConnectedSegmentExpansion>>
expand_connected_segments(std::span<const model::SegmentRoute> selected,
                          std::span<const model::SegmentRoute> routes,
                          std::span<const model::MemoryIndexSegment> segments, size_t limit,
                          const kelvarin::query::TemporalQueryContext& context,
                          const SegmentCatalog& catalog);

// The segment the catalog places at its position in `segments`, when that position is in range
// and holds the same id; else null.
const model::MemoryIndexSegment* segment_by_id(const SegmentCatalog& catalog,
                                               std::span<const model::MemoryIndexSegment> segments,
                                               std::string_view segment_id);

// Score descending (a NaN below every number), then segment id ascending.
bool route_order_before(const model::SegmentRoute& a, const model::SegmentRoute& b);
void sort_routes(std::vector<model::SegmentRoute>& routes);

}  // namespace kelvarin::segments::catalog
