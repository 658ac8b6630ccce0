// The English Snowball (Porter 2) stemmer shared by the tokenizer, the index key form and the
// full-text analyzers.
//
//   std::string s = text::porter_stemmer::stemmer().stem("running");   // "run"
//
// A Snowball stemmer object is not safe to share between threads, so stemmer() hands each thread
// its own instance, created on first use. Each instance remembers the stems of recent short words,
// because prose repeats a small vocabulary and a lookup is much cheaper than stemming again.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct sb_stemmer;  // libstemmer's handle, kept out of this header

namespace kelvarin::text::porter_stemmer {

class Stemmer {
 public:
  Stemmer();
  ~Stemmer();
  Stemmer(const Stemmer&) = delete;
  Stemmer& operator=(const Stemmer&) = delete;

  // The stem of a word. Words are expected in lower case (the algorithm does not fold case);
  // ill-formed UTF-8 is repaired first. An empty word gives an empty stem.
  std::string stem(std::string_view word);

  // As stem(), appending the stem to `out`.
  void append_stem(std::string& out, std::string_view word);

 private:
  std::string_view stem_uncached(std::string_view word);

  struct Cache;
  sb_stemmer* stemmer_;
  std::unique_ptr<Cache> cache_;
};

// The calling thread's stemmer.
Stemmer& stemmer();

}  // namespace kelvarin::text::porter_stemmer
