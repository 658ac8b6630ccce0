// The term preparation of a query text: the cut text it reads and the language of its expansion,
// and process-wide caches of prepared query forms: the term lists a query text prepares to, and
// the lexical channel's built full-text queries.
//
//   auto prepared = query_terms::prepare_query_terms("Running shoes, 2 pairs!");
//   // normalized_query "run shoe pair", query_terms {"run", "shoe", "pair"},
//   // expanded_terms the lexicon's related terms of those
//   auto surfaces = query_terms::surface_forms("Running shoes, 2 pairs!", prepared->query_terms);
//   // {0, "running"}, {1, "shoes"}, {2, "pairs"}
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fulltext/query.hpp"
#include "text/lang.hpp"

namespace kelvarin::query::query_terms {

// ---- the text the term expansion reads ---------------------------------------------------------

// The most bytes of a query the term preparation and its expansion read.
inline constexpr std::size_t kMaxTermQueryBytes = 4096;

// The text cut to at most kMaxTermQueryBytes bytes, at the last character boundary at or below
// that byte (stray continuation bytes of ill-formed text belong to no character and do not move
// the cut).
std::string_view cut_for_terms(std::string_view text);

// The language the term expansion uses: text::lang::detect_lang of the cut text (cut_for_terms),
// which is the text's own language unless it is longer than the cut.
text::lang::Lang expansion_lang(std::string_view text);

// ---- the term lists ----------------------------------------------------------------------------

// The term lists of one query text. A plain value: the caches hand out copies.
struct PreparedQueryTerms {
  std::string normalized_query;             // the index key form of the query; never empty
  std::vector<std::string> query_terms;     // its unstemmed tokens, at most 128; at least one
  std::vector<std::string> expanded_terms;  // the lexicon's related terms of query_terms

  bool operator==(const PreparedQueryTerms&) const = default;
};

// The two caches of prepared terms, one keyed by the query text (after its 4096-byte cut), one by
// the normalized query. Each holds at most kCapacity entries; when full, the entry that its map's
// iteration yields first makes room (neither the oldest nor the least recently used). Look-ups
// take one lock; a store takes the normalized cache's lock first, then the raw cache's, and no
// path takes them in the other order. Thread-safe.
class PreparedQueryCaches {
 public:
  static constexpr size_t kCapacity = 256;

  std::optional<PreparedQueryTerms> find_raw(std::string_view query) const;
  std::optional<PreparedQueryTerms> find_normalized(std::string_view normalized_query) const;
  // Stores `terms` under its normalized query and under `raw_query`, replacing existing entries.
  void store(std::string raw_query, const PreparedQueryTerms& terms);

  // Entry counts, for tests.
  size_t raw_size() const;
  size_t normalized_size() const;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, PreparedQueryTerms, TextHash, std::equal_to<>>;

  mutable std::mutex normalized_mu_;  // taken before raw_mu_
  Map normalized_;                    // guarded by normalized_mu_
  mutable std::mutex raw_mu_;
  Map raw_;  // guarded by raw_mu_
};

// The caches of the process, created on first use and never cleared.
PreparedQueryCaches& PREPARED_QUERY_CACHES();  // NOLINT: named like the process's other caches

// The text cut to at most 4096 bytes, at the last character boundary at or below byte 4096 (stray
// continuation bytes of ill-formed text belong to no character and do not move the cut):
// cut_for_terms.
inline std::string_view cut_query(std::string_view query) {
  return cut_for_terms(query);
}

// A query's term lists, from the caches when they hold it. The text is first cut to at most 4096
// bytes at a character boundary; everything after sees only the cut text. Then: the raw cache;
// the normalized query (none, and nothing cached, when it is empty); the normalized cache (a hit
// there does not fill the raw cache); otherwise its first 128 unstemmed tokens (the normalized
// query itself when it has none), the related terms the lexicon adds for them in `language`, and
// a store into both caches. The work runs without a lock held. `language` must be the cut text's
// (the classification's expansion_lang), which the caches take for granted.
std::optional<PreparedQueryTerms> prepare_query_terms(std::string_view query,
                                                      text::lang::Lang language);
// The same with caches of the caller's.
std::optional<PreparedQueryTerms> prepare_query_terms(std::string_view query,
                                                      text::lang::Lang language,
                                                      PreparedQueryCaches& caches);
// The same for a text without a classification at hand: the language is its expansion_lang.
std::optional<PreparedQueryTerms> prepare_query_terms(std::string_view query);
std::optional<PreparedQueryTerms> prepare_query_terms(std::string_view query,
                                                      PreparedQueryCaches& caches);

// A word of a query text as the memory index posts page text (the shared tokenizer's unstemmed
// tokens: lower-cased, plus a diacritic-folded variant), tied to the query term its key form
// gives. Query terms are stems ("shoe") while page words are posted as written ("shoes"), so the
// term postings are looked up with both.
struct SurfaceForm {
  size_t term = 0;   // the position of its query term in the query terms
  std::string text;  // never equal to any query term

  bool operator==(const SurfaceForm&) const = default;
};

// The surface forms of the words of `query` (cut as prepare_query_terms cuts it) that are not
// query terms themselves, in text order, each (term, text) once. A word is tied to the first
// query term equal to its key form or, when its key form holds several words ("re-index" gives
// "re index"), to the first query term among their tokens; a word tied to none is left out.
std::vector<SurfaceForm> surface_forms(std::string_view query,
                                       std::span<const std::string> query_terms);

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

}  // namespace kelvarin::query::query_terms
