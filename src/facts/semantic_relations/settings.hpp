// The thresholds of the semantic relation store, part of the pipeline options. Both builders of
// the store check them (`validate`) before anything else when the store is enabled.
#pragma once

#include "common/error.hpp"

namespace kelvarin::facts::semantic_relations {

struct SemanticRelationSettings {
  // Minimum confidence of a supersedes relation before it can affect the superseded document.
  float suppress_confidence = 0.9f;
  // Minimum confidence of a conflicts-with relation before it marks its documents conflicted.
  float conflict_confidence = 0.65f;
  // When false the relation store stays empty.
  bool enabled = true;

  bool operator==(const SemanticRelationSettings&) const = default;
};

// Fails with "semantic relationship confidence thresholds must be between 0 and 1" when either
// threshold lies outside 0..1 or is not a number (conflict checked first), then with "conflict
// confidence must not exceed suppress confidence" when conflict is above suppress. Equal
// thresholds pass. `enabled` is not looked at.
Status validate(const SemanticRelationSettings& settings);

}  // namespace kelvarin::facts::semantic_relations
