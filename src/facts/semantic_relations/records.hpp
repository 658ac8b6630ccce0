// The records of the semantic relation store: statements read from documents (claims), relations
// from a newer claim to an older one, and the state every document ends up in.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::facts::semantic_relations {

// A document's status. The store assigns only current, superseded and conflicted; historical is
// what a superseded document is reported as to a question about the past.
enum class SemanticStatus : std::uint8_t { Current, Superseded, Conflicted, Historical };

// "current", "superseded", "conflicted", "historical": the JSON word.
std::string_view semantic_status_name(SemanticStatus status);

enum class SemanticRelationKind : std::uint8_t {
  Supersedes,     // the source claim's document replaces the target claim's document
  ConflictsWith,  // the claims disagree and neither clearly replaces the other
  Confirms,       // both claims state the same value
};

// "Supersedes", "ConflictsWith", "Confirms": the name that relation ids carry.
std::string_view relation_kind_name(SemanticRelationKind kind);

// One statement read from one document.
struct SemanticClaim {
  std::string id;         // "{doc_id}::claim-{n}", n counting the document's earlier claims
  std::string subject;    // cleaned subject phrase
  std::string predicate;  // "owner", "implementation", "value" or "document_state"
  std::string value;      // cleaned value phrase
  std::string doc_id;
  std::string sentence;                  // the trimmed sentence it was read from
  std::string scope;                     // which claims may be compared with it at all
  std::optional<std::string> timestamp;  // the document's
  float confidence = 0.85f;

  bool operator==(const SemanticClaim&) const = default;
};

// Claims relate only within one key: the scope and the normalised subject and predicate. Ordered
// by bytes, field by field.
struct ClaimKey {
  std::string scope;
  std::string subject;
  std::string predicate;

  friend auto operator<=>(const ClaimKey&, const ClaimKey&) = default;
  friend bool operator==(const ClaimKey&, const ClaimKey&) = default;
};

// A relation from a newer (source) claim to an older (target) claim.
struct SemanticRelation {
  std::string id;  // "{source_claim_id}::{kind name}::{target_claim_id}"
  std::string source_claim_id;
  std::string target_claim_id;
  std::string source_doc_id;
  std::string target_doc_id;
  std::string rule;                   // the rule that made it
  std::vector<std::string> evidence;  // human-readable reasons
  std::string scope;                  // the source claim's
  float confidence = 0.0f;
  SemanticRelationKind kind = SemanticRelationKind::Supersedes;

  bool operator==(const SemanticRelation&) const = default;
};

// The state of one document. `status` is absent only in the empty state of a document the store
// has no entry for.
struct DocumentSemanticState {
  std::optional<SemanticStatus> status;
  std::optional<std::string> superseded_by;  // set only with status superseded
  std::optional<float> relation_confidence;  // of the relation that decided the status
  std::vector<std::string> relation_evidence;

  bool operator==(const DocumentSemanticState&) const = default;
};

}  // namespace kelvarin::facts::semantic_relations
