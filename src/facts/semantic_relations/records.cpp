/*
 * Maps the two enums to fixed words by switches without a default, so a compiler can warn of an
 * enumerator left out; the final return covers values outside the enumerators.
 */
#include "facts/semantic_relations/records.hpp"

namespace kelvarin::facts::semantic_relations {

std::string_view semantic_status_name(SemanticStatus status) {
  switch (status) {
    case SemanticStatus::Current:
      return "current";
    case SemanticStatus::Superseded:
      return "superseded";
    case SemanticStatus::Conflicted:
      return "conflicted";
    case SemanticStatus::Historical:
      return "historical";
  }
  return "current";
}

// `make_relation` puts this word into the relation id, so another spelling gives other ids.
std::string_view relation_kind_name(SemanticRelationKind kind) {
  switch (kind) {
    case SemanticRelationKind::Supersedes:
      return "Supersedes";
    case SemanticRelationKind::ConflictsWith:
      return "ConflictsWith";
    case SemanticRelationKind::Confirms:
      return "Confirms";
  }
  return "Supersedes";
}

}  // namespace kelvarin::facts::semantic_relations
