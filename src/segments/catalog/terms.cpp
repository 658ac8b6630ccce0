/*
 * Turns text into word keys and does the set and weight arithmetic behind segment summaries,
 * profiles and query enrichment. Text becomes either a set of tokens, which drops order and
 * repeats, or a sequence that keeps both for passes where position matters. Weight maps are
 * merged, scaled to sum 1 and cut to their heaviest entries; a cut removes mass, so a caller
 * needing sum 1 normalises again afterwards. Enrichment candidates from weight maps and from
 * records' temporal terms gather in one map, and both routes apply the same word filter. The only
 * state kept between calls is a per-thread memo of word keys.
 */
#include "segments/catalog/terms.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "common/unicode.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/memory_index.hpp"
#include "query/classification.hpp"
#include "text/query_expansion.hpp"
#include "text/tokenizer.hpp"

namespace kelvarin::segments::catalog {

namespace {

constexpr size_t kIntersectionLimit = 8;
constexpr float kTemporalTermWeight = 1.9f;

// Corpus and chat-format words that say nothing about a segment.
constexpr std::array<std::string_view, 11> kCandidateExclusions = {
    "turn",     "user",      "answer",    "custom",    "content",    "session",
    "sharegpt", "assistant", "longmemev", "ultrachat", "longmemeval"};

bool is_word_character(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  }
  return common::unicode::is_alphanumeric(cp);
}

// Words a thread keeps the keys of before it starts over.
constexpr size_t kWordKeyMemo = size_t{1} << 14;

// The key of one stretch of word characters, or nothing for one character or a stopword. Texts
// repeat their words, so each thread remembers the keys of the words it met.
void push_ordered_token(std::vector<std::string>& out, std::string_view stretch) {
  // Being per thread, the memo needs no lock. It is emptied whole when full, which costs
  // recomputation but never changes a result.
  thread_local index::model::TextMap<std::string> keys;
  auto known = keys.find(stretch);
  if (known == keys.end()) {
    if (keys.size() >= kWordKeyMemo) keys.clear();
    std::string key = text::query_expansion::normalize_for_index(stretch);
    // An empty key marks a rejected word, so rejections are remembered too. The size is counted in
    // bytes of the normalised key.
    if (key.size() <= 1 || text::tokenizer::is_stopword(key, true)) key.clear();
    known = keys.emplace(std::string(stretch), std::move(key)).first;
  }
  if (!known->second.empty()) out.push_back(known->second);
}

}  // namespace

TermSet query_tokens(std::string_view text) {
  TermSet out;
  for (std::string& token : text::tokenizer::tokenize(text, true)) {
    if (!text::tokenizer::is_stopword(token, true)) out.insert(std::move(token));
  }
  return out;
}

// The classification's terms are taken as already stemmed; no stopword check happens here.
TermSet query_tokens(const kelvarin::query::classification::QueryClassification& classification) {
  return TermSet(classification.stemmed_terms.begin(), classification.stemmed_terms.end());
}

TermSet query_tokens_expanded(
    const kelvarin::query::classification::QueryClassification& classification) {
  TermSet out = query_tokens(classification);
  if (!classification.lexical_terms) return out;
  for (const std::string& expansion : classification.lexical_terms->expanded_terms) {
    // An expansion may hold several words, and each enters the set separately, without being
    // stemmed here.
    for (std::string_view word : common::unicode::split_white_space(expansion)) {
      if (!text::tokenizer::is_stopword(word, true)) out.emplace(word);
    }
  }
  return out;
}

// Cuts the text into maximal runs of word characters and pushes the key of each run in reading
// order. "Q3-plan" gives the runs "Q3" and "plan". ASCII bytes are classified without decoding; an
// invalid sequence counts as a separator and ends the run.
std::vector<std::string> ordered_tokens(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  bool in_stretch = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    bool word = false;
    size_t length = 1;
    if (byte < 0x80) {
      word = is_word_character(byte);
    } else {
      const common::unicode::Decoded decoded = common::unicode::decode_next(text, pos);
      word = decoded.valid && is_word_character(decoded.code_point);
      length = decoded.length;
    }
    if (word && !in_stretch) {
      start = pos;
      in_stretch = true;
    } else if (!word && in_stretch) {
      push_ordered_token(out, text.substr(start, pos - start));
      in_stretch = false;
    }
    pos += length;
  }
  // A run that reaches the end of the text has no separator after it to close it.
  if (in_stretch) push_ordered_token(out, text.substr(start));
  return out;
}

std::vector<std::string> sorted_terms(const TermSet& terms) {
  return {terms.begin(), terms.end()};
}

// The views point into the set's strings, so the set must outlive the result and keep its
// elements.
std::vector<std::string_view> sorted_query_terms(const TermSet& terms) {
  return {terms.begin(), terms.end()};
}

// Walks both sets in step, which relies on their ascending order. Stopping at the limit therefore
// keeps the alphabetically first shared values, not the most important ones.
std::vector<std::string> sorted_set_intersection(const TermSet& a, const TermSet& b) {
  std::vector<std::string> out;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end() && out.size() < kIntersectionLimit) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      out.push_back(*i);
      ++i;
      ++j;
    }
  }
  return out;
}

// Keeps the first entries in the set's own order; no weight is involved.
void retain_hashset(TermSet& set, size_t limit) {
  if (set.size() <= limit) return;
  set.erase(std::next(set.begin(), static_cast<std::ptrdiff_t>(limit)), set.end());
}

