// The semantic annotation of a prepared query's hits. It lives apart from query_plan.cpp because
// the hit record belongs to the index layer, above the query plan's own.
#include <utility>

#include "facts/semantic_relations/store.hpp"
#include "facts/semantic_relations/text.hpp"
#include "index/model/search_results.hpp"
#include "query/query_plan.hpp"

namespace kelvarin::query::query_plan {

std::vector<index::model::SearchResult> PreparedQuery::annotate_semantic_results(
    std::vector<index::model::SearchResult> hits,
    const facts::semantic_relations::SemanticRelationStore& store, size_t limit) const {
  using facts::semantic_relations::SemanticStatus;
  const bool historical = facts::semantic_relations::is_historical_query(analysis_.original_query);
  if (hits.size() > limit) hits.resize(limit);
  for (index::model::SearchResult& hit : hits) {
    facts::semantic_relations::DocumentSemanticState state = store.document_state(hit.doc_id);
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

}  // namespace kelvarin::query::query_plan
