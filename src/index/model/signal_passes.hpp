// The candidate signal passes of the scorer (index/model/scorer.hpp), run in this order after
// candidate collection. Each adds to a candidate's total and to one signal sum; none creates a
// candidate.
//
//   metadata      topic 0.35 and type 0.25 per token in the query; the best claim overlap
//                 0.45 (r/k) c (+0.15 c with two shared tokens), only in an index with claim
//                 tokens; recency min(0.25 x 2^(-days/30), 0.25) when the recency flag is set
//   ranking       every candidate, the best 100 sorted by ranks_before
//   graph link    the first 5 raise the candidates they link to by 0.22 s/(1+s), at most 0.6 in all
//   entity graph  the first 100 gain 0.08 per entity name shared with the first 5, at most 0.6
//   sequence      the first 30 gain 0.08 token overlap (+0.08 bigram, +0.05 LCS per the index's
//                 switches) with the query terms
// The two graph passes run without a routing intent or for Sequence; the sequence rerank without
// a routing intent or for a temporal query, when the query has terms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/date.hpp"
#include "index/model/candidate_state.hpp"
#include "index/model/doc_dates.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/scorer_query.hpp"

namespace kelvarin::index::model {

// One entry of the ranked candidate list: a document number and its total when the list was made.
struct RankedCandidate {
  uint32_t doc = 0;
  float total = 0.0f;

  bool operator==(const RankedCandidate&) const = default;
};

// The date of document number `doc` (index/model/doc_dates.hpp): from the index's table, or for
// a document beyond it from its record (none without one).
std::optional<common::date::Date> document_date(const MemoryIndex& index, uint32_t doc,
                                                const records::DocRecord* record);

// The metadata pass over every candidate whose number and record the index knows. Claim overlap
// counts the tokens in `claim_terms` (the query terms that are no stopwords, so that "the" adds
// nothing to the claim signal), or in `query_terms` when it is null.
void metadata_pass(const MemoryIndex& index, CandidateMap& candidates, const TextSet& query_terms,
                   bool recency_enabled, common::date::Date today,
                   const TextSet* claim_terms = nullptr);

// Every candidate, the best min(100, count) first in candidate order, the rest after them in no
// particular order.
std::vector<RankedCandidate> rank_candidates(const MemoryIndex& index,
                                             const CandidateMap& candidates);

// Whether the graph-link and entity-graph passes run for the routing intent.
bool graph_passes_run(std::optional<query::query_semantics::QueryRoutingIntent> intent);
// Whether the sequence rerank runs.
bool sequence_rerank_runs(std::optional<query::query_semantics::QueryRoutingIntent> intent,
                          bool temporal, std::span<const std::string> query_terms);

void graph_link_pass(const MemoryIndex& index, CandidateMap& candidates,
                     std::span<const RankedCandidate> ranked);
void entity_graph_pass(const MemoryIndex& index, CandidateMap& candidates,
                       std::span<const RankedCandidate> ranked);
void sequence_rerank_pass(const MemoryIndex& index, CandidateMap& candidates,
                          std::span<const RankedCandidate> ranked,
                          std::span<const std::string> query_terms);

// The milliseconds of the passes; the two graph timings stay 0 when their passes do not run.
struct SignalPassTimings {
  double candidate_accumulation_ms = 0.0;  // the metadata pass, on a clock of its own
  double metadata_ms = 0.0;
  double candidate_rank_ms = 0.0;
  double graph_ms = 0.0;
  double entity_graph_ms = 0.0;
  double sequence_rerank_ms = 0.0;
};

// All passes in order, with today's date from the process clock.
SignalPassTimings run_signal_passes(const MemoryIndex& index, CandidateMap& candidates,
                                    const ScorerQuery& query);

}  // namespace kelvarin::index::model