// Heavier first, ties by term, NaN last: d 0.9, a 0.5, b 0.5, c NaN. NaN needs its own branch
// because comparing it directly would break the strict ordering that sorting requires.
bool weight_order_before(std::string_view a_term, float a_weight, std::string_view b_term,
                         float b_weight) {
  const bool a_nan = std::isnan(a_weight);
  const bool b_nan = std::isnan(b_weight);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a_weight != b_weight) return a_weight > b_weight;
  return a_term < b_term;
}

namespace {

// The entries of the map in weight order, at most `limit` of them.
std::vector<WeightMap::const_iterator> top_entries(const WeightMap& weights, size_t limit) {
  // Iterators spare copying the strings, but they hold only while the map is unchanged.
  std::vector<WeightMap::const_iterator> entries;
  entries.reserve(weights.size());
  for (auto it = weights.begin(); it != weights.end(); ++it)
    entries.push_back(it);
  const size_t keep = std::min(limit, entries.size());
  std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(keep),
                    entries.end(), [](WeightMap::const_iterator a, WeightMap::const_iterator b) {
                      return weight_order_before(a->first, a->second, b->first, b->second);
                    });
  entries.resize(keep);
  return entries;
}

}  // namespace

void retain_top_terms(WeightMap& weights, size_t limit) {
  if (weights.size() <= limit) return;
  // The kept entries are copied out before the assignment below destroys the map the iterators
  // point into.
  WeightMap kept;
  for (WeightMap::const_iterator it : top_entries(weights, limit))
    kept.insert(kept.end(), *it);
  weights = std::move(kept);
}

std::vector<std::string> top_weighted_keys(const WeightMap& weights, size_t limit) {
  std::vector<std::string> out;
  for (WeightMap::const_iterator it : top_entries(weights, limit))
    out.push_back(it->first);
  return out;
}

// Adds each source weight times the factor, creating absent terms at 0. With factor 0.35, a source
// weight of 0.6 lifts 0.1 to 0.31. The last position serves as the hint for the next key; it
// affects speed, not the result.
void merge_distribution(WeightMap& target, const WeightMap& source, float factor) {
  auto hint = target.begin();
  for (const auto& [term, weight] : source) {
    hint = target.try_emplace(hint, term, 0.0f);
    hint->second += factor * weight;
  }
}

void normalize_distribution(WeightMap& weights) {
  if (weights.empty()) return;
  float sum = -0.0f;
  for (const auto& [term, weight] : weights)
    sum += weight;
  // Written as a negation so that a NaN sum also returns here. Such maps, and those with a tiny or
  // negative sum, keep their weights undivided; otherwise 3 and 1 become 0.75 and 0.25.
  if (!(sum > kMachineEpsilon)) return;
  for (auto& [term, weight] : weights)
    weight /= sum;
}

// Accepts 3 to 24 lowercase ASCII letters, so digits, capitals, hyphens and accented letters all
// disqualify a word.
bool is_segment_enrichment_candidate(std::string_view term) {
  if (term.size() < 3 || term.size() > 24) return false;
  for (char c : term) {
    if (c < 'a' || c > 'z') return false;
  }
  if (text::tokenizer::is_stopword(term, true)) return false;
  return std::find(kCandidateExclusions.begin(), kCandidateExclusions.end(), term) ==
         kCandidateExclusions.end();
}

void add_candidate(EnrichmentCandidates& candidates, std::string_view term, std::string_view label,
                   float weight) {
  if (!is_segment_enrichment_candidate(term)) return;
  auto it = candidates.find(term);
  if (it == candidates.end())
    it = candidates.emplace(std::string(term), EnrichmentCandidate{}).first;
  // Weights accumulate over repeated calls for the same term, while labels record where they came
  // from.
  it->second.weight += weight;
  it->second.labels.emplace(label);
  // A specific label also brings the general one: "temporal_week" adds "temporal" as well.
  if (label.size() >= 9 && label.starts_with("temporal_")) it->second.labels.emplace("temporal");
}

void collect_profile_candidates(EnrichmentCandidates& candidates, const WeightMap& weights,
                                std::string_view label, float factor) {
  for (const auto& [key, weight] : weights) {
    // A key that splits into several tokens gives each of them the full weight, not a share:
    // factor 2 and weight 0.25 add 0.5 to each.
    for (const std::string& token : query_tokens(key)) {
      if (!is_segment_enrichment_candidate(token)) continue;
      EnrichmentCandidate& entry = candidates[token];
      entry.weight += factor * weight;
      entry.labels.emplace(label);
    }
  }
}

// The result tells whether a record has a timestamp or temporal terms, not whether a candidate was
// added: a timestamp alone gives true. Words already in the query are skipped. The weight is added
// per temporal term, so an accepted token found in two of them gains 3.8.
bool collect_segment_temporal_terms(EnrichmentCandidates& candidates,
                                    const index::model::MemoryIndex& index,
                                    const TermSet& query_terms) {
  bool evidence = false;
  for (const auto& [doc_id, record] : index.docs().entries()) {
    if (!record.temporal_terms.empty() || record.timestamp) evidence = true;
    for (const std::string& temporal_term : record.temporal_terms) {
      for (const std::string& token : query_tokens(temporal_term)) {
        if (query_terms.contains(token)) continue;
        add_candidate(candidates, token, "temporal", kTemporalTermWeight);
      }
    }
  }
  return evidence;
}

}  // namespace kelvarin::segments::catalog
