// The full diagnostics record of a segmented query: which segments were routed or added as
// fallback and why, what set them apart, how many results each gave, how the merged list was cut
// and which query terms the queried segments cover. The segmented query paths build it; whether
// every segment answered is the completeness record beside the search results
// (index/model/search_results.hpp), which it carries under "shard_completeness". Output only:
// nothing reads it back.
//
// JSON (the system's writer, keys in field order): SegmentQueryDiagnostics in field order,
// "routing_fallback_reason" null when absent, "shard_completeness" left out when absent; the
// routes and local evidence as segments/model/route.hpp writes them. An empty list is written as
// [], never left out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "index/model/search_results.hpp"
#include "segments/model/route.hpp"

namespace kelvarin::common::json {
class Writer;
}

namespace kelvarin::segments::diagnostics {

// The diagnostics of one segmented query.
struct SegmentQueryDiagnostics {
  uint64_t snapshot_generation = 0;
  std::vector<model::SegmentRoute> selected_segments;  // the routes the strategy selected
  std::vector<model::SegmentRoute> fallback_segments;  // each with fallback true
  bool routing_fallback = false;                       // exactly when a reason is set
  // "empty_query_terms", "no_signal_routes" or "insufficient_signal_routes".
  std::optional<std::string> routing_fallback_reason;
  std::vector<model::SegmentLocalEvidence> local_evidence;
  uint64_t queried_segment_count = 0;
  // Results per segment (0 for a failed segment or one without allowed documents); written in
  // byte order of the ids.
  std::map<std::string, uint64_t> per_segment_result_counts;
  uint64_t merged_result_count = 0;
  uint64_t final_result_count = 0;
  std::vector<std::string> query_terms;            // the expanded query terms, sorted
  std::vector<std::string> covered_query_terms;    // sorted
  std::vector<std::string> uncovered_query_terms;  // sorted
  std::vector<std::string> segments_with_results;  // in route order
  // Present once the query got past its early end.
  std::optional<index::model::ShardQueryCompleteness> shard_completeness;

  bool operator==(const SegmentQueryDiagnostics&) const = default;
};

void write_json(common::json::Writer& w, const SegmentQueryDiagnostics& diagnostics);

}  // namespace kelvarin::segments::diagnostics
