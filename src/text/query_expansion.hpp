// Query expansion and the index key form.
//
// The key form is the one shape in which terms, entity keys and claim words are held in the
// memory index and looked up by queries: two texts meet in the index exactly when their key forms
// meet. Han and Hangul runs are kept as written; every other run is transliterated to ASCII,
// lower-cased, cut into words of at least two characters that start with a letter, and each word
// is replaced by its English Snowball stem.
//
//   text::query_expansion::normalize_for_index("Running shoes, 2 pairs!")   // "run shoe pair"
//   text::query_expansion::normalize_for_index("日本 trip")                  // "日本 trip"
//
// Expansion adds, for each content term of an English query, up to three related terms from the
// built-in synonym lexicons (made from WordNet 3.0 at build time, see NOTICE):
//
//   text::query_expansion::expand_query_terms({"car"}, text::lang::Lang::En)   // {"auto",
//   "automobil", ...}
//
// The build compiles the lexicons into the store's own binary form, which the program holds and
// reads in place: the first expansion of a process only checks that image's header, and a lookup
// touches a handful of its pages. An image that fails the check turns expansion off for the
// process with one warning on standard error. Everything here is safe on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "text/lang.hpp"

namespace kelvarin::text::query_expansion {

// ---- index key form ---------------------------------------------------------------------------

// The key form of any text: maximal runs of Han-or-Hangul characters pass unchanged, every other
// run goes through normalize_latin_segment; empty pieces are dropped and the rest joined with
// single spaces. Empty when nothing indexable is left ("", "!!!", "I", "42").
std::string normalize_for_index(std::string_view text);

// The key form of a run without Han or Hangul characters: transliterated to ASCII (a character
// without a transliteration becomes "[?]"), lower-cased, every match of [A-Za-z][A-Za-z0-9]+
// stemmed, empty stems dropped, the stems joined with single spaces.
std::string normalize_latin_segment(std::string_view run);

// ---- lexicon records --------------------------------------------------------------------------

// How a related term relates to its headword. Synonym and SimilarTo links are loaded both ways,
// RelatedTo (derived word forms) only from the headword.
enum class Relation : std::uint8_t { Synonym, SimilarTo, RelatedTo };

// "Synonym", "SimilarTo", "RelatedTo": the names the lexicons use.
std::string_view relation_name(Relation relation);

// One related term of a lexicon entry: {"term", "relation", "confidence"} or the array of those
// three values.
struct Related {
  std::string term;  // a word or a phrase, as written
  Relation relation = Relation::Synonym;
  float confidence = 0;  // 0 to 1
  bool operator==(const Related&) const = default;
};

// One lexicon entry: {"term", "related"} or the array of those two values.
struct Entry {
  std::string term;  // the headword, one lower-case word
  std::vector<Related> related;
  bool operator==(const Entry&) const = default;
};

// Reads one lexicon: a JSON array of entries with nothing but white space after it. Keys may come
// in any order and unknown keys are skipped; a missing or repeated key, a value of the wrong shape
// or an unknown relation refuses the whole lexicon.
Result<std::vector<Entry>> read_lexicon(std::string_view json);

// The bytes inside a gzip blob (RFC 1952; concatenated members are read one after another), or
// why they cannot be read.
Result<std::string> decompress_gzip(std::span<const std::uint8_t> blob);

// ---- the store --------------------------------------------------------------------------------

// Where the time of a load from the lexicons went, for the benchmark.
struct LoadTimings {
  std::chrono::nanoseconds decompress{0};
  std::chrono::nanoseconds read{0};
  std::chrono::nanoseconds build{0};
  std::chrono::nanoseconds sort{0};
};

// The synonym map: key form -> related terms, strongest first (equal strengths keep the order in
// which they were added). A key is the key form of a headword or of a related term; the terms
// keep their written form and carry their key form, which is what expansion adds.
//
// A store is either built from lexicon records (from_blobs, from_entries, add_related: what the
// build runs) or read in place from the image compile_image makes of a built one (from_image:
// what a process runs). Both answer the same.
class LexicalStore {
 public:
  // A related term as written and its key form.
  struct Term {
    std::string_view text;
    std::string_view key;
  };
  // One related term of a key. The term is held by value, since an image has no term objects to
  // point at, and read through `->` all the same: `link.term->key`.
  struct Link {
    struct TermRef {
      Term value;
      const Term* operator->() const { return &value; }
      const Term& operator*() const { return value; }
    };
    TermRef term;
    float confidence;
    Relation relation;
  };
  class Links;

  LexicalStore();
  ~LexicalStore();
  LexicalStore(LexicalStore&&) noexcept;
  LexicalStore& operator=(LexicalStore&&) noexcept;

