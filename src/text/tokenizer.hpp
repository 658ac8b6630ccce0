// The word tokenizer every part of the system shares, and the stopword sets.
//
// tokenize() turns mixed text into word tokens: Latin-script words stemmed to the index key form
// (stemmed form) or matched, lower-cased and diacritic-folded (unstemmed form); Han text as
// overlapping single characters and character pairs; Hangul words as written plus a form with
// trailing particles removed. Tokens follow the text; nothing is sorted, de-duplicated or dropped
// as a stopword: callers test tokens with is_stopword / is_stopword_for_lang.
//
//   text::tokenizer::tokenize("The runners ran", true)    // {"the", "runner", "ran"}
//   text::tokenizer::tokenize("Naïve AI café", false)     // {"naïve", "naive", "café", "cafe"}
//   text::tokenizer::tokenize("AI模型", true)              // {"ai", "模", "模型", "型"}
//
// The stopword sets are built once per process on first use and read-only afterwards; every
// function here is safe on any thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "text/lang.hpp"

namespace kelvarin::text::tokenizer {

// ---- tokenizing -------------------------------------------------------------------------------

// The word tokens of a text, in text order. `stem` selects the stemmed form.
std::vector<std::string> tokenize(std::string_view text, bool stem);

// Append the tokens of one run of the given class (Han, Hangul or other) in the stemmed or the
// unstemmed form. Han and Hangul runs give the same tokens in both forms.
void push_stemmed_run(std::vector<std::string>& tokens, text::lang::CharClass char_class,
                      std::string_view run);
void push_unstemmed_run(std::vector<std::string>& tokens, text::lang::CharClass char_class,
                        std::string_view run);

// Appends the tokens of one Han run given as its characters c1..cn: c1, c1c2, c2, c2c3, ..., cn
// (2n - 1 tokens; a lone character gives itself).
void push_han_bigrams(std::vector<std::string>& tokens, std::span<const std::string_view> chars);

// The Han tokens of every Han run of the text, in order; other characters are ignored.
std::vector<std::string> han_tokens(std::string_view text);

// The tokens of one Hangul word: the word itself and, when different, the word without up to two
// trailing particles (학교에서는 -> 학교에서는, 학교). A word that is only a particle keeps it.
std::vector<std::string> hangul_eojeol_tokens(std::string_view word);

// The text with combining marks removed after canonical decomposition (é -> e, Ångström ->
// Angstrom); letters without a decomposition (ø, ß, æ, ł) stay, and nothing is recomposed.
std::string fold_diacritics(std::string_view text);

// ---- stopwords --------------------------------------------------------------------------------

struct StopwordHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Exact, case-sensitive membership of UTF-8 texts; tokens reach the sets in lower case.
using StopwordSet = std::unordered_set<std::string, StopwordHash, std::equal_to<>>;

// True when the token is in the (stemmed, when `stemmed`) English set, the Korean set or the
// Chinese set.
bool is_stopword(std::string_view token, bool stemmed);
// is_stopword, or for Spanish text also membership of the Spanish set.
bool is_stopword_for_lang(std::string_view token, bool stemmed, text::lang::Lang lang);

const StopwordSet& english_stopwords();  // 304 words
const StopwordSet& stemmed_stopwords();  // their English Snowball stems
// The Spanish words, their diacritic-folded forms, closed under English Snowball stemming.
const StopwordSet& spanish_stopwords();
const StopwordSet& chinese_stopwords();  // 1616 words
const StopwordSet& korean_stopwords();   // 111 words

// The Spanish word list the Spanish set is built from (521 words, as collected).
std::vector<std::string_view> spanish_stopword_words();

}  // namespace kelvarin::text::tokenizer
