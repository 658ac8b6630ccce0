// What the scorer's stages share: the working sets of one scorer call, the candidate order of
// every ranking sort, and the clock of the phase timings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/model/types.hpp"
#include "query/classification.hpp"
#include "query/query_semantics/records.hpp"
#include "text/lang.hpp"

namespace kelvarin::index::model {

// The candidate order of every ranking sort: the higher total first; a NaN total after every
// number; equal totals, and two NaN totals, by doc id ascending (byte order). Without NaN this is
// "total descending, then doc id"; NaN is placed so that the order stays a strict weak order (a
// damaged core can carry NaN weights, and std::sort needs one).
inline bool ranks_before(float total_a, std::string_view id_a, float total_b,
                         std::string_view id_b) {
  const bool nan_a = total_a != total_a;
  const bool nan_b = total_b != total_b;
  if (nan_a != nan_b) return nan_b;
  if (!nan_a && total_a != total_b) return total_a > total_b;
  return id_a < id_b;
}

// What the passes and the grouping read of one scorer call.
struct ScorerQuery {
  // The classification of the searched text: the count question, the language.
  query::classification::QueryClassification classification;
  std::vector<std::string> query_terms;  // prepared, in order
  TextSet query_term_set;
  TextSet claim_term_set;  // the query terms that are no stopwords: what claim overlap counts
  TextSet known_entities;  // the normalized query and the query terms the entity lexicon holds
  std::optional<query::query_semantics::QueryRoutingIntent> routing_intent;
  query::query_semantics::QueryEvidenceRequirements evidence_requirements;
  bool temporal = false;
  bool recency_enabled = false;
  text::lang::Lang lang = text::lang::Lang::En;  // the classification's
  size_t pool = 0;
};

// Milliseconds of one timed step, from a monotonic clock.
class Stopwatch {
 public:
  Stopwatch();
  double elapsed_ms() const;

 private:
  int64_t start_ns_;
};

}  // namespace kelvarin::index::model
