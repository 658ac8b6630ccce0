#include "index/model/global_stats.hpp"

#include <utility>

namespace kelvarin::index::model {

namespace {

// Sums one statistic over the searchers; the first error ends the sum.
template <typename Ask>
Result<uint64_t> sum_over(const GlobalBm25Statistics::SearcherList& searchers, Ask&& ask) {
  uint64_t total = 0;
  for (const auto& searcher : searchers) {
    KELVARIN_ASSIGN_OR_RETURN(uint64_t n, ask(*searcher));
    total += n;
  }
  return total;
}

}  // namespace

GlobalBm25Statistics GlobalBm25Statistics::from_searchers(SearcherList searchers,
                                                          uint64_t generation) {
  return GlobalBm25Statistics(std::make_shared<const SearcherList>(std::move(searchers)),
                              generation);
}

Result<uint64_t> GlobalBm25Statistics::total_num_docs() const {
  GlobalBm25StatisticsCache& cache = *cache_;
  {
    std::lock_guard lock(cache.document_count_mu);
    if (cache.document_count) return *cache.document_count;
  }
  // Summed without the lock, so one slow segment does not hold up other threads.
  KELVARIN_ASSIGN_OR_RETURN(uint64_t total,
                            sum_over(*searchers_, [](const fulltext::StatisticsProvider& s) {
                              return s.total_num_docs();
                            }));
  std::lock_guard lock(cache.document_count_mu);
  cache.document_count = total;
  return total;
}

Result<uint64_t> GlobalBm25Statistics::total_num_tokens(fulltext::Field field) const {
  GlobalBm25StatisticsCache& cache = *cache_;
  {
    std::lock_guard lock(cache.token_counts_mu);
    auto it = cache.token_counts.find(field);
    if (it != cache.token_counts.end()) return it->second;
  }
  KELVARIN_ASSIGN_OR_RETURN(uint64_t total,
                            sum_over(*searchers_, [&](const fulltext::StatisticsProvider& s) {
                              return s.total_num_tokens(field);
                            }));
  std::lock_guard lock(cache.token_counts_mu);
  cache.token_counts.insert_or_assign(field, total);
  return total;
}

Result<uint64_t> GlobalBm25Statistics::doc_freq(const fulltext::Term& term) const {
  GlobalBm25StatisticsCache& cache = *cache_;
  {
    std::lock_guard lock(cache.doc_frequencies_mu);
    auto it = cache.doc_frequencies.find(term);
    if (it != cache.doc_frequencies.end()) return it->second;
  }
  KELVARIN_ASSIGN_OR_RETURN(uint64_t total,
                            sum_over(*searchers_, [&](const fulltext::StatisticsProvider& s) {
                              return s.doc_freq(term);
                            }));
  std::lock_guard lock(cache.doc_frequencies_mu);
  cache.doc_frequencies.insert_or_assign(term, total);
  return total;
}

}  // namespace kelvarin::index::model