  // The store of two gzip-compressed lexicons, the first and the second (in that order); any
  // failure to decompress or read either refuses both. `timings`, when given, receives where the
  // time went.
  static Result<LexicalStore> from_blobs(std::span<const std::uint8_t> first,
                                         std::span<const std::uint8_t> second,
                                         LoadTimings* timings = nullptr);
  // The store of two lexicons already read. From the first, Synonym and SimilarTo links are
  // taken; from the second also RelatedTo links of confidence 0.82 or more.
  static LexicalStore from_entries(const std::vector<Entry>& first,
                                   const std::vector<Entry>& second);
  // The store read in place from an image made by compile_image; the bytes must outlive it.
  // Only the image's header and size are checked (an error says what does not fit): the rest is
  // read as it was written.
  static Result<LexicalStore> from_image(std::span<const std::uint8_t> image);

  // The related terms of a key form, strongest first; empty when the key has none.
  Links related(std::string_view key) const;
  // The number of keys with related terms.
  std::size_t size() const;
  // The keys with related terms, in byte order.
  std::vector<std::string_view> keys() const;

  // Orders every list strongest first, keeping the order of equal strengths. from_blobs and
  // from_entries do this; a store built with add_related needs it before use.
  void sort_lists();

 private:
  friend void add_related(LexicalStore& store, std::string_view key, const Related& related);
  struct Impl;
  class Image;
  struct StoredLink;
  explicit LexicalStore(std::unique_ptr<const Image> image);

  // Exactly one is set: the built store or the image read in place.
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<const Image> image_;
};

// The related terms of one key: a view of its store, valid as long as the store. Its elements
// are Link values made as they are read.
class LexicalStore::Links {
 public:
  class Iterator;

  Links() = default;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Link operator[](std::size_t i) const;
  Iterator begin() const;
  Iterator end() const;

 private:
  friend class LexicalStore;
  // A built store's links, or the link records of an image with the image they are in.
  const StoredLink* stored_ = nullptr;
  const std::uint8_t* records_ = nullptr;
  const std::uint8_t* image_ = nullptr;
  std::size_t size_ = 0;
};

class LexicalStore::Links::Iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Link;
  using difference_type = std::ptrdiff_t;
  using reference = Link;

  Iterator() = default;
  Link operator*() const { return links_[at_]; }
  Iterator& operator++() {
    ++at_;
    return *this;
  }
  Iterator operator++(int) {
    Iterator before = *this;
    ++at_;
    return before;
  }
  bool operator==(const Iterator& other) const { return at_ == other.at_; }

 private:
  friend class Links;
  Iterator(const Links& links, std::size_t at) : links_(links), at_(at) {}
  Links links_;
  std::size_t at_ = 0;
};

inline LexicalStore::Links::Iterator LexicalStore::Links::begin() const {
  return {*this, 0};
}
inline LexicalStore::Links::Iterator LexicalStore::Links::end() const {
  return {*this, size_};
}

// Adds `related` to the list of `key` and, when the relation is Synonym or SimilarTo and the
// related term's key form is another non-empty key, the key to the list of that key form.
void add_related(LexicalStore& store, std::string_view key, const Related& related);

// The store's image: every key with its related terms, in a layout read in place by
// LexicalStore::from_image. The same store gives the same bytes.
std::vector<std::uint8_t> compile_image(const LexicalStore& store);

// The two lexicons compiled into the program (gzip-compressed JSON), from which the build made
// the image compiled into it.
struct LexiconBlobs {
  std::span<const std::uint8_t> first;
  std::span<const std::uint8_t> second;
};
LexiconBlobs builtin_lexicon_blobs();
std::span<const std::uint8_t> builtin_lexicon_image();

// A store loaded on first use, once, by `load`. A failed load leaves no store for the life of the
// object and prints "warning: query expansion lexicon unavailable: {reason}" once on standard
// error. Concurrent first callers wait for the one load.
class LazyLexicalStore {
 public:
  explicit LazyLexicalStore(std::function<Result<LexicalStore>()> load) : load_(std::move(load)) {}
  LazyLexicalStore(const LazyLexicalStore&) = delete;
  LazyLexicalStore& operator=(const LazyLexicalStore&) = delete;

  // The store, or null when it could not be loaded.
  const LexicalStore* get() const;

 private:
  std::function<Result<LexicalStore>()> load_;
  mutable std::once_flag once_;
  mutable std::optional<LexicalStore> store_;
};

// The process-wide store, read in place from the built-in image. (Not for use during static
// initialisation.)
extern const LazyLexicalStore STORE;

// ---- expansion --------------------------------------------------------------------------------

// Whether a key-form term may be expanded: not a Chinese stopword, an English function word, a
// light verb or a common given name, nor for Spanish a Spanish function word or verb.
bool is_expandable_concept(std::string_view term, text::lang::Lang lang);

// The expansion terms of a query's terms, in key form: for each content term of an English (or
// undetected) query, in order, the first three related terms of the store that are new to the
// query and to the expansions so far. Nothing for Chinese, Korean or Spanish queries, and nothing
// when the store is null (or, for the first overload, when STORE has no store).
std::vector<std::string> expand_query_terms(const std::vector<std::string>& terms,
                                            text::lang::Lang lang);
std::vector<std::string> expand_query_terms(const LexicalStore* store,
                                            const std::vector<std::string>& terms,
                                            text::lang::Lang lang);

}  // namespace kelvarin::text::query_expansion
