// Query expansion and the index key form.
//
// The key form is the one shape in which terms, entity keys and claim words are held in the
// memory index and looked up by queries: two texts meet in the index exactly when their key forms
// meet. Han and Hangul runs are kept as written; every other run is transliterated to ASCII,
// lower-cased, cut into words of at least two characters that start with a letter, and each word
// is replaced by its English Snowball stem.
//
//   query_expansion::normalize_for_index("Running shoes, 2 pairs!")   // "run shoe pair"
//   query_expansion::normalize_for_index("日本 trip")                  // "日本 trip"
//
// All functions here are pure and safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace kelvarin::query_expansion {

// ---- index key form ---------------------------------------------------------------------------

// The key form of any text: maximal runs of Han-or-Hangul characters pass unchanged, every other
// run goes through normalize_latin_segment; empty pieces are dropped and the rest joined with
// single spaces. Empty when nothing indexable is left ("", "!!!", "I", "42").
std::string normalize_for_index(std::string_view text);

// The key form of a run without Han or Hangul characters: transliterated to ASCII (a character
// without a transliteration becomes "[?]"), lower-cased, every match of [A-Za-z][A-Za-z0-9]+
// stemmed, empty stems dropped, the stems joined with single spaces.
std::string normalize_latin_segment(std::string_view run);

}  // namespace kelvarin::query_expansion
