/*
 * Writes the diagnostics of a segmented query as one JSON object, its keys in the order of the
 * calls below. The list is kept by hand, so a member added to the struct appears in the output
 * only once it gets a line here.
 */
#include "segments/diagnostics.hpp"

#include "common/json.hpp"

namespace kelvarin::segments::diagnostics {

void write_json(common::json::Writer& w, const SegmentQueryDiagnostics& d) {
  w.begin_object();
  w.field("snapshot_generation", d.snapshot_generation);
  w.field("selected_segments", d.selected_segments);
  w.field("fallback_segments", d.fallback_segments);
  w.field("routing_fallback", d.routing_fallback);
  w.field("routing_fallback_reason", d.routing_fallback_reason);
  w.field("local_evidence", d.local_evidence);
  w.field("queried_segment_count", d.queried_segment_count);
  w.key("per_segment_result_counts");
  w.begin_object();
  // The ids become keys of a nested object, which is opened and closed even when the map is empty,
  // giving {}.
  for (const auto& [segment_id, count] : d.per_segment_result_counts)
    w.field(segment_id, count);
  w.end_object();
  w.field("merged_result_count", d.merged_result_count);
  w.field("final_result_count", d.final_result_count);
  w.field("query_terms", d.query_terms);
  w.field("covered_query_terms", d.covered_query_terms);
  w.field("uncovered_query_terms", d.uncovered_query_terms);
  w.field("segments_with_results", d.segments_with_results);
  // Passing an absent optional to field would write null, as for the fallback reason; this test is
  // what drops the key.
  if (d.shard_completeness) w.field("shard_completeness", *d.shard_completeness);
  w.end_object();
}

}  // namespace kelvarin::segments::diagnostics
