// Searching a fixed set of segments: top-k BM25 collection with a heap, counting, stored-value
// read-back, and the corpus statistics BM25 needs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "fulltext/document.hpp"
#include "fulltext/query.hpp"
#include "fulltext/schema.hpp"

namespace kelvarin::fulltext {

class SegmentReader;

// The corpus numbers of BM25. A caller may supply numbers of a larger corpus (for example the
// sum over several indexes) so that scores of separate indexes are comparable.
class StatisticsProvider {
 public:
  virtual ~StatisticsProvider() = default;
  StatisticsProvider() = default;
  StatisticsProvider(const StatisticsProvider&) = default;
  StatisticsProvider& operator=(const StatisticsProvider&) = default;
  virtual Result<uint64_t> total_num_docs() const = 0;
  // Tokens of `field` over all documents; the average field length is this / total_num_docs().
  virtual Result<uint64_t> total_num_tokens(Field field) const = 0;
  // Documents whose field holds the term.
  virtual Result<uint64_t> doc_freq(const Term& term) const = 0;

 protected:
  // A provider whose answers never change (the numbers of one fixed corpus) says so with kFixed:
  // searches with it then build a query's weights once and share them, across the searchers of
  // the corpus's parts and across requests. Copies share what was built.
  enum class Numbers : uint8_t { kMayChange, kFixed };
  explicit StatisticsProvider(Numbers numbers);

 private:
  friend class Searcher;
  std::shared_ptr<void> weights_;  // the remembered weights with kFixed (see searcher.cpp)
};

// BM25 constants.
inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25B = 0.75f;

// idf = ln(1 + (N − n + 0.5) / (n + 0.5)).
float bm25_idf(uint64_t total_docs, uint64_t doc_freq);

struct DocAddress {
  uint32_t segment = 0;  // place of the segment in the searcher
  uint32_t doc = 0;      // document id inside the segment
  friend auto operator<=>(const DocAddress&, const DocAddress&) = default;
};

struct ScoredDoc {
  float score = 0;
  DocAddress address;
};

// A searcher over one committed state. Copies are cheap and share the segments; a searcher is
// safe to use from many threads at once. It is its own statistics provider.
class Searcher final : public StatisticsProvider {
 public:
  Searcher() = default;
  Searcher(Schema schema, std::vector<std::shared_ptr<const SegmentReader>> segments,
           uint64_t generation);

  const Schema& schema() const { return schema_; }
  uint64_t num_docs() const { return num_docs_; }
  // The commit generation this searcher sees (0 before the first commit).
  uint64_t generation() const { return generation_; }
  size_t num_segments() const { return segments_.size(); }
  const SegmentReader& segment(size_t i) const { return *segments_[i]; }

  // The best `limit` documents, best first; equal scores in address order. BM25 takes its corpus
  // numbers from `statistics`, or from this searcher when null. Errors of the statistics, and
  // queries the schema cannot serve (unknown field, phrase over a field without positions), fail
  // the search.
  // Documents that can no longer enter the best `limit` are skipped unscored; the result is the
  // exhaustive one, scores and order included.
  Result<std::vector<ScoredDoc>> search(const Query& query, size_t limit,
                                        const StatisticsProvider* statistics = nullptr) const;
  // search() scoring every matching document: the reference the pruned search is held to.
  Result<std::vector<ScoredDoc>> search_exhaustive(
      const Query& query, size_t limit, const StatisticsProvider* statistics = nullptr) const;
  // The number of matching documents.
  Result<uint64_t> count(const Query& query) const;
  // The stored values of a document.
  Result<Document> doc(DocAddress address) const;

  Result<uint64_t> total_num_docs() const override;
  Result<uint64_t> total_num_tokens(Field field) const override;
  Result<uint64_t> doc_freq(const Term& term) const override;

 private:
  Result<std::vector<ScoredDoc>> collect(const Query& query, size_t limit,
                                         const StatisticsProvider* statistics, bool prune) const;

  Schema schema_;
  std::vector<std::shared_ptr<const SegmentReader>> segments_;
  uint64_t num_docs_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace kelvarin::fulltext
