#include "query/query_terms.hpp"

#include <algorithm>
#include <utility>

#include "common/unicode.hpp"
#include "text/query_expansion.hpp"
#include "text/tokenizer.hpp"

namespace kelvarin::query::query_terms {

namespace {

constexpr size_t kMaxQueryTerms = 128;

// The length a UTF-8 lead byte announces (1 for ASCII and for bytes that lead nothing).
std::size_t announced_length(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0xF8) return 1;
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string_view cut_for_terms(std::string_view text) {
  if (text.size() <= kMaxTermQueryBytes) return text;
  // A character is at most four bytes: its lead byte is at most three bytes back.
  std::size_t lead = kMaxTermQueryBytes;
  for (int back = 0; back < 3 && lead > 0 && common::unicode::is_continuation_byte(text[lead]);
       ++back)
    --lead;
  if (common::unicode::is_continuation_byte(text[lead])) return text.substr(0, kMaxTermQueryBytes);
  const bool crosses = lead + announced_length(text[lead]) > kMaxTermQueryBytes;
  return text.substr(0, crosses ? lead : kMaxTermQueryBytes);
}

text::lang::Lang expansion_lang(std::string_view text) {
  return text::lang::detect_lang(cut_for_terms(text));
}

std::optional<PreparedQueryTerms> PreparedQueryCaches::find_raw(std::string_view query) const {
  std::lock_guard lock(raw_mu_);
  auto it = raw_.find(query);
  if (it == raw_.end()) return std::nullopt;
  return it->second;
}

std::optional<PreparedQueryTerms> PreparedQueryCaches::find_normalized(
    std::string_view normalized_query) const {
  std::lock_guard lock(normalized_mu_);
  auto it = normalized_.find(normalized_query);
  if (it == normalized_.end()) return std::nullopt;
  return it->second;
}

void PreparedQueryCaches::store(std::string raw_query, const PreparedQueryTerms& terms) {
  // When full, the map's first entry makes room.
  auto insert = [](Map& map, std::string key, PreparedQueryTerms value) {
    if (map.size() >= kCapacity) map.erase(map.begin());
    map.insert_or_assign(std::move(key), std::move(value));
  };
  // The copies are made before the locks are taken.
  std::string normalized_key = terms.normalized_query;
  PreparedQueryTerms for_normalized = terms;
  PreparedQueryTerms for_raw = terms;
  std::lock_guard normalized_lock(normalized_mu_);
  insert(normalized_, std::move(normalized_key), std::move(for_normalized));
  std::lock_guard raw_lock(raw_mu_);
  insert(raw_, std::move(raw_query), std::move(for_raw));
}

size_t PreparedQueryCaches::raw_size() const {
  std::lock_guard lock(raw_mu_);
  return raw_.size();
}

size_t PreparedQueryCaches::normalized_size() const {
  std::lock_guard lock(normalized_mu_);
  return normalized_.size();
}

PreparedQueryCaches& PREPARED_QUERY_CACHES() {                   // NOLINT
  static PreparedQueryCaches* caches = new PreparedQueryCaches;  // lives for the process
  return *caches;
}

std::optional<PreparedQueryTerms> prepare_query_terms(std::string_view query) {
  return prepare_query_terms(query, PREPARED_QUERY_CACHES());
}

std::optional<PreparedQueryTerms> prepare_query_terms(std::string_view query,
                                                      PreparedQueryCaches& caches) {
  return prepare_query_terms(query, expansion_lang(query), caches);
}

std::optional<PreparedQueryTerms> prepare_query_terms(std::string_view query,
                                                      text::lang::Lang language) {
  return prepare_query_terms(query, language, PREPARED_QUERY_CACHES());
}

std::optional<PreparedQueryTerms> prepare_query_terms(std::string_view query,
                                                      text::lang::Lang language,
                                                      PreparedQueryCaches& caches) {
  const std::string_view cut = cut_query(query);
  if (auto hit = caches.find_raw(cut)) return hit;

  PreparedQueryTerms terms;
  terms.normalized_query = text::query_expansion::normalize_for_index(cut);
  if (terms.normalized_query.empty()) return std::nullopt;
  if (auto hit = caches.find_normalized(terms.normalized_query)) return hit;

  terms.query_terms = text::tokenizer::tokenize(terms.normalized_query, false);
  if (terms.query_terms.size() > kMaxQueryTerms) terms.query_terms.resize(kMaxQueryTerms);
  if (terms.query_terms.empty()) terms.query_terms.push_back(terms.normalized_query);
  terms.expanded_terms = text::query_expansion::expand_query_terms(terms.query_terms, language);

  caches.store(std::string(cut), terms);
  return terms;
}

std::vector<SurfaceForm> surface_forms(std::string_view query,
                                       std::span<const std::string> query_terms) {
  // Queries are short: a linear search over the query terms beats hashing them.
  const auto position = [&](std::string_view text) -> std::optional<size_t> {
    for (size_t i = 0; i < query_terms.size(); ++i) {
      if (query_terms[i] == text) return i;
    }
    return std::nullopt;
  };
  std::vector<SurfaceForm> out;
  for (std::string& word : text::tokenizer::tokenize(cut_query(query), false)) {
    if (position(word)) continue;  // that query term's own look-up reaches it
    const std::string key = text::query_expansion::normalize_for_index(word);
    std::optional<size_t> term = position(key);
    if (!term && key.find(' ') != std::string::npos) {
      for (const std::string& token : text::tokenizer::tokenize(key, false)) {
        if ((term = position(token))) break;
      }
    }
    if (!term) continue;
    const bool seen = std::any_of(out.begin(), out.end(), [&](const SurfaceForm& s) {
      return s.term == *term && s.text == word;
    });
    if (!seen) out.push_back(SurfaceForm{*term, std::move(word)});
  }
  return out;
}

std::optional<fulltext::Query> ParsedLexicalQueryCache::get(std::string_view text) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(text);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void ParsedLexicalQueryCache::insert(std::string text, fulltext::Query query) {
  std::lock_guard lock(mu_);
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

}  // namespace kelvarin::query::query_terms
