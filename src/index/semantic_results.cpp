/*
 * Cuts ranked hits to the limit and fills each one's semantic fields from the relation store,
 * keeping their order. Whether the query is historical is decided once, from its original text.
 */
#include "index/semantic_results.hpp"

#include <utility>

#include "facts/semantic_relations/store.hpp"
#include "facts/semantic_relations/text.hpp"
#include "query/query_plan.hpp"

namespace kelvarin::index::semantic_results {

std::vector<model::SearchResult> annotate_semantic_results(
    const query::query_plan::PreparedQuery& prepared, std::vector<model::SearchResult> hits,
    const facts::semantic_relations::SemanticRelationStore& store, size_t limit) {
  using facts::semantic_relations::SemanticStatus;
  const bool historical =
      facts::semantic_relations::is_historical_query(prepared.analysis().original_query);
  // Cutting first spares store look-ups for hits that would be dropped; a shorter list is left as
  // it is.
  if (hits.size() > limit) hits.resize(limit);
  for (model::SearchResult& hit : hits) {
    facts::semantic_relations::DocumentSemanticState state = store.document_state(hit.doc_id);
    // Only the status in this local state changes; `superseded_by` and the evidence are still
    // passed on to the hit.
    if (historical && state.status == SemanticStatus::Superseded) {
      state.status = SemanticStatus::Historical;
    }
    hit.semantic_status = state.status;
    hit.superseded_by = std::move(state.superseded_by);
    hit.relation_confidence = state.relation_confidence;
    hit.relation_evidence = std::move(state.relation_evidence);
  }
  return hits;
}

}  // namespace kelvarin::index::semantic_results
