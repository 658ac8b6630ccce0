// The semantic annotation of a prepared query's hits: each hit gets its document's state from the
// store of semantic relations, after the index has ranked it.
//
//   hits = semantic_results::annotate_semantic_results(prepared, std::move(hits), relations,
//                                                      top_k);
#pragma once

#include <cstddef>
#include <vector>

#include "index/model/search_results.hpp"

namespace kelvarin::facts::semantic_relations {
class SemanticRelationStore;
}  // namespace kelvarin::facts::semantic_relations
namespace kelvarin::query::query_plan {
class PreparedQuery;
}  // namespace kelvarin::query::query_plan

namespace kelvarin::index::semantic_results {

// The first `limit` hits in their order, each with its document's semantic state from the store
// (status, superseding id, confidence, evidence; all empty for a document the store has no state
// for). A question about history sees a superseded hit reported as historical.
std::vector<model::SearchResult> annotate_semantic_results(
    const query::query_plan::PreparedQuery& prepared, std::vector<model::SearchResult> hits,
    const facts::semantic_relations::SemanticRelationStore& store, size_t limit);

}  // namespace kelvarin::index::semantic_results
