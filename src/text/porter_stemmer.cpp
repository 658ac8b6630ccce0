#include "text/porter_stemmer.hpp"

#include <libstemmer.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/hash.hpp"
#include "common/shared_library.hpp"
#include "common/unicode.hpp"

namespace kelvarin::text::porter_stemmer {

namespace {

// Words longer than this are rare and not worth remembering.
constexpr size_t kMaxCachedWordBytes = 24;
constexpr size_t kMaxCachedStemBytes = 30;
// Direct-mapped: a word lives in the one slot its hash picks and evicts whatever was there. No
// allocation, no chains, and a lookup touches one cache line.
constexpr size_t kCacheSlots = 1 << 13;

struct Slot {
  uint8_t word_length = 0;  // 0: empty (the empty word is never cached)
  uint8_t stem_length = 0;
  char word[kMaxCachedWordBytes];
  char stem[kMaxCachedStemBytes];
};

size_t slot_of(std::string_view word) {
  return static_cast<size_t>(common::hash::fnv1a64(word)) & (kCacheSlots - 1);
}

// libstemmer, opened when the first stemmer is made: most short commands never stem a word, and
// the library's tables of all its languages would otherwise be relocated at every start.
struct SnowballFunctions {
  decltype(&::sb_stemmer_new) create = nullptr;
  decltype(&::sb_stemmer_delete) destroy = nullptr;
  decltype(&::sb_stemmer_stem) stem = nullptr;
  decltype(&::sb_stemmer_length) length = nullptr;
};

Result<SnowballFunctions> snowball_load() {
  namespace lib = common::shared_library;
  constexpr std::string_view kWhat = "the Snowball stemmer (libstemmer)";
  KELVARIN_ASSIGN_OR_RETURN(
      void* handle, lib::open(kWhat, {"libstemmer.so.0d", "libstemmer.so.0", "libstemmer.so"}));
  SnowballFunctions f;
  KELVARIN_TRY_STATUS(lib::resolve(handle, kWhat, "sb_stemmer_new", f.create));
  KELVARIN_TRY_STATUS(lib::resolve(handle, kWhat, "sb_stemmer_delete", f.destroy));
  KELVARIN_TRY_STATUS(lib::resolve(handle, kWhat, "sb_stemmer_stem", f.stem));
  KELVARIN_TRY_STATUS(lib::resolve(handle, kWhat, "sb_stemmer_length", f.length));
  return f;
}

// The library is a dependency of the program: without it, the first stem ends the program.
const SnowballFunctions& snowball() {
  static const SnowballFunctions loaded = [] {
    Result<SnowballFunctions> f = snowball_load();
    if (!f.ok()) common::shared_library::fail(f.error());
    return *f;
  }();
  return loaded;
}

}  // namespace

struct Stemmer::Cache {
  std::vector<Slot> slots = std::vector<Slot>(kCacheSlots);
};

Stemmer::Stemmer()
    : stemmer_(snowball().create("english", "UTF_8")), cache_(std::make_unique<Cache>()) {
  // Only fails when memory runs out; there is no sensible way on from there.
  if (stemmer_ == nullptr) std::abort();
}

Stemmer::~Stemmer() {
  snowball().destroy(stemmer_);
}

std::string_view Stemmer::stem_uncached(std::string_view word) {
  if (word.size() > static_cast<size_t>(INT_MAX)) return word;
  const SnowballFunctions& sb = snowball();
  const sb_symbol* out = sb.stem(stemmer_, reinterpret_cast<const sb_symbol*>(word.data()),
                                 static_cast<int>(word.size()));
  if (out == nullptr) return word;  // out of memory inside the stemmer: keep the word
  return {reinterpret_cast<const char*>(out), static_cast<size_t>(sb.length(stemmer_))};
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
  Slot& slot = cache_->slots[slot_of(word)];
  if (slot.word_length == word.size() && std::memcmp(slot.word, word.data(), word.size()) == 0) {
    out.append(slot.stem, slot.stem_length);
    return;
  }
  const std::string_view stem = stem_uncached(word);
  out.append(stem);
  if (stem.size() <= kMaxCachedStemBytes) {
    slot.word_length = static_cast<uint8_t>(word.size());
    std::memcpy(slot.word, word.data(), word.size());
    slot.stem_length = static_cast<uint8_t>(stem.size());
    std::memcpy(slot.stem, stem.data(), stem.size());
  }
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

}  // namespace kelvarin::text::porter_stemmer
