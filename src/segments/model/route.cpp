/*
 * Writes routes and local evidence as JSON objects, with keys in call order; an evidence record
 * nests its differentiators.
 */
#include "segments/model/route.hpp"

#include "common/json.hpp"

namespace kelvarin::segments::model {

void write_json(common::json::Writer& w, const SegmentRoute& route) {
  w.begin_object();
  w.field("segment_id", route.segment_id);
  w.field("score", route.score);
  w.field("fallback", route.fallback);
  w.end_object();
}

void write_json(common::json::Writer& w, const LocalDifferentiator& differentiator) {
  w.begin_object();
  w.field("term", differentiator.term);
  w.field("weight", differentiator.weight);
  w.field("evidence_types", differentiator.evidence_types);
  w.end_object();
}

void write_json(common::json::Writer& w, const SegmentLocalEvidence& evidence) {
  w.begin_object();
  w.field("segment_id", evidence.segment_id);
  // The list is written as it stands, through the overload above: ordering by weight and the cap
  // of 8 must already be done by whoever fills it.
  w.field("differentiators", evidence.differentiators);
  w.end_object();
}

}  // namespace kelvarin::segments::model
