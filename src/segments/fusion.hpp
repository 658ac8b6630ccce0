// Reciprocal rank fusion: merges ranked hit lists whose raw scores do not compare (the routed
// segmented query and a corpus-wide pass) by the positions of each document alone.
//
//   std::array<std::span<const SearchResult>, 2> lists = {routed, corpus_wide};
//   auto fused = fusion::reciprocal_rank_fusion(lists, 10);
//
// A pure function; safe on any thread.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kelvarin::index::model {
struct SearchResult;
}  // namespace kelvarin::index::model

namespace kelvarin::segments::fusion {

// Each entry at position p (from 0) of a list adds 1 / (p + 61) to its document's weight, in
// 64-bit floats, every repeat included. A document keeps the result met first (so the first list
// decides what a shared document looks like). Ordered by weight descending, then doc_id
// ascending; at most `limit` results.
std::vector<index::model::SearchResult> reciprocal_rank_fusion(
    std::span<const std::span<const index::model::SearchResult>> lists, size_t limit);

}  // namespace kelvarin::segments::fusion
