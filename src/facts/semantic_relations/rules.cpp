/*
 * Decides how claims about the same thing relate and builds the relations. What the rules read is
 * worked out beforehand: `DocumentFacts::of` per document, the `StoredClaim` constructor per
 * claim. `chain_links` then walks a chain from the earliest claim on and hands pairs to
 * `push_chain_pair_relation`, which picks one rule per pair; `make_relation` turns each link into
 * a relation with its evidence. `explicit_relation` is a separate path that follows a document's
 * filter instead of comparing values. Documents and claims are looked up through the
 * `RuleContext`.
 */
#include "facts/semantic_relations/rules.hpp"

#include <fmt/format.h>

#include "facts/semantic_relations/claims.hpp"
#include "facts/semantic_relations/text.hpp"

namespace kelvarin::facts::semantic_relations {

namespace {

constexpr std::string_view kSupersedesId = "supersedes_id";

// Links point at these objects and `make_relation` tells the rules apart by address, so a copy of
// a rule would get the wrong evidence text.
constexpr RelationRule kCanonicalClaim{"canonical_claim", SemanticRelationKind::Confirms, 0.95f};
constexpr RelationRule kCorrectionCue{"correction_cue", SemanticRelationKind::Supersedes, 0.95f};
constexpr RelationRule kCorrectionCueMismatch{"correction_cue_mismatch",
                                              SemanticRelationKind::ConflictsWith, 0.85f};
constexpr RelationRule kCanonicalClaimAndTime{"canonical_claim_and_time",
                                              SemanticRelationKind::Supersedes, 0.9f};
constexpr RelationRule kCanonicalClaimConflict{"canonical_claim_conflict",
                                               SemanticRelationKind::ConflictsWith, 0.75f};

}  // namespace

// ---- claims in canonical order ------------------------------------------------------------------

ClaimTime claim_time(const std::optional<std::string>& timestamp) {
  if (!timestamp) return {};
  if (const auto instant = text::temporal::parse_rfc3339_instant(*timestamp))
    return ClaimTime{true, *instant};
  // A bare date counts as the first second of its day: day number 2 gives 2 * 86400 = 172800
  // seconds. A timestamp that neither parser can read ends up like a missing one.
  if (const auto date = text::temporal::parse_date(std::string_view(*timestamp)))
    return ClaimTime{true, text::temporal::Instant{date->day_number() * 86400, 0}};
  return {};
}

// The same order as `claim_before`, for claims whose timestamps are not parsed yet. A change to
// one must be made in the other, or the same claims would sort in two ways.
std::weak_ordering canonical_claim_cmp(const SemanticClaim& a, const SemanticClaim& b) {
  if (const auto c = claim_time(a.timestamp) <=> claim_time(b.timestamp); c != 0) return c;
  if (const auto c = a.doc_id <=> b.doc_id; c != 0) return c;
  return a.id <=> b.id;
}

// `c` is moved from by the first initialiser, so the others read `claim`. Members are initialised
// in the order of their declaration, which therefore has to put `claim` before the members
// computed from it.
StoredClaim::StoredClaim(SemanticClaim c, std::shared_ptr<const DocumentFacts> document_facts)
    : claim(std::move(c)),
      key(relation_key(claim)),
      time(claim_time(claim.timestamp)),
      date(text::temporal::parse_date(claim.timestamp)),
      normalized_value(normalize(claim.value)),
      facts(std::move(document_facts)) {}

bool claim_before(const StoredClaim& a, const StoredClaim& b) {
  if (a.time != b.time) return a.time < b.time;
  if (a.claim.doc_id != b.claim.doc_id) return a.claim.doc_id < b.claim.doc_id;
  // Ids compare as text, so 'a::claim-10' comes before 'a::claim-2'.
  return a.claim.id < b.claim.id;
}

// ---- what the rules read ---------------------------------------------------------------------

DocumentFacts DocumentFacts::of(const records::source::SourceDocument& document) {
  DocumentFacts facts;
  facts.scope = semantic_scope(document);
  facts.memory = is_memory_document(document);
  facts.correction_cue = has_correction_cue(document.content);
  facts.reference = cue_reference(document.content);
  // Normalised the same way as `StoredClaim::normalized_value`, because the chain rules compare
  // the two for equality.
  if (facts.reference.kind == CueReference::Kind::Named)
    facts.named_value = normalize(facts.reference.value);
  facts.normalized_content = normalized_claim_bearing_content(document.content);
  return facts;
}

const StoredClaim* first_claim(std::string_view doc_id, const RuleContext& context) {
  const std::vector<std::string>* ids = context.document_claims(doc_id);
  if (ids == nullptr) return nullptr;
  const StoredClaim* first = nullptr;
  // Takes the minimum by `claim_before`, so the order of the id list does not matter; ids the
  // context cannot resolve are passed over. The result is null when none resolves.
  for (const std::string& id : *ids) {
    const StoredClaim* claim = context.claim(id);
    if (claim != nullptr && (first == nullptr || claim_before(*claim, *first))) first = claim;
  }
  return first;
}

// ---- relations -------------------------------------------------------------------------------

SemanticRelation make_relation(const SemanticClaim& source, const SemanticClaim& target,
                               SemanticRelationKind kind, std::string_view rule,
                               std::vector<std::string> evidence, float confidence) {
  SemanticRelation relation;
  // The rule is not part of the id: two rules of the same kind give the same id for the same two
  // claims.
  relation.id = fmt::format("{}::{}::{}", source.id, relation_kind_name(kind), target.id);
  relation.source_claim_id = source.id;
  relation.target_claim_id = target.id;
  relation.source_doc_id = source.doc_id;
  relation.target_doc_id = target.doc_id;
  relation.rule = std::string(rule);
  relation.evidence = std::move(evidence);
  relation.scope = source.scope;
  relation.confidence = confidence;
  relation.kind = kind;
  return relation;
}

SemanticRelation make_relation(const ChainLink& link) {
  const SemanticClaim& n = (*link.source)->claim;
  const SemanticClaim& o = (*link.target)->claim;
  std::string evidence;
  if (link.rule == &kCanonicalClaim) {
    evidence = "same canonical claim and value";
  } else if (link.rule == &kCorrectionCueMismatch) {
    evidence = fmt::format("{}: correction cue references a different value than '{}'", n.subject,
                           o.value);
  } else {
    // Shared by the remaining rules, for example "billing service changed from 'ops team' to
    // 'payments team'".
    evidence = fmt::format("{} changed from '{}' to '{}'", n.subject, o.value, n.value);
  }
  return make_relation(n, o, link.rule->kind, link.rule->name, {std::move(evidence)},
                       link.rule->confidence);
}

void push_chain_pair_relation(std::vector<ChainLink>& links, size_t first_of_later,
                          const ClaimPtr& later_ptr, const ClaimPtr& earlier_ptr,
                          const RuleContext& context) {
  // The neighbour step and the look-back of `chain_links` can reach the same pair, which would
  // give one relation id twice. Pairs are formed under their later claim, so searching from
  // `first_of_later` is enough.
  auto push = [&](const ClaimPtr& source, const ClaimPtr& target, const RelationRule& rule) {
    // The relation id is made of source, kind and target.
    for (size_t i = first_of_later; i < links.size(); ++i) {
      if (links[i].source->get() == source.get() && links[i].target->get() == target.get() &&
          links[i].rule->kind == rule.kind)
        return;
    }
    links.push_back({&source, &target, &rule});
  };
  const StoredClaim& later = *later_ptr;
  const StoredClaim& earlier = *earlier_ptr;
  // Equal values confirm each other whatever cues or dates the documents carry, so this comes
  // before the other rules.
  if (later.normalized_value == earlier.normalized_value) {
    push(later_ptr, earlier_ptr, kCanonicalClaim);
    return;
  }
  // A claim's facts are its document's, and count only while that document is known. Whether it
  // is known is asked only where the answer can change the rule, since asking costs a lookup.
  auto known = [&](const StoredClaim& claim) { return context.knows_document_of(claim); };

  // Which claim acts as the newer one. On the same day (or both undated) the earlier claim does
  // when only its document carries a correction cue.
  const ClaimPtr* newer = &later_ptr;
  const ClaimPtr* older = &earlier_ptr;
  // Dates are compared here, not times: of two claims made at 09:00 and 17:00 on one day, the
  // 09:00 one becomes the source if its document alone has a cue.
  if (later.date == earlier.date && earlier.facts->correction_cue && known(earlier) &&
      (!later.facts->correction_cue || !known(later)))
    std::swap(newer, older);
  const StoredClaim& n = **newer;
  const StoredClaim& o = **older;

  const bool cue = n.facts->correction_cue && known(n);
  bool names_old = false;
  // For a document saying 'replaces redis', an older value 'redis' matches and leads to
  // `kCorrectionCue`, while 'mysql' leads to the mismatch rule. A cue that names no value is taken
  // to mean whichever older claim it is paired with. `Unnamed` also stands for a text without a
  // cue, which does no harm because `names_old` is read together with `cue`.
  switch (n.facts->reference.kind) {
    case CueReference::Kind::Unnamed:
      names_old = true;
      break;
    case CueReference::Kind::Named:
      names_old = n.facts->named_value == o.normalized_value;
      break;
    case CueReference::Kind::Empty:
      names_old = false;
      break;
  }
  // Needs two dates on different days; a missing date or a shared day leaves the order undecided.
  const bool newer_by_date = n.date && o.date && *o.date < *n.date;

  if (cue && names_old) {
    push(*newer, *older, kCorrectionCue);
  } else if (cue) {
    push(*newer, *older, kCorrectionCueMismatch);
  } else if (newer_by_date && n.facts->memory == o.facts->memory && known(n) && known(o)) {
    // A date alone lets a memory document replace another memory document, or a page another page.
    // A mixed pair falls through to the conflict rule, as does one with an unknown document.
    push(*newer, *older, kCanonicalClaimAndTime);
  } else {
    push(*newer, *older, kCanonicalClaimConflict);
  }
}

// Expects the claims in `claim_before` order. The links hold pointers to the elements of `claims`,
// so those must stay in place for as long as the links are used.
std::vector<ChainLink> chain_links(std::span<const ClaimPtr> claims, const RuleContext& context) {
  std::vector<ChainLink> links;
  for (size_t i = 0; i < claims.size(); ++i) {
    const StoredClaim& claim = *claims[i];
    const size_t first_of_claim = links.size();
    // Two claims of one document are not related to each other.
    if (i > 0 && claims[i - 1]->claim.doc_id != claim.claim.doc_id)
      push_chain_pair_relation(links, first_of_claim, claims[i], claims[i - 1], context);
    // The look-back: the latest earlier claim of another document whose value this claim's
    // document names after its cue.
    if (claim.facts->reference.kind == CueReference::Kind::Named &&
        context.knows_document_of(claim)) {
      const std::string& named = claim.facts->named_value;
      // Testing before the decrement keeps the unsigned `j` from wrapping: i = 2 visits 1 and 0, i
      // = 0 visits nothing. With the values redis, mysql, postgres on separate days, where the
      // third document alone has a cue and says 'replaces redis', the neighbour step gives a
      // mismatch with mysql and this loop then finds redis at j = 0 and adds the supersedes link.
      for (size_t j = i; j-- > 0;) {
        const StoredClaim& seen = *claims[j];
        if (seen.claim.doc_id != claim.claim.doc_id && seen.normalized_value == named) {
          push_chain_pair_relation(links, first_of_claim, claims[i], claims[j], context);
          break;
        }
      }
    }
  }
  return links;
}

std::vector<SemanticRelation> build_chain_relations(std::span<const ClaimPtr> claims,
                                                    const RuleContext& context) {
  std::vector<SemanticRelation> relations;
  for (const ChainLink& link : chain_links(claims, context))
    relations.push_back(make_relation(link));
  return relations;
}

std::optional<SemanticRelation> explicit_relation(const records::source::SourceDocument& document,
                                                  const RuleContext& context) {
  const auto filter = document.filters.find(std::string(kSupersedesId));
  // A document cannot replace itself: it would vanish from ordinary queries with nothing newer
  // in its place.
  if (filter == document.filters.end() || filter->second == document.doc_id) return std::nullopt;
  const DocumentRef older_doc = context.document(filter->second);
  if (!older_doc) return std::nullopt;
  const DocumentRef newer_doc = context.document(document.doc_id);
  // Stored facts are reused when the context holds this very object. Another object under the same
  // id may have other filters, so the scope is then worked out from `document` itself.
  const std::string newer_scope =
      newer_doc.document == &document ? newer_doc.facts->scope : semantic_scope(document);
  if (newer_scope != older_doc.facts->scope) return std::nullopt;

  auto claim_of = [&](const records::source::SourceDocument& doc) {
    const StoredClaim* first = first_claim(doc.doc_id, context);
    return first != nullptr ? first->claim : document_claim(doc);
  };
  const SemanticClaim newer = claim_of(document);
  const SemanticClaim older = claim_of(*older_doc.document);
  // Timestamps are not consulted: the filter decides even when the document it names has the later
  // date.
  return make_relation(
      newer, older, SemanticRelationKind::Supersedes, "explicit",
      {fmt::format("{} explicitly supersedes {}", document.doc_id, older_doc.document->doc_id)},
      1.0f);
}

// The ids break ties, so the order does not depend on how the relations were collected.
bool explicit_relation_before(const SemanticRelation& a, const SemanticRelation& b) {
  if (a.source_doc_id != b.source_doc_id) return a.source_doc_id < b.source_doc_id;
  if (a.target_doc_id != b.target_doc_id) return a.target_doc_id < b.target_doc_id;
  return a.id < b.id;
}

bool ChainOrder::operator()(const ChainEntry& a, const ChainEntry& b) const {
  if (a.source_date != b.source_date) return a.source_date < b.source_date;  // none first
  const SemanticRelation& x = *a.relation;
  const SemanticRelation& y = *b.relation;
  if (x.source_doc_id != y.source_doc_id) return x.source_doc_id < y.source_doc_id;
  if (x.source_claim_id != y.source_claim_id) return x.source_claim_id < y.source_claim_id;
  // One source claim can have several relations, to different targets or of different kinds; the
  // id tells them apart, so they do not count as equal in an ordered container.
  return x.id < y.id;
}

}  // namespace kelvarin::facts::semantic_relations
