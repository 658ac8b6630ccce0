/*
 * Turns claims that share a claim key into relations and decides which of two claims counts as the
 * newer. build_chain_relations walks a key's ids in canonical order and hands pairs to
 * push_chain_pair_relation, which weighs values, correction cues and dates and picks one entry of
 * the rule table. That path and explicit_relation both end in push_relation, which builds the
 * record and drops an id already recorded. No state is kept here: claims, documents and facts come
 * through the RuleContext, and the set of recorded ids belongs to the function that builds the
 * list.
 */
#include "semantic_relations/rules.hpp"

#include <fmt/format.h>

#include "semantic_relations/claims.hpp"
#include "semantic_relations/text.hpp"

namespace kelvarin::semantic_relations {

namespace {

constexpr std::string_view kSupersedesId = "supersedes_id";

// One outcome of the rule table. The kind becomes part of the relation id and the name does not,
// so two rules of the same kind between the same two claims yield one id, and changing a rule's
// kind changes the ids it produces.
struct Rule {
  std::string_view name;
  SemanticRelationKind kind;
  float confidence;
};

constexpr Rule kCanonicalClaim{"canonical_claim", SemanticRelationKind::Confirms, 0.95f};
constexpr Rule kCorrectionCue{"correction_cue", SemanticRelationKind::Supersedes, 0.95f};
constexpr Rule kCorrectionCueMismatch{"correction_cue_mismatch",
                                      SemanticRelationKind::ConflictsWith, 0.85f};
// 0.9 equals the default suppress_confidence, so this rule just meets that minimum. Lowering it
// here, or raising the threshold, puts date-based Supersedes relations below the minimum while the
// 0.95 cue rule may still reach it.
constexpr Rule kCanonicalClaimAndTime{"canonical_claim_and_time", SemanticRelationKind::Supersedes,
                                      0.9f};
constexpr Rule kCanonicalClaimConflict{"canonical_claim_conflict",
                                       SemanticRelationKind::ConflictsWith, 0.75f};

void push_rule(std::vector<SemanticRelation>& relations, std::unordered_set<std::string>& recorded,
               const SemanticClaim& source, const SemanticClaim& target, const Rule& rule,
               std::string evidence) {
  std::vector<std::string> texts;
  texts.push_back(std::move(evidence));
  push_relation(relations, recorded, source, target, rule.kind, rule.name, std::move(texts),
                rule.confidence);
}

// Takes the newer claim first although the text reads old to new: a newer value '45' and an older
// '30' give "changed from '30' to '45'". The raw values are quoted, not the normalized ones the
// rules compare.
std::string changed_evidence(const SemanticClaim& newer, const SemanticClaim& older) {
  return fmt::format("{} changed from '{}' to '{}'", newer.subject, older.value, newer.value);
}

}  // namespace

// ---- claims in canonical order ------------------------------------------------------------------

ClaimTime claim_time(const std::optional<std::string>& timestamp) {
  if (!timestamp) return {};
  // The date-time form is tried first because it keeps the time of day; parse_date yields only a
  // calendar date.
  if (const auto instant = temporal::parse_rfc3339_instant(*timestamp))
    return ClaimTime{true, *instant};
  // A plain date counts as midnight, in seconds: day number 2 gives 172800, so it sorts before a
  // claim made at 10:00 UTC on that day (208800).
  if (const auto date = temporal::parse_date(std::string_view(*timestamp)))
    return ClaimTime{true, temporal::Instant{date->day_number() * 86400, 0}};
  return {};
}

// doc_id and id break ties, so claims of the same instant come out in the same order whatever
// order they arrived in. claim_before must keep giving the same answer from the stored fields.
std::weak_ordering canonical_claim_cmp(const SemanticClaim& a, const SemanticClaim& b) {
  if (const auto c = claim_time(a.timestamp) <=> claim_time(b.timestamp); c != 0) return c;
  if (const auto c = a.doc_id <=> b.doc_id; c != 0) return c;
  return a.id <=> b.id;
}

// Members are initialized in the order the struct declares them. claim has to stay first: c is
// moved into it, and every later initializer reads claim instead of the moved-from parameter.
StoredClaim::StoredClaim(SemanticClaim c)
    : claim(std::move(c)),
      key(relation_key(claim)),
      time(claim_time(claim.timestamp)),
      date(temporal::parse_date(claim.timestamp)),
      normalized_value(normalize(claim.value)) {}

bool claim_before(const StoredClaim& a, const StoredClaim& b) {
  if (a.time != b.time) return a.time < b.time;
  if (a.claim.doc_id != b.claim.doc_id) return a.claim.doc_id < b.claim.doc_id;
  return a.claim.id < b.claim.id;
}

// ---- what the rules read ---------------------------------------------------------------------

DocumentFacts DocumentFacts::of(const source::SourceDocument& document) {
  DocumentFacts facts;
  facts.scope = semantic_scope(document);
  facts.memory = is_memory_document(document);
  facts.correction_cue = has_correction_cue(document.content);
  facts.reference = cue_reference(document.content);
  // named_value stays empty for the other kinds, so callers test the kind before they read it. It
  // goes through the same normalize as StoredClaim::normalized_value, which is what lets the two
  // be compared with ==.
  if (facts.reference.kind == CueReference::Kind::Named)
    facts.named_value = normalize(facts.reference.value);
  facts.normalized_content = normalized_claim_bearing_content(document.content);
  return facts;
}

const StoredClaim* first_claim(std::string_view doc_id, const RuleContext& context) {
  const std::vector<std::string>* ids = context.document_claims(doc_id);
  if (ids == nullptr) return nullptr;
  const StoredClaim* first = nullptr;
  // Scans the whole list with claim_before instead of taking the front, so ids that name no claim
  // are passed over and the result does not depend on the list's order. Null when nothing is left.
  for (const std::string& id : *ids) {
    const StoredClaim* claim = context.claim(id);
    if (claim != nullptr && (first == nullptr || claim_before(*claim, *first))) first = claim;
  }
  return first;
}

// ---- relations -------------------------------------------------------------------------------

void push_relation(std::vector<SemanticRelation>& relations,
                   std::unordered_set<std::string>& recorded, const SemanticClaim& source,
                   const SemanticClaim& target, SemanticRelationKind kind, std::string_view rule,
                   std::vector<std::string> evidence, float confidence) {
  // The id has a direction: swapping source and target gives another id. The rule name is not in
  // it, so of two rules with the same kind for one pair the first one recorded wins.
  std::string id = fmt::format("{}::{}::{}", source.id, relation_kind_name(kind), target.id);
  // insert copies the string, which leaves id usable for the move into the relation below.
  if (!recorded.insert(id).second) return;
  SemanticRelation relation;
  relation.id = std::move(id);
  relation.source_claim_id = source.id;
  relation.target_claim_id = target.id;
  relation.source_doc_id = source.doc_id;
  relation.target_doc_id = target.doc_id;
  relation.rule = std::string(rule);
  relation.evidence = std::move(evidence);
  relation.scope = source.scope;
  relation.confidence = confidence;
  relation.kind = kind;
  relations.push_back(std::move(relation));
}

void push_chain_pair_relation(std::vector<SemanticRelation>& relations,
                              std::unordered_set<std::string>& recorded, const StoredClaim& later,
                              const StoredClaim& earlier, const RuleContext& context) {
  // Equal values settle the pair before cues or dates are looked at, so a restated value is a
  // Confirms relation even when its document carries a correction cue.
  if (later.normalized_value == earlier.normalized_value) {
    push_rule(relations, recorded, later.claim, earlier.claim, kCanonicalClaim,
              "same canonical claim and value");
    return;
  }
  const DocumentRef later_doc = context.document(later.claim.doc_id);
  const DocumentRef earlier_doc = context.document(earlier.claim.doc_id);

  // Which claim acts as the newer one. On the same day (or both undated) the earlier claim does
  // when only its document carries a correction cue.
  const StoredClaim* newer = &later;
  const StoredClaim* older = &earlier;
  const DocumentRef* newer_doc = &later_doc;
  const DocumentRef* older_doc = &earlier_doc;
  // Two missing dates compare equal, so undated pairs qualify too. The later claim's document may
  // be unknown, but the earlier one's must be known, since its cue is the reason to swap.
  if (later.date == earlier.date && earlier_doc && earlier_doc.facts->correction_cue &&
      (!later_doc || !later_doc.facts->correction_cue)) {
    std::swap(newer, older);
    std::swap(newer_doc, older_doc);
  }

  bool cue = false;
  bool names_old = false;
  if (*newer_doc) {
    const DocumentFacts& facts = *newer_doc->facts;
    cue = facts.correction_cue;
    switch (facts.reference.kind) {
      // A cue that names no value is taken to refer to whatever the older claim said.
      case CueReference::Kind::Unnamed:
        names_old = true;
        break;
      // With an older value '30', a cue naming '30' leads to Supersedes, while one naming '45'
      // leads to the mismatch rule.
      case CueReference::Kind::Named:
        names_old = facts.named_value == older->normalized_value;
        break;
      case CueReference::Kind::Empty:
        names_old = false;
        break;
    }
  }
  // Compares calendar days, not instants: two claims made at different hours of one day are not
  // newer by date. It is therefore false after a swap, but a swapped pair has a cue and is decided
  // by the cue cases.
  const bool newer_by_date = newer->date && older->date && *older->date < *newer->date;
  const bool both_known = *newer_doc && *older_doc;
  const bool same_kind = both_known && newer_doc->facts->memory == older_doc->facts->memory;

  const SemanticClaim& n = newer->claim;
  const SemanticClaim& o = older->claim;
  // The order of the cases matters: a cue outranks the dates, whether or not it matches the older
  // value. Without a cue, Supersedes needs two known documents that agree on the memory flag and a
  // strictly later day. Everything else is a conflict, such as '30' and '45' claimed on the same
  // day.
  if (cue && names_old) {
    push_rule(relations, recorded, n, o, kCorrectionCue, changed_evidence(n, o));
  } else if (cue) {
    push_rule(relations, recorded, n, o, kCorrectionCueMismatch,
              fmt::format("{}: correction cue references a different value than '{}'", n.subject,
                          o.value));
  } else if (both_known && same_kind && newer_by_date) {
    push_rule(relations, recorded, n, o, kCanonicalClaimAndTime, changed_evidence(n, o));
  } else {
    push_rule(relations, recorded, n, o, kCanonicalClaimConflict, changed_evidence(n, o));
  }
}

std::vector<SemanticRelation> build_chain_relations(std::span<const std::string> ids,
                                                    const RuleContext& context) {
  std::vector<SemanticRelation> relations;
  // Shared by the neighbour comparison and the look-back. When the named value belongs to the
  // claim just before, both compare the same pair and the second relation is dropped by its id.
  std::unordered_set<std::string> recorded;
  std::vector<const StoredClaim*> seen;
  for (const std::string& id : ids) {
    const StoredClaim* claim = context.claim(id);
    if (claim == nullptr) continue;
    if (!seen.empty() && seen.back()->claim.doc_id != claim->claim.doc_id)
      push_chain_pair_relation(relations, recorded, *claim, *seen.back(), context);
    // The look-back: an earlier claim whose value this claim's document names after its cue.
    const DocumentRef document = context.document(claim->claim.doc_id);
    if (document && document.facts->reference.kind == CueReference::Kind::Named) {
      const std::string& named = document.facts->named_value;
      // Goes backwards, so the nearest claim with the named value is taken and only that one. Take
      // values 10, 20, 30 from documents A, B, C, where C has a correction cue naming 10: the
      // neighbour step records a mismatch conflict with B, and this step finds A, which C then
      // supersedes.
      for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
        if ((*it)->claim.doc_id != claim->claim.doc_id && (*it)->normalized_value == named) {
          push_chain_pair_relation(relations, recorded, *claim, **it, context);
          break;
        }
      }
    }
    // Added only after both comparisons, so a claim is never paired with itself.
    seen.push_back(claim);
  }
  return relations;
}

