// What a segmented query reports beside its results: whether every segment it ran on answered
// (the completeness record and its failure entries), and the query's full diagnostics record:
// which segments were routed or added as fallback and why, what set them apart, how many results
// each gave, how the merged list was cut and which query terms the queried segments cover. The
// segmented query paths build them; the index query's diagnostics carry the completeness record
// under "shard_completeness". Output only: nothing reads them back.
//
// JSON (the system's writer, keys in field order):
//   {"expected_segments": [...], "successful_segments": [...],
//    "failures": [{"segment_id": ..., "message": ...}, ...]}
//   SegmentRoute {"segment_id", "score", "fallback"}; LocalDifferentiator {"term", "weight",
//   "evidence_types"}; SegmentLocalEvidence {"segment_id", "differentiators"};
//   SegmentQueryDiagnostics in field order, "routing_fallback_reason" null when absent,
//   "shard_completeness" left out when absent.
// An empty list is written as [], never left out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "segments/model/route.hpp"

namespace kelvarin::common::json {
class Writer;
}

namespace kelvarin::segments::model {

// A segment whose query failed.
struct ShardQueryFailure {
  std::string segment_id;
  std::string message;  // the failure text of the segment's execution

  bool operator==(const ShardQueryFailure&) const = default;
};

// Which segments a segmented query expected and which answered.
struct ShardQueryCompleteness {
  std::vector<std::string> expected_segments;    // the queried segments, in route order
  std::vector<std::string> successful_segments;  // in the order their results were merged
  std::vector<ShardQueryFailure> failures;       // in the same order

  bool operator==(const ShardQueryCompleteness&) const = default;
};

void write_json(common::json::Writer& w, const ShardQueryFailure& failure);
void write_json(common::json::Writer& w, const ShardQueryCompleteness& completeness);
void write_json(common::json::Writer& w, const SegmentRoute& route);
void write_json(common::json::Writer& w, const LocalDifferentiator& differentiator);
void write_json(common::json::Writer& w, const SegmentLocalEvidence& evidence);

}  // namespace kelvarin::segments::model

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
  std::optional<model::ShardQueryCompleteness> shard_completeness;

  bool operator==(const SegmentQueryDiagnostics&) const = default;
};

void write_json(common::json::Writer& w, const SegmentQueryDiagnostics& diagnostics);

}  // namespace kelvarin::segments::diagnostics
