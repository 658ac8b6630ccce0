// The routing seed: extra credit in the semantic score for documents that look like evidence for
// a counting, summing or sequencing question. The scorer calls it once per query with a routing
// intent, after its posting scoring.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "index/model/candidate_state.hpp"
#include "index/model/memory_index.hpp"
#include "query/query_semantics/records.hpp"
#include "text/lang.hpp"

namespace kelvarin::index::helpers {

// For each listed document number, in order, that has a doc id, a record and rerank tokens, scores
// from the routing content terms of the query tokens (per `lang`) found among its rerank tokens
// ("matched"), its entity keys in `query_entity_keys` ("key hits"), its number flag, whether a
// routing unit word of the query is among its rerank tokens, whether a section chunk's or else its
// own timestamp is a date ("dated") and whether it has temporal terms:
//   Count     0.24 matched + 0.35 key hits, + 0.05 dated; seeded when it has temporal terms
//             (+ 0.04) or the score is above 0
//   Sum       0.2 matched + 0.12 key hits, + 0.3 number, + 0.18 unit, + 0.04 dated; seeded only
//             with a number or a unit (and not when undated with a score of 0 or less)
//   Sequence  0.2 matched + 0.12 key hits, + 0.28 dated, + 0.14 temporal, + 0.08 number; seeded
//             when dated or temporal and the score is above 0
// A seeded document's score, capped at 0.85, is added to its candidate's total and semantic sum;
// the candidate is created when missing. No document filter applies. Nothing happens without
// listed documents or when the index holds none.
void seed_routing_candidates(const model::MemoryIndex& index, model::CandidateMap& candidates,
                             std::span<const uint32_t> doc_numbers,
                             std::span<const std::string> query_tokens,
                             const model::TextSet& query_entity_keys,
                             query::query_semantics::QueryRoutingIntent intent,
                             text::lang::Lang lang);

}  // namespace kelvarin::index::helpers
