// Pieces of the memory index build that the load from a binary core and the semantic aggregate
// share: the chunk a record without chunks stands for, claim weights, the participation key, and
// the per-document scoring tokens.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/model/doc_table.hpp"
#include "index/model/persisted_core.hpp"
#include "records/document.hpp"

namespace kelvarin::index::memory_build {

// The claim posting key of participation evidence.
inline constexpr std::string_view kParticipationKey = "__evidence:participated_in";

// Whether a claim's predicate is participation evidence: exactly "participated_in" or
// "tovrin:participated_in" (byte comparison).
bool is_participation_predicate(std::string_view predicate);

// A claim's posting weight: its confidence, but at least 0.1; NaN counts as 0.1.
float claim_weight(float confidence);

// Score order of posting lists: a stable sort, highest score first, with no second key.
template <typename P>
void sort_by_score(std::vector<P>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const P& a, const P& b) { return a.score > b.score; });
}

// The number of lines of a text: lines end at a line feed (a carriage return before it belongs
// to the line end), a final line feed starts no further line, and the empty text has none.
uint64_t count_lines(std::string_view text);

// The one chunk that stands for a record without chunks: heading = the first heading or
// "(document)", the whole content, lines 1 to the line count (at least 1), its stable chunk id,
// the record's timestamp, and the key forms of the record's entity texts and terms (empty forms
// dropped).
records::SectionChunk synthetic_chunk(const records::DocRecord& record);

// Per document number: tokens of its topic, tokens of its document type, and one token list per
// claim (only when claim tokens are indexed).
struct DocScoringTokens {
  std::vector<std::vector<std::string>> topic_tokens;
  std::vector<std::vector<std::string>> type_tokens;
  std::vector<std::vector<std::vector<std::string>>> claim_tokens;
};

// Fills the scoring tokens of every record whose id has a number below `doc_count`; the other
// elements stay empty.
DocScoringTokens build_doc_scoring_tokens(const model::DocTable& docs,
                                          const model::TextMap<uint32_t>& doc_numbers,
                                          size_t doc_count, bool index_claim_tokens);

}  // namespace kelvarin::index::memory_build
