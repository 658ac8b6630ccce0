// BM25 corpus statistics summed over several segments, so that every segment's lexical channel
// scores as if the segments were one index. Each number is summed over the segments on first
// demand and then remembered; clones share the searchers and the remembered numbers.
//
//   auto stats = model::GlobalBm25Statistics::from_lexical_indexes(segment_lexicals);
//   model::lexical_bm25_with_doc_filter(segment_lexicals[0], text, 100, &stats, nullptr);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "fulltext/query.hpp"
#include "fulltext/schema.hpp"
#include "fulltext/searcher.hpp"

namespace kelvarin::index::model {

struct LexicalIndex;
class MemoryIndex;

// The remembered numbers; each table has its own lock, held only to look up and to store.
struct GlobalBm25StatisticsCache {
  std::mutex document_count_mu;
  std::optional<uint64_t> document_count;  // guarded by document_count_mu

  std::mutex token_counts_mu;
  std::unordered_map<fulltext::Field, uint64_t> token_counts;  // guarded by token_counts_mu

  std::mutex doc_frequencies_mu;
  std::map<fulltext::Term, uint64_t> doc_frequencies;  // guarded by doc_frequencies_mu
};

class GlobalBm25Statistics final : public fulltext::StatisticsProvider {
 public:
  using SearcherList = std::vector<std::shared_ptr<const fulltext::StatisticsProvider>>;

  // One fresh searcher per lexical index, in the order given; a null entry (an index without a
  // lexical part) contributes nothing. The cache starts empty. (Defined in index/model/lexical.cpp.)
  static GlobalBm25Statistics from_lexical_indexes(std::span<const LexicalIndex* const> indexes,
                                                   uint64_t generation = 0);
  // Over the full-text indexes of memory indexes; an index without one contributes nothing.
  // (Defined in index/model/memory_index.cpp.)
  static GlobalBm25Statistics from_indexes(std::span<const MemoryIndex* const> indexes);
  static GlobalBm25Statistics from_indexes_with_generation(
      std::span<const MemoryIndex* const> indexes, uint64_t generation);
  // Over the given per-segment statistics (each asked through its own provider operations).
  static GlobalBm25Statistics from_searchers(SearcherList searchers, uint64_t generation = 0);

  // The snapshot generation these statistics were built for; 0 when built without one.
  uint64_t generation() const { return generation_; }
  size_t num_searchers() const { return searchers_->size(); }

  // Sums over the searchers, remembered after the first success; a searcher's error is returned
  // at once and nothing is remembered. Without searchers every number is 0.
  Result<uint64_t> total_num_docs() const override;
  Result<uint64_t> total_num_tokens(fulltext::Field field) const override;
  Result<uint64_t> doc_freq(const fulltext::Term& term) const override;

 private:
  // Every number is remembered once summed, so the answers never change.
  GlobalBm25Statistics(std::shared_ptr<const SearcherList> searchers, uint64_t generation)
      : fulltext::StatisticsProvider(Numbers::kFixed),
        searchers_(std::move(searchers)),
        cache_(std::make_shared<GlobalBm25StatisticsCache>()),
        generation_(generation) {}

  std::shared_ptr<const SearcherList> searchers_;
  std::shared_ptr<GlobalBm25StatisticsCache> cache_;
  uint64_t generation_ = 0;
};

}  // namespace kelvarin::index::model
