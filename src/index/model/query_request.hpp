// What one query asks of a memory index, and what the multi-signal scorer is handed. Both are
// read-only views of the caller's objects, named at the call:
//
//   model::QueryOutput out = index.query({.query = "what did I do yesterday",
//                                         .top_k = 10,
//                                         .context = &context,
//                                         .reference_date = "2024-05-02"});
//
// Everything a request points at belongs to the caller and must outlive the call.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "index/model/types.hpp"
#include "query/classification.hpp"
#include "query/query_semantics/records.hpp"
#include "query/temporal_context.hpp"

namespace kelvarin::index::model {

class GlobalBm25Statistics;  // global_stats.hpp

// One query of an index (MemoryIndex::query, index/model/query.hpp) or of the segments of a
// segmented one (segments/query/).
struct QueryRequest {
  std::string_view query;
  // At most this many hits (of every segment, for a segment query).
  size_t top_k = 10;
  // The temporal context, which also carries the caller's allow-lists; none means the context
  // with every temporal input off and no restriction (temporal_context()).
  const query::TemporalQueryContext* context = nullptr;
  // The date a relative time expression is resolved against when the context has no window.
  std::optional<std::string_view> reference_date = std::nullopt;
  // The corpus statistics the BM25 channel scores with; none: the index's own (over segments:
  // summed over all of them for the call).
  const GlobalBm25Statistics* global_statistics = nullptr;
  // Terms added to the query's expansions (a segment's enrichment).
  std::span<const std::string> local_terms = {};

  // The context, or the empty one when none is given.
  const query::TemporalQueryContext& temporal_context() const {
    static const query::TemporalQueryContext kNone;
    return context != nullptr ? *context : kNone;
  }
};

// The inputs of the multi-signal scorer over BM25 hits the caller fetched
// (MemoryIndex::score_candidates, index/model/scorer.hpp). MemoryIndex::query works them out from
// a QueryRequest.
struct ScorerRequest {
  std::string_view query;
  // The candidate pool (candidate_pool_size).
  size_t pool = 0;
  // The BM25 hits; none when the channel failed or was not asked.
  const LexicalScores* lexical_hits = nullptr;
  std::optional<query::query_semantics::QueryRoutingIntent> routing_intent = std::nullopt;
  query::query_semantics::QueryEvidenceRequirements evidence_requirements = {};
  // The query is about time (the analysis has a temporal record).
  bool temporal = false;
  // The documents that may become candidates: a bitmap of numbers wins over a set of ids; none
  // of either allows all.
  const query::DocIdSet* allowed_doc_ids = nullptr;
  const query::DocBitmap* allowed_bitmap = nullptr;
  // Whether the recency pass runs.
  bool recency_enabled = false;
  // Terms added to the query's expansions.
  std::span<const std::string> local_terms = {};
  // The classification of `query` (query::classification::classify); none classifies it here.
  const query::classification::QueryClassification* classification = nullptr;
};

}  // namespace kelvarin::index::model