std::optional<SemanticRelation> explicit_relation(const source::SourceDocument& document,
                                                  const RuleContext& context) {
  const auto filter = document.filters.find(std::string(kSupersedesId));
  if (filter == document.filters.end()) return std::nullopt;
  const DocumentRef older_doc = context.document(filter->second);
  if (!older_doc) return std::nullopt;
  const DocumentRef newer_doc = context.document(document.doc_id);
  // The context may hold another object under this doc id. Its stored scope is used only when it
  // is this very document; otherwise the scope is worked out from the argument.
  const std::string newer_scope =
      newer_doc.document == &document ? newer_doc.facts->scope : semantic_scope(document);
  if (newer_scope != older_doc.facts->scope) return std::nullopt;

  auto claim_of = [&](const source::SourceDocument& doc) {
    const StoredClaim* first = first_claim(doc.doc_id, context);
    return first != nullptr ? first->claim : document_claim(doc);
  };
  const SemanticClaim newer = claim_of(document);
  const SemanticClaim older = claim_of(*older_doc.document);
  // The list and the set start empty, so push_relation cannot find the id recorded and front()
  // below has an element.
  std::vector<SemanticRelation> relations;
  std::unordered_set<std::string> recorded;
  push_relation(
      relations, recorded, newer, older, SemanticRelationKind::Supersedes, "explicit",
      {fmt::format("{} explicitly supersedes {}", document.doc_id, older_doc.document->doc_id)},
      1.0f);
  return std::move(relations.front());
}

bool explicit_relation_before(const SemanticRelation& a, const SemanticRelation& b) {
  if (a.source_doc_id != b.source_doc_id) return a.source_doc_id < b.source_doc_id;
  if (a.target_doc_id != b.target_doc_id) return a.target_doc_id < b.target_doc_id;
  return a.id < b.id;
}

// The relation id comes last, so two entries tie only when their relations have the same id.
bool ChainOrder::operator()(const ChainEntry& a, const ChainEntry& b) const {
  if (a.source_date != b.source_date) return a.source_date < b.source_date;  // none first
  const SemanticRelation& x = *a.relation;
  const SemanticRelation& y = *b.relation;
  if (x.source_doc_id != y.source_doc_id) return x.source_doc_id < y.source_doc_id;
  if (x.source_claim_id != y.source_claim_id) return x.source_claim_id < y.source_claim_id;
  return x.id < y.id;
}

}  // namespace kelvarin::semantic_relations
