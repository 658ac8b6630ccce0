/*
 * Merges ranked lists by position: one pass adds up a weight per document, a sort orders the
 * documents, and only the kept results are copied out. Until that copy, the working entries point
 * into the caller's lists.
 */
#include "segments/fusion.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "index/model/search_results.hpp"

namespace kelvarin::segments::fusion {

namespace {

// Flattens the lead of the top positions: the first place gives 1/61, the second 1/62.
constexpr double kRankOffset = 60.0;

struct Fused {
  const index::model::SearchResult* result;  // the first met for the document
  double weight = 0.0;
};

}  // namespace

std::vector<index::model::SearchResult> reciprocal_rank_fusion(
    std::span<const std::span<const index::model::SearchResult>> lists, size_t limit) {
  std::vector<Fused> fused;
  // The keys are views of the doc_ids in the input, so nothing is copied per lookup.
  std::unordered_map<std::string_view, size_t> slot_of;
  for (const std::span<const index::model::SearchResult>& list : lists) {
    for (size_t position = 0; position < list.size(); ++position) {
      const index::model::SearchResult& result = list[position];
      // fused.size() is the slot a new document is about to take; a known one keeps its slot and
      // its first result.
      auto [it, inserted] = slot_of.try_emplace(result.doc_id, fused.size());
      if (inserted) fused.push_back(Fused{&result, 0.0});
      // A document at positions 0 and 2 of two lists gets 1/61 + 1/63, about 0.0323, and passes
      // one that is first in a single list with 0.0164.
      fused[it->second].weight += 1.0 / (static_cast<double>(position) + kRankOffset + 1.0);
    }
  }
  // Weights are sums of positive finite terms, so they always compare.
  std::stable_sort(fused.begin(), fused.end(), [](const Fused& a, const Fused& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    return a.result->doc_id < b.result->doc_id;
  });
  const size_t keep = std::min(limit, fused.size());
  std::vector<index::model::SearchResult> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i)
    out.push_back(*fused[i].result);
  return out;
}

}  // namespace kelvarin::segments::fusion
