// The term functions the segment catalog, its routing summaries, the connection profiles and the
// segment query enrichment share: query tokens and index-key words of a text, the ordered weight
// maps and their distribution operations, and the enrichment candidate map.
//
//   catalog::query_tokens("The runners ran")            // {"ran", "runner"}
//   catalog::ordered_tokens("Alice runs, Alice ran")    // {"alic", "run", "alic", "ran"}
//
// Maps and sets are ordered by the bytes of their keys, so every walk, sum and written file is the
// same for equal inputs. Nothing here keeps state between calls; everything is safe on any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::index::model {
class MemoryIndex;
}  // namespace kelvarin::index::model
namespace kelvarin::query::classification {
struct QueryClassification;
}  // namespace kelvarin::query::classification

namespace kelvarin::segments::catalog {

// Term to 32-bit weight.
using WeightMap = std::map<std::string, float, std::less<>>;
// A set of terms (query terms, profile values, segment ids).
using TermSet = std::set<std::string, std::less<>>;

// One enrichment candidate: its accumulated weight and the source labels that named it.
struct EnrichmentCandidate {
  float weight = 0.0f;
  TermSet labels;

  bool operator==(const EnrichmentCandidate&) const = default;
};
using EnrichmentCandidates = std::map<std::string, EnrichmentCandidate, std::less<>>;

// ---- tokens -------------------------------------------------------------------------------------

// The distinct stemmed tokens of the text that are not stopwords (stemmed sets).
TermSet query_tokens(std::string_view text);

// The query tokens of a classified query: its stemmed terms, which are query_tokens of its text.
TermSet query_tokens(const kelvarin::query::classification::QueryClassification& classification);

// The query tokens of a classified query, plus every whitespace-separated word of the expansion
// terms of its lexical terms (QueryClassification::lexical_terms), stopwords (stemmed sets)
// removed and each word kept as it is; only the query tokens when it has no lexical terms.
TermSet query_tokens_expanded(
    const kelvarin::query::classification::QueryClassification& classification);

// The stretches of the text between characters that are neither letters nor digits (ASCII or
// Unicode), each in its index key form, in text order with repetitions; key forms of one byte or
// less and stopwords (stemmed sets) are dropped.
std::vector<std::string> ordered_tokens(std::string_view text);

// ---- sets and weight maps -----------------------------------------------------------------------

// Single-precision machine epsilon: a sum or an idf at most this large counts as nothing.
inline constexpr float kMachineEpsilon = 1.1920929e-7f;

// The term's weight in the map; 0 when the map does not hold the term.
inline float weight_in(const WeightMap& map, std::string_view term) {
  auto it = map.find(term);
  return it == map.end() ? 0.0f : it->second;
}

// Copies of the set's members, ascending byte order.
std::vector<std::string> sorted_terms(const TermSet& terms);
// Views of the set's members, ascending byte order; they point into the set.
std::vector<std::string_view> sorted_query_terms(const TermSet& terms);

// The members common to both sets, ascending, at most the first 8.
std::vector<std::string> sorted_set_intersection(const TermSet& a, const TermSet& b);

// Keeps only the `limit` smallest members (byte order) when the set holds more.
void retain_hashset(TermSet& set, size_t limit);

// The weight order of the term lists: weight descending, a NaN weight below every number, then
// term ascending. A strict weak order.
bool weight_order_before(std::string_view a_term, float a_weight, std::string_view b_term,
                         float b_weight);

// Keeps only the first `limit` entries in weight order when the map holds more.
void retain_top_terms(WeightMap& weights, size_t limit);

// The keys of the first `limit` entries in weight order.
std::vector<std::string> top_weighted_keys(const WeightMap& weights, size_t limit);

// Adds factor × weight of every source entry to the target entry of the same term (absent
// entries start at 0).
void merge_distribution(WeightMap& target, const WeightMap& source, float factor);

// Divides every weight by the sum of all weights, summed in ascending term order; leaves the map
// unchanged when that sum is at most 1.1920929e-7 (or not a number) or the map is empty.
void normalize_distribution(WeightMap& weights);

// ---- enrichment candidates ----------------------------------------------------------------------

// Whether the term may become an enrichment term: 3 to 24 bytes, only the letters a to z, not a
// stopword (stemmed sets) and none of the corpus words "turn", "user", "answer", "custom",
// "content", "session", "sharegpt", "assistant", "longmemev", "ultrachat", "longmemeval".
bool is_segment_enrichment_candidate(std::string_view term);

// Adds the weight and the label to the term's entry when the term passes the candidate test; a
// label starting with "temporal_" also adds the label "temporal".
void add_candidate(EnrichmentCandidates& candidates, std::string_view term, std::string_view label,
                   float weight);

// For each entry of `weights`, each of its query tokens that passes the candidate test gets
// factor × weight and the label (without the extra "temporal" label of add_candidate).
void collect_profile_candidates(EnrichmentCandidates& candidates, const WeightMap& weights,
                                std::string_view label, float factor);

// Adds the words of the segment's temporal terms (not query terms, passing the candidate test)
// under the label "temporal" with weight 1.9 per temporal term holding them. True when a record
// of the index has a temporal term or a timestamp.
bool collect_segment_temporal_terms(EnrichmentCandidates& candidates,
                                    const index::model::MemoryIndex& index,
                                    const TermSet& query_terms);

}  // namespace kelvarin::segments::catalog
