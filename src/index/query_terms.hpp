// Process-wide caches of prepared query forms.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fulltext/query.hpp"

namespace kelvarin::index::query_terms {

// Built full-text queries of the lexical channel by query text (exactly as the caller passed it),
// shared by every index and segment of the process. Bounded: when full, the entry the map's
// iteration yields first makes room. Queries are immutable values that share their tree, so a
// hit is a cheap copy. Thread-safe; the lock is held only for the look-up and the insert.
class ParsedLexicalQueryCache {
 public:
  static constexpr size_t kCapacity = 256;

  std::optional<fulltext::Query> get(std::string_view text) const;
  // Inserts or replaces the entry of `text`.
  void insert(std::string text, fulltext::Query query);
  size_t size() const;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, fulltext::Query, TextHash, std::equal_to<>>
      entries_;  // guarded by mu_
};

// The one cache of the process, created on first use and never cleared.
ParsedLexicalQueryCache& PARSED_LEXICAL_QUERY_CACHE();  // NOLINT: the system's own name

}  // namespace kelvarin::index::query_terms
