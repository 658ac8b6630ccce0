// The records of a routed segmented query: a segment chosen for the query, and the query terms
// that set a routed segment apart from the others.
//
//   model::SegmentRoute{"g3", 1.25f, false}
//   segment.local_evidence(query_terms, catalog).differentiators  // at most 8, heaviest first
//
// JSON (the system's writer, keys in field order): SegmentRoute {"segment_id", "score",
// "fallback"}; LocalDifferentiator {"term", "weight", "evidence_types"}; SegmentLocalEvidence
// {"segment_id", "differentiators"}.
#pragma once

#include <string>
#include <vector>

namespace kelvarin::common::json {
class Writer;
}

namespace kelvarin::segments::model {

// One segment chosen for a query.
struct SegmentRoute {
  std::string segment_id;
  float score = 0.0f;     // its routing score; 0 for a segment added without one
  bool fallback = false;  // added as a fallback route rather than chosen by its score

  bool operator==(const SegmentRoute&) const = default;
};

// One query term that sets a segment apart.
struct LocalDifferentiator {
  std::string term;
  float weight = 0.0f;                      // local term weight × the catalog's idf
  std::vector<std::string> evidence_types;  // the summary maps holding the term

  bool operator==(const LocalDifferentiator&) const = default;
};

// What sets one routed segment apart: at most 8 differentiators, weight descending, then term.
struct SegmentLocalEvidence {
  std::string segment_id;
  std::vector<LocalDifferentiator> differentiators;

  bool operator==(const SegmentLocalEvidence&) const = default;
};

void write_json(common::json::Writer& w, const SegmentRoute& route);
void write_json(common::json::Writer& w, const LocalDifferentiator& differentiator);
void write_json(common::json::Writer& w, const SegmentLocalEvidence& evidence);

}  // namespace kelvarin::segments::model
