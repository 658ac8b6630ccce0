// The single-index query entry: MemoryIndex::query (and its short form, the same with every
// temporal input off, which keeps only the hits).
//
//   query::TemporalQueryContext context;               // window_days 7, nothing else
//   model::QueryOutput out = index.query({.query = "what did I do yesterday",
//                                         .top_k = 10,
//                                         .context = &context,
//                                         .reference_date = "2024-05-02"});
//
// One call sizes the candidate pool, reads the query's date range (or, without one, resolves its
// relative time expression to a target date), turns a hard range into the set of documents dated
// inside it, runs the BM25 channel, hands everything to the scorer (index/model/scorer.hpp),
// rescores the hits by date when the query is about time and cuts them to top_k. A failing BM25
// channel prints "warning: lexical BM25 query component failed: {message}" and the query goes on
// with the other signals. Runs on the caller's thread against an immutable index.
//
// The date post-pass (when the query has a time hint, a target date or a parsed range; "today"
// is the UTC date of common/clock), per hit, adding every bonus to both `score` and
// `recency_score`:
//   - no record: dropped; no document date: dropped under a hard range, else kept unchanged;
//   - range: dated inside it (or any date without one) +0.15; outside it dropped under a hard
//     range, else no bonus;
//   - target: within the window (max(window_days, 1)) 0.45 x (1 - days / window); beyond it
//     dropped under a hard range;
//   - time hint, only with a temporal expression and neither target nor range: Past +0.03 up to
//     today, Present 0.25 x (1 - days/30), Ongoing 0.3 x (1 - days/14), Mixed 0.15 x (1 - days/30),
//     days counted from today either way.
// The post-pass output is sorted by score descending (NaN last), then doc id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/date.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/search_results.hpp"
#include "query/temporal_context.hpp"

namespace kelvarin::index::model {

// The candidate pool of a query: max(top_k x 5, 20), with a routing intent max(top_k x 10, 25);
// the products saturate.
size_t candidate_pool_size(size_t top_k, bool routing_intent);

// The BM25 channel's hit limit for a pool: max(pool x 5, 20), saturating.
size_t lexical_hit_limit(size_t pool);

// What the date post-pass works from.
struct DatePostPass {
  std::optional<common::date::Date> start;  // the range, start <= end when both are given
  std::optional<common::date::Date> end;
  std::optional<common::date::Date> target;  // a resolved time expression
  bool strict = false;                       // a hard range: drop what lies outside
  uint64_t window_days = 7;
  std::optional<query::TemporalQueryHint> time_hint;  // applied only when `hint_applies`
  bool hint_applies = false;
  common::date::Date today;
};

// The date post-pass over the scorer's hits: drops, bonuses, then the sort.
std::vector<SearchResult> apply_date_post_pass(const MemoryIndex& index,
                                               std::vector<SearchResult> hits,
                                               const DatePostPass& pass);

}  // namespace kelvarin::index::model
