// The relation rules: claims of one claim key in chronological (canonical) order, each compared
// with the claim before it and with the earlier claim whose value it names after a correction
// cue; a fixed rule table turns each pair into one Confirms, Supersedes or ConflictsWith
// relation. A document's "supersedes_id" filter makes an explicit Supersedes relation. Also the
// orders of claims and relations that the store keeps its lists in.
//
// The functions read the store through a RuleContext, so the full build and the incremental
// update share them.
#pragma once

#include <compare>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/date.hpp"
#include "semantic_relations/cues.hpp"
#include "semantic_relations/records.hpp"
#include "source.hpp"
#include "temporal/dates.hpp"

namespace kelvarin::semantic_relations {

// ---- claims in canonical order ------------------------------------------------------------------

// The time part of the canonical claim order: undated claims first, then by instant. An RFC 3339
// date-time counts as its UTC instant, fraction included; any other timestamp that parse_date
// reads counts as the start (UTC) of its calendar date; anything else is undated.
struct ClaimTime {
  bool dated = false;
  temporal::Instant instant;

  friend auto operator<=>(const ClaimTime&, const ClaimTime&) = default;
  friend bool operator==(const ClaimTime&, const ClaimTime&) = default;
};
ClaimTime claim_time(const std::optional<std::string>& timestamp);

// The canonical claim order: by claim_time, then doc_id, then id, bytewise. Every ordering of
// claims the store keeps is this one.
std::weak_ordering canonical_claim_cmp(const SemanticClaim& a, const SemanticClaim& b);

// A claim as the store keeps it, with what the rules compare it by worked out once.
struct StoredClaim {
  SemanticClaim claim;
  ClaimKey key;                            // relation_key
  ClaimTime time;                          // claim_time of the timestamp
  std::optional<common::date::Date> date;  // calendar date of the timestamp (parse_date)
  std::string normalized_value;            // normalize(value)

  explicit StoredClaim(SemanticClaim c);
};
using ClaimPtr = std::shared_ptr<const StoredClaim>;

// canonical_claim_cmp(a, b) < 0, from the stored keys.
bool claim_before(const StoredClaim& a, const StoredClaim& b);

// ---- what the rules read ---------------------------------------------------------------------

// What the rules need of a document, worked out once per version of it.
struct DocumentFacts {
  std::string scope;               // semantic_scope
  bool memory = false;             // is_memory_document
  bool correction_cue = false;     // has_correction_cue of the content
  CueReference reference;          // cue_reference of the content
  std::string named_value;         // normalize of the value a Named reference names
  std::string normalized_content;  // normalized_claim_bearing_content

  static DocumentFacts of(const source::SourceDocument& document);
  bool operator==(const DocumentFacts&) const = default;
};

// A known document: both set, or both null for a document the store does not know.
struct DocumentRef {
  const source::SourceDocument* document = nullptr;
  const DocumentFacts* facts = nullptr;
  explicit operator bool() const { return document != nullptr; }
};

class RuleContext {
 public:
  virtual DocumentRef document(std::string_view doc_id) const = 0;
  virtual const StoredClaim* claim(std::string_view claim_id) const = 0;
  // The document's claim ids in canonical order; null when it has no entry.
  virtual const std::vector<std::string>* document_claims(std::string_view doc_id) const = 0;

 protected:
  ~RuleContext() = default;
};

// The document's claim that comes first in canonical order, among its ids that name a claim.
const StoredClaim* first_claim(std::string_view doc_id, const RuleContext& context);

// ---- relations -------------------------------------------------------------------------------

// The chain relations of one claim key, its claim ids given in canonical order (ids that name no
// claim are skipped).
std::vector<SemanticRelation> build_chain_relations(std::span<const std::string> ids,
                                                    const RuleContext& context);

// Records at most one relation between `later` and `earlier` (in canonical order, of different
// documents) by the rule table.
void push_chain_pair_relation(std::vector<SemanticRelation>& relations,
                              std::unordered_set<std::string>& recorded, const StoredClaim& later,
                              const StoredClaim& earlier, const RuleContext& context);

// Appends the relation from `source` to `target` unless its id is recorded already.
void push_relation(std::vector<SemanticRelation>& relations,
                   std::unordered_set<std::string>& recorded, const SemanticClaim& source,
                   const SemanticClaim& target, SemanticRelationKind kind, std::string_view rule,
                   std::vector<std::string> evidence, float confidence);

// The explicit Supersedes relation that the document's "supersedes_id" filter makes: none when
// the filter is absent, names no known document, or a document of another scope. Each side is
// its document's first claim, or its document claim when it has none.
std::optional<SemanticRelation> explicit_relation(const source::SourceDocument& document,
                                                  const RuleContext& context);

// The order of the explicit block: source doc id, target doc id, id, bytewise.
bool explicit_relation_before(const SemanticRelation& a, const SemanticRelation& b);

// A chain relation with its sort key: the calendar date of its source claim's timestamp.
struct ChainEntry {
  std::optional<common::date::Date> source_date;
  std::shared_ptr<const SemanticRelation> relation;
};

// The order of the chain block: the source claim's date (undated first), its doc id and claim id,
// then the relation id, bytewise.
struct ChainOrder {
  bool operator()(const ChainEntry& a, const ChainEntry& b) const;
};

}  // namespace kelvarin::semantic_relations
