// The multi-signal scorer of one memory index: MemoryIndex::score_candidates, over the inputs of a
// ScorerRequest (index/model/query_request.hpp).
//
// One call turns a query text into ranked hits. It collects candidate documents, keyed by dense
// document number, from the participation evidence postings, the BM25 hits the caller fetched,
// the index's own entity, term and claim postings and (for count, sum and sequence questions) the
// routing seed; each contribution adds the same amount to a candidate's total and to one of its
// eleven signal sums. Then the signal passes (index/model/signal_passes.hpp) add topic, type,
// claim overlap, recency, links, shared entities and sequence overlap, and the grouping
// (index/model/grouping.hpp) orders the best candidates by conversation session and assembles
// the hits. The index is only read; everything else lives in locals of the call, so any number
// of queries may run on one index at once.
//
// Collection weights (w: a posting's weight or score; q: a query term; e: an expanded term):
//   participation evidence  0.7 w to `claim`, only for PersonalParticipation questions
//   BM25 hit                its score, unchanged, to `lexical`
//   whole query as entity   1.5 w, x1.25 when some query string is a known entity
//   q as entity             1.2 w, x1.4 when q is a known entity; exact entry, else (q of 4 bytes
//                           or more) the one entry LexiconTrie::prefix_ids gives, at a quarter
//   q as term               0.8 w, the same exact-then-prefix rule, and the exact entries of
//                           q's surface forms (the classification's: "shoes" for "shoe"),
//                           since page and heading words are posted as written; an entry reached
//                           both ways counts once, at full weight
//   q as claim key          0.7 w (only in an index with claim tokens)
//   e as entity, term, claim  0.45 w (x1.2 for a known entity), 0.35 w, 0.42 w; exact only
// A query term that is a stopword (text::tokenizer::is_stopword_for_lang, stemmed sets) takes no
// part in the entity, term and claim postings and is no known entity, nor is a whole query that is
// one; the BM25 channel keeps its own word handling.
// Only documents that pass the caller's filter (a bitmap, else a doc id set) become candidates;
// the routing seed applies no filter.
//
// With KELVARIN_QUERY_TIMINGS in the environment (any value, also empty) each call that gets past
// term preparation prints one "index_timing ..." line to standard error.
#pragma once

#include <cstdint>
#include <string>

#include "index/model/memory_index.hpp"
#include "index/model/scorer_query.hpp"
#include "index/model/search_results.hpp"

namespace kelvarin::index::model {

// The "index_timing ..." line of one scorer call (without the line feed): the scorer total, the
// fourteen phase timings (the sparse setup, which has no field of its own, third) with three
// decimals, and the candidate count.
std::string index_timing_line(const QueryTimings& timings, double sparse_setup_ms,
                              uint64_t candidates);

}  // namespace kelvarin::index::model
