// Two ways the routed segmented query changes the router's route set before any segment is
// queried: missing-coverage recovery swaps the weakest routed segment for an unrouted one that
// covers query terms no routed segment covers, and temporal path expansion adds unrouted segments
// dated close to the routed segments' dates.
//
//   auto [routes, swap] = query::recover_missing_coverage_segments(selected, all_routes, terms,
//                                                                 segments, catalog);
//   auto [widened, added] = query::expand_temporal_path_segments(selected, segments, context, 4);
//
// Pure functions over the immutable segments and catalog; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "segments/catalog/expansion.hpp"
#include "segments/catalog/terms.hpp"
#include "segments/model/route.hpp"

namespace kelvarin::query {
struct TemporalQueryContext;
}  // namespace kelvarin::query

namespace kelvarin::segments::catalog {
struct SegmentCatalog;
}  // namespace kelvarin::segments::catalog

namespace kelvarin::segments::model {
struct MemoryIndexSegment;
}  // namespace kelvarin::segments::model

namespace kelvarin::segments::query {

// One segment added by temporal path expansion. In memory only.
struct TemporalSegmentExpansion {
  std::string segment_id;         // the added segment
  std::string anchor_segment_id;  // the routed segment whose date matched
  std::string relation;           // "near", "after" or "before"
  std::string anchor_date;        // "%Y-%m-%d"
  std::string segment_date;       // "%Y-%m-%d"
  int64_t day_offset = 0;         // days from the anchor date to the segment date

  bool operator==(const TemporalSegmentExpansion&) const = default;
};

// How weak a selected route is (higher is weaker): 3.0 for a segment covering no query term;
// else a base from the terms only it covers, its evidence and its local weight, minus 0.03 × its
// route score. Nothing when the route's segment is not among `segments`.
std::optional<float> weak_segment_score(const model::SegmentRoute& route,
                                        std::span<const model::SegmentRoute> selected,
                                        const catalog::TermSet& query_terms,
                                        std::span<const model::MemoryIndexSegment> segments,
                                        const catalog::SegmentCatalog& catalog);

// When query terms are covered by no selected segment and the weakest selected route is weak
// enough (at least 1.5), the best of the first 20 candidates that covers missing terms with a
// recovery score of at least 1.8 replaces it. The routes come back sorted by score; the swap, if
// any, is reported as one record. Empty selected routes or query terms: unchanged, unsorted.
std::pair<std::vector<model::SegmentRoute>, std::optional<catalog::ConnectedSegmentExpansion>>
recover_missing_coverage_segments(std::span<const model::SegmentRoute> selected,
                                  std::span<const model::SegmentRoute> candidates,
                                  const catalog::TermSet& query_terms,
                                  std::span<const model::MemoryIndexSegment> segments,
                                  const catalog::SegmentCatalog& catalog);

// For a query with a time, up to `route_limit` unselected segments whose first qualifying date
// lies near (within the day window), after or before (within four windows, as the time hint
// allows) a date of a selected segment, best first, appended to the selected routes.
std::pair<std::vector<model::SegmentRoute>, std::vector<TemporalSegmentExpansion>>
expand_temporal_path_segments(std::span<const model::SegmentRoute> selected,
                              std::span<const model::MemoryIndexSegment> segments,
                              const kelvarin::query::TemporalQueryContext& context,
                              size_t route_limit);

}  // namespace kelvarin::segments::query
