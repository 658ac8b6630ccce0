/*
 * Refuses relation settings whose two confidence thresholds are out of range or in the wrong
 * order, and returns the first broken rule as an invalid-argument error.
 */
#include "facts/semantic_relations/settings.hpp"

namespace kelvarin::facts::semantic_relations {

namespace {

// NaN fails both comparisons, so it is refused too.
bool in_unit_range(float value) {
  return value >= 0.0f && value <= 1.0f;
}

}  // namespace

Status validate(const SemanticRelationSettings& settings) {
  if (!in_unit_range(settings.conflict_confidence) || !in_unit_range(settings.suppress_confidence))
    return Error(ErrorCode::kInvalidArgument,
                 "semantic relationship confidence thresholds must be between 0 and 1");
  // NaN has been refused by now, so this comparison is between real numbers; 0.95 against 0.9
  // fails.
  if (settings.conflict_confidence > settings.suppress_confidence)
    return Error(ErrorCode::kInvalidArgument,
                 "conflict confidence must not exceed suppress confidence");
  return ok_status();
}

}  // namespace kelvarin::facts::semantic_relations
