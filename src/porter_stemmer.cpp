#include "porter_stemmer.hpp"

#include <libstemmer.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <unordered_map>

#include "common/unicode.hpp"

namespace kelvarin::porter_stemmer {

namespace {

// Words longer than this are rare and not worth remembering.
constexpr size_t kMaxCachedWordBytes = 24;
// When the cache holds this many words it starts over; prose vocabularies fit comfortably.
constexpr size_t kMaxCachedWords = 1 << 14;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

struct Stemmer::Cache {
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> stems;
};

Stemmer::Stemmer()
    : stemmer_(sb_stemmer_new("english", "UTF_8")), cache_(std::make_unique<Cache>()) {
  // Only fails when memory runs out; there is no sensible way on from there.
  if (stemmer_ == nullptr) std::abort();
  cache_->stems.reserve(kMaxCachedWords);
}

Stemmer::~Stemmer() {
  sb_stemmer_delete(stemmer_);
}

std::string_view Stemmer::stem_uncached(std::string_view word) {
  if (word.size() > static_cast<size_t>(INT_MAX)) return word;
  const sb_symbol* out = sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(word.data()),
                                         static_cast<int>(word.size()));
  if (out == nullptr) return word;  // out of memory inside the stemmer: keep the word
  return {reinterpret_cast<const char*>(out), static_cast<size_t>(sb_stemmer_length(stemmer_))};
}

void Stemmer::append_stem(std::string& out, std::string_view word) {
  if (word.empty()) return;
  std::string repaired;
  if (!common::unicode::is_ascii(word) && !common::unicode::is_valid_utf8(word)) {
    repaired = common::unicode::from_utf8_lossy(word);
    word = repaired;
  }
  if (word.size() > kMaxCachedWordBytes) {
    out.append(stem_uncached(word));
    return;
  }
  auto& stems = cache_->stems;
  if (auto it = stems.find(word); it != stems.end()) {
    out.append(it->second);
    return;
  }
  const std::string_view stem = stem_uncached(word);
  out.append(stem);
  if (stems.size() >= kMaxCachedWords) stems.clear();
  stems.emplace(std::string(word), std::string(stem));
}

std::string Stemmer::stem(std::string_view word) {
  std::string out;
  append_stem(out, word);
  return out;
}

Stemmer& stemmer() {
  thread_local Stemmer instance;
  return instance;
}

}  // namespace kelvarin::porter_stemmer
