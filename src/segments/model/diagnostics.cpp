/*
 * Writes the completeness record of a segmented query and its failure entries as JSON, with keys
 * in call order.
 */
#include "segments/model/diagnostics.hpp"

#include "common/json.hpp"

namespace kelvarin::segments::model {

void write_json(common::json::Writer& w, const ShardQueryFailure& failure) {
  w.begin_object();
  w.field("segment_id", failure.segment_id);
  w.field("message", failure.message);
  w.end_object();
}

void write_json(common::json::Writer& w, const ShardQueryCompleteness& completeness) {
  w.begin_object();
  w.field("expected_segments", completeness.expected_segments);
  w.field("successful_segments", completeness.successful_segments);
  // Each element is written by the ShardQueryFailure overload above, in the vector's order; an
  // empty vector still writes the key.
  w.field("failures", completeness.failures);
  w.end_object();
}

}  // namespace kelvarin::segments::model
