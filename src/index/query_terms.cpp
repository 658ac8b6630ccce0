/*
 * Keeps built full-text queries by their text in one process-wide map, with a mutex around each
 * look-up, insert and size check.
 */
#include "index/query_terms.hpp"

#include <utility>

namespace kelvarin::index::query_terms {

std::optional<fulltext::Query> ParsedLexicalQueryCache::get(std::string_view text) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(text);
  if (it == entries_.end()) return std::nullopt;
  // The copy is made under the lock, so a later eviction cannot invalidate what the caller holds.
  return it->second;
}

void ParsedLexicalQueryCache::insert(std::string text, fulltext::Query query) {
  std::lock_guard lock(mu_);
  // Evicting before the insert keeps the size at kCapacity or less.
  if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
  entries_.insert_or_assign(std::move(text), std::move(query));
}

size_t ParsedLexicalQueryCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

ParsedLexicalQueryCache& PARSED_LEXICAL_QUERY_CACHE() {                 // NOLINT
  static ParsedLexicalQueryCache* cache = new ParsedLexicalQueryCache;  // lives for the process
  return *cache;
}

}  // namespace kelvarin::index::query_terms
