/*
 * Folds the relations of one document into a single state by walking them once, in the order
 * given, and overwriting the state as relations pass their threshold. Once the document is
 * superseded, conflicts no longer change it. Two helpers ask the rule context for what a relation
 * does not tell by itself: whether the document says nothing beyond the replaced statement, and
 * whether its own filters have settled the disagreement.
 */
#include "facts/semantic_relations/status.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "facts/semantic_relations/text.hpp"

namespace kelvarin::facts::semantic_relations {

namespace {

// Whether a non-explicit Supersedes relation may supersede the document: the document says
// nothing but the statement it replaces.
bool says_only_the_target(std::string_view doc_id, const SemanticRelation& relation,
                          const RuleContext& context) {
  const DocumentRef document = context.document(doc_id);
  if (!document) return false;
  const std::vector<std::string>* ids = context.document_claims(doc_id);
  // A document with a second claim still states something the relation does not replace, so it
  // does not qualify.
  if (ids == nullptr || ids->size() != 1 || ids->front() != relation.target_claim_id) return false;
  const StoredClaim* claim = context.claim(relation.target_claim_id);
  if (claim == nullptr) return false;
  // The stored content is already normalised, so the sentence goes through the same normalisation
  // before the two are compared.
  return document.facts->normalized_content == normalize(claim->claim.sentence);
}

// Whether the document has settled its disagreement with `other` itself: its "supersedes_id"
// names `other`, or its "supersedes_copies" (the copies of that memory it retired with it) does.
bool replaces(std::string_view doc_id, std::string_view other, const RuleContext& context) {
  const DocumentRef document = context.document(doc_id);
  if (!document) return false;
  const auto& filters = document.document->filters;
  const auto named = filters.find("supersedes_id");
  if (named != filters.end() && named->second == other) return true;
  const auto copies = filters.find("supersedes_copies");
  if (copies == filters.end()) return false;
  // Parsed without exceptions: malformed JSON gives a discarded value, which is not an array, so
  // the answer is false.
  const nlohmann::json ids = nlohmann::json::parse(copies->second, nullptr, false);
  return ids.is_array() && std::any_of(ids.begin(), ids.end(), [&](const nlohmann::json& id) {
           return id.is_string() && id.get_ref<const std::string&>() == other;
         });
}

}  // namespace

DocumentSemanticState document_state_for(std::string_view doc_id,
                                         std::span<const SemanticRelation* const> relations,
                                         const RuleContext& context,
                                         const SemanticRelationSettings& settings) {
  DocumentSemanticState state;
  state.status = SemanticStatus::Current;
  for (const SemanticRelation* relation : relations) {
    const SemanticRelation& r = *relation;
    if (r.kind == SemanticRelationKind::Supersedes &&
        r.confidence >= settings.suppress_confidence && r.target_doc_id == doc_id) {
      if (r.rule == "explicit" || says_only_the_target(doc_id, r, context)) {
        if (r.confidence >= state.relation_confidence.value_or(0.0f)) {
          state.status = SemanticStatus::Superseded;
          state.superseded_by = r.source_doc_id;
          state.relation_confidence = r.confidence;
          state.relation_evidence = r.evidence;
        }
      } else if (state.status != SemanticStatus::Superseded) {
        // One statement was replaced but the document says more, so it is marked as disputed and
        // not as replaced whole.
        state.status = SemanticStatus::Conflicted;
        state.relation_confidence = r.confidence;
        state.relation_evidence = r.evidence;
      }
    } else if (r.kind == SemanticRelationKind::ConflictsWith &&
               r.confidence >= settings.conflict_confidence &&
               (r.source_doc_id == doc_id || r.target_doc_id == doc_id) &&
               state.status != SemanticStatus::Superseded &&
               !replaces(doc_id, r.source_doc_id == doc_id ? r.target_doc_id : r.source_doc_id,
                         context)) {
      // Overwrites what an earlier conflict left: with conflicts at 0.8 and then 0.7, the state
      // reports 0.7 and its evidence.
      state.status = SemanticStatus::Conflicted;
      state.relation_confidence = r.confidence;
      state.relation_evidence = r.evidence;
    }
  }
  return state;
}

}  // namespace kelvarin::facts::semantic_relations
