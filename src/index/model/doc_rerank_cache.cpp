/*
 * Holds one shared value per document number, with an atomic flag telling whether the slot is
 * filled. reset must size the slots before set fills them.
 */
#include "index/model/doc_rerank_cache.hpp"

#include <utility>

namespace kelvarin::index::model {

DocRerankCache::DocRerankCache(const DocRerankCache& other) {
  *this = other;
}

// A copy keeps the slots computed so far and computes the others on its own first use.
DocRerankCache& DocRerankCache::operator=(const DocRerankCache& other) {
  if (this == &other) return *this;
  reset(other.size());
  for (size_t n = 0; n < other.size(); ++n) {
    // Copies the pointer, so both caches share the same constant values.
    if (other.ready_[n].load(std::memory_order_acquire) != 0) set(n, other.values_[n]);
  }
  return *this;
}

void DocRerankCache::reset(size_t count) {
  values_.clear();
  values_.resize(count);
  ready_ = std::make_unique<std::atomic<uint8_t>[]>(count);
  for (size_t n = 0; n < count; ++n)
    ready_[n].store(0, std::memory_order_relaxed);
  if (!locks_) locks_ = std::make_unique<std::mutex[]>(kLockCount);
}

void DocRerankCache::set(size_t n, DocRerankValues values) {
  set(n, std::make_shared<const DocRerankValues>(std::move(values)));
}

void DocRerankCache::set(size_t n, std::shared_ptr<const DocRerankValues> values) {
  values_[n] = std::move(values);
  // Must follow the value store: a reader that sees 1 with acquire order then also sees the
  // pointer.
  ready_[n].store(1, std::memory_order_release);
}

}  // namespace kelvarin::index::model
