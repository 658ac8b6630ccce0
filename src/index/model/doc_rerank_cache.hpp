// The per-document values the rerank and routing passes read (the tokens of the rerank text,
// whether that text has a number, the routing text), computed once per document on first use.
//
// A query reranks only its candidates, so an index loaded from its binary core leaves these
// empty and fills a document's slot the first time a query asks for it; the build fills every
// slot up front. Queries run concurrently on one index: `get` is safe from any number of threads,
// each slot is computed exactly once and never changes afterwards. A slot's values are immutable
// and may be shared with the cache of another index over the same record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvarin::index::model {

struct DocRerankValues {
  std::vector<std::string> tokens;  // the tokens of the normalised rerank text
  bool has_number = false;          // whether that text holds a number-like word
  std::string routing_text;         // the lower-cased, unstemmed text of the same parts

  bool operator==(const DocRerankValues&) const = default;
};

class DocRerankCache {
 public:
  DocRerankCache() = default;
  DocRerankCache(const DocRerankCache& other);
  DocRerankCache& operator=(const DocRerankCache& other);
  DocRerankCache(DocRerankCache&&) noexcept = default;
  DocRerankCache& operator=(DocRerankCache&&) noexcept = default;

  // `count` slots, none computed yet.
  void reset(size_t count);
  // Fills slot `n` (n < size()); only while the index is being made, before it is shared.
  void set(size_t n, DocRerankValues values);
  void set(size_t n, std::shared_ptr<const DocRerankValues> values);

  // The values of slot `n` (n < size()) when they have been computed, else null.
  std::shared_ptr<const DocRerankValues> computed(size_t n) const {
    if (ready_[n].load(std::memory_order_acquire) == 0) return nullptr;
    return values_[n];
  }

  size_t size() const { return values_.size(); }

  // The values of slot `n` (n < size()), made by `make()` on first use.
  template <typename Make>
  const DocRerankValues& get(size_t n, Make&& make) const {
    if (ready_[n].load(std::memory_order_acquire) != 0) return *values_[n];
    std::lock_guard<std::mutex> lock(locks_[n % kLockCount]);
    if (ready_[n].load(std::memory_order_relaxed) == 0) {
      values_[n] = std::make_shared<const DocRerankValues>(make());
      ready_[n].store(1, std::memory_order_release);
    }
    return *values_[n];
  }

 private:
  static constexpr size_t kLockCount = 64;

  // Slots are written only under their lock and before their flag is raised; a reader that sees
  // the flag sees the values. The vector itself is never resized once shared.
  mutable std::vector<std::shared_ptr<const DocRerankValues>> values_;
  std::unique_ptr<std::atomic<uint8_t>[]> ready_;
  std::unique_ptr<std::mutex[]> locks_;
};

}  // namespace kelvarin::index::model
