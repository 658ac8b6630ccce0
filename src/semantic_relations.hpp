// The thresholds of the semantic relation store, part of the pipeline options. The store checks
// them when it is built (both in 0..1, conflict not above suppress).
#pragma once

namespace kelvarin::semantic_relations {

struct SemanticRelationSettings {
  // Minimum confidence of a supersedes relation before it can affect the superseded document.
  float suppress_confidence = 0.9f;
  // Minimum confidence of a conflicts-with relation before it marks its documents conflicted.
  float conflict_confidence = 0.65f;
  // When false the relation store stays empty.
  bool enabled = true;

  bool operator==(const SemanticRelationSettings&) const = default;
};

}  // namespace kelvarin::semantic_relations
