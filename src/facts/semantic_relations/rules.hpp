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
#include <vector>

#include "common/date.hpp"
#include "facts/semantic_relations/cues.hpp"
#include "facts/semantic_relations/records.hpp"
#include "records/source.hpp"
#include "text/temporal/dates.hpp"

namespace kelvarin::facts::semantic_relations {

// ---- claims in canonical order ------------------------------------------------------------------

// The time part of the canonical claim order: undated claims first, then by instant. An RFC 3339
// date-time counts as its UTC instant, fraction included; any other timestamp that parse_date
// reads counts as the start (UTC) of its calendar date; anything else is undated.
struct ClaimTime {
  bool dated = false;
  text::temporal::Instant instant;

  friend auto operator<=>(const ClaimTime&, const ClaimTime&) = default;
  friend bool operator==(const ClaimTime&, const ClaimTime&) = default;
};
ClaimTime claim_time(const std::optional<std::string>& timestamp);

// The canonical claim order: by claim_time, then doc_id, then id, bytewise. Every ordering of
// claims the store keeps is this one.
std::weak_ordering canonical_claim_cmp(const SemanticClaim& a, const SemanticClaim& b);

// What the rules need of a document, worked out once per version of it.
struct DocumentFacts {
  std::string scope;               // semantic_scope
  bool memory = false;             // is_memory_document
  bool correction_cue = false;     // has_correction_cue of the content
  CueReference reference;          // cue_reference of the content
  std::string named_value;         // normalize of the value a Named reference names
  std::string normalized_content;  // normalized_claim_bearing_content

  static DocumentFacts of(const records::source::SourceDocument& document);
  bool operator==(const DocumentFacts&) const = default;
};

// A claim as the store keeps it, with what the rules compare it by worked out once. Claims are
// never changed once made: a document that changes gets new ones.
struct StoredClaim {
  SemanticClaim claim;
  ClaimKey key;                            // relation_key
  ClaimTime time;                          // claim_time of the timestamp
  std::optional<common::date::Date> date;  // calendar date of the timestamp (parse_date)
  std::string normalized_value;            // normalize(value)
  // The facts of the document the claim was read from, as it was then.
  std::shared_ptr<const DocumentFacts> facts;

  StoredClaim(SemanticClaim c, std::shared_ptr<const DocumentFacts> document_facts);
};
using ClaimPtr = std::shared_ptr<const StoredClaim>;

// canonical_claim_cmp(a, b) < 0, from the stored keys.
bool claim_before(const StoredClaim& a, const StoredClaim& b);

// ---- what the rules read ---------------------------------------------------------------------

// A known document: both set, or both null for a document the store does not know.
struct DocumentRef {
  const records::source::SourceDocument* document = nullptr;
  const DocumentFacts* facts = nullptr;
  explicit operator bool() const { return document != nullptr; }
};

class RuleContext {
 public:
  virtual DocumentRef document(std::string_view doc_id) const = 0;
  // Whether the document the claim was read from is known (its facts are then the claim's).
  virtual bool knows_document_of(const StoredClaim& claim) const = 0;
  virtual const StoredClaim* claim(std::string_view claim_id) const = 0;
  // The document's claim ids in canonical order; null when it has no entry.
  virtual const std::vector<std::string>* document_claims(std::string_view doc_id) const = 0;

 protected:
  ~RuleContext() = default;
};

// The document's claim that comes first in canonical order, among its ids that name a claim.
const StoredClaim* first_claim(std::string_view doc_id, const RuleContext& context);

// ---- relations -------------------------------------------------------------------------------

// A rule of the chain relations: its name, kind and confidence.
struct RelationRule {
  std::string_view name;
  SemanticRelationKind kind;
  float confidence;
};

// One relation of a chain before it is made: the newer (source) claim, the older (target) claim
// (both pointing into the claim list the chain is made from) and the rule that relates them. The
// relation itself is a function of these three.
struct ChainLink {
  const ClaimPtr* source;
  const ClaimPtr* target;
  const RelationRule* rule;
};

// The chain links of one claim key, its claims given in canonical order: each claim with the one
// before it when their documents differ, and with the latest earlier claim of another document
// whose value its document's reference cue names; a pair is linked once.
std::vector<ChainLink> chain_links(std::span<const ClaimPtr> claims, const RuleContext& context);

// Appends the link between `later` and `earlier` (in canonical order, of different documents) by
// the rule table, unless one of the links from `links[first_of_later]` on (those made for
// `later`) is the same link. Links made for different claims never repeat one another: each
// joins the claim it was made for with an earlier one.
void push_chain_pair_relation(std::vector<ChainLink>& links, size_t first_of_later,
                          const ClaimPtr& later, const ClaimPtr& earlier,
                          const RuleContext& context);

// The relation a link stands for: id, claims, documents, rule, evidence, scope, confidence.
SemanticRelation make_relation(const ChainLink& link);

// The chain relations of one claim key (chain_links, made).
std::vector<SemanticRelation> build_chain_relations(std::span<const ClaimPtr> claims,
                                                    const RuleContext& context);

// The relation from `source` to `target`.
SemanticRelation make_relation(const SemanticClaim& source, const SemanticClaim& target,
                               SemanticRelationKind kind, std::string_view rule,
                               std::vector<std::string> evidence, float confidence);

// The explicit Supersedes relation that the document's "supersedes_id" filter makes: none when
// the filter is absent, names no known document, the document itself, or a document of another
// scope. Each side is its document's first claim, or its document claim when it has none.
std::optional<SemanticRelation> explicit_relation(const records::source::SourceDocument& document,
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

}  // namespace kelvarin::facts::semantic_relations
