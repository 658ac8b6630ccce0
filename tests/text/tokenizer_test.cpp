/*
 * Checks how text becomes index tokens, in a stemmed form and an unstemmed one, along with the
 * helpers for Han, Hangul, accents and stopwords that support them. In both forms Han runs become
 * characters and pairs, and Hangul words also appear without their particles; the forms differ in
 * how they treat other letters. Tables cover the chosen examples. After them, random texts are run
 * through both forms and compared with regular expressions that describe the same splitting.
 */
#include "text/tokenizer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/regex.hpp"
#include "common/unicode.hpp"
#include "text/porter_stemmer.hpp"
#include "text/query_expansion.hpp"

namespace kelvarin::text::tokenizer {
namespace {

using Tokens = std::vector<std::string>;

// Brackets keep token borders visible: one token "ab cd" prints as [ab cd], while two tokens print
// as [ab][cd]. Comparing the joined text also makes a failure easy to read.
std::string joined(const Tokens& tokens) {
  std::string out;
  for (const auto& t : tokens)
    out += "[" + t + "]";
  return out;
}

struct TokenizeCase {
  const char* text;
  Tokens expected;
};

// Words are lowercased, folded to plain letters and stemmed, and a result of one letter is
// dropped. Leading digits go, so "3rd" becomes "rd" and "2024" vanishes, but "mp3" keeps its
// digit. Stopwords and repeats stay in, so a caller that wants them gone must filter afterwards. A
// space ends a Han run, so "中 文" gives no pair.
TEST(TokenizerTest, StemmedForm) {
  const TokenizeCase cases[] = {
      {"", {}},
      {"The runners ran", {"the", "runner", "ran"}},
      {"A", {}},
      {"2024 3rd mp3", {"rd", "mp3"}},
      {"well-known snake_case", {"well", "known", "snake", "case"}},
      {"Running shoes, 2 pairs!", {"run", "shoe", "pair"}},
      {"Café", {"cafe"}},
      {"Naïve ÅNGSTRÖM", {"naiv", "angstrom"}},
      {"AI模型", {"ai", "模", "模型", "型"}},
      {"中", {"中"}},
      {"中 文", {"中", "文"}},
      {"我爱北京", {"我", "我爱", "爱", "爱北", "北", "北京", "京"}},
      {"학교에서는", {"학교에서는", "학교"}},
      {"은", {"은"}},
      {"서울에서 running", {"서울에서", "서울", "run"}},
      {"Привет", {"privet"}},
      // The transliteration of one piece may hold several words: one token, stems joined.
      {"ab½cd", {"ab cd"}},
      {"x²y", {}},  // no transliteration for ², so "x[?]y": single letters only
      {"the the", {"the", "the"}},
      {"emails: a@b.com", {"email", "com"}},
      {"\xff\xfe"
       "abc",
       {"abc"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(joined(tokenize(c.text, true)), joined(c.expected)) << c.text;
}

// A token needs a Latin letter followed by at least two letters, digits, "_" or "-", so "12abc"
// starts at its "a" and "AI" is too short. The accented form comes first and its folded form
// follows when it differs. In "łódź" folding changes the other letters but leaves ł. Cyrillic and
// Greek give nothing here, although the stemmed form transliterates "Привет".
TEST(TokenizerTest, UnstemmedForm) {
  const TokenizeCase cases[] = {
      {"", {}},
      {"Naïve AI café", {"naïve", "naive", "café", "cafe"}},
      {"cafe", {"cafe"}},
      {"well-known snake_case", {"well-known", "snake_case"}},
      {"The runners ran", {"the", "runners", "ran"}},
      {"2024 3rd mp3 x1y", {"mp3", "x1y"}},
      {"12abc -ab- __x__", {"abc", "ab-", "x__"}},
      {"Привет", {}},
      {"Ωμέγα", {}},
      {"Łódź ÆSIR straße", {"łódź", "łodz", "æsir", "straße"}},
      {"a×b÷c", {"a×b÷c"}},
      {"AI模型", {"模", "模型", "型"}},  // two letters make no token
      {"학교에서는", {"학교에서는", "학교"}},
      {"\xc3"
       "abc",
       {"abc"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(joined(tokenize(c.text, false)), joined(c.expected)) << c.text;
}

// Each character is followed by the pair it opens with its neighbour, and the last one stands
// alone, so a run of n characters gives 2n - 1 tokens. Runs never join across other text.
TEST(TokenizerTest, HanTokens) {
  const TokenizeCase cases[] = {
      {"", {}},
      {"中", {"中"}},
      {"中 文", {"中", "文"}},
      {"AI模型 and 北京!", {"模", "模型", "型", "北", "北京", "京"}},
      {"abc", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(joined(han_tokens(c.text)), joined(c.expected)) << c.text;

  // The existing "x" shows that tokens are appended and earlier ones kept: one plus five for three
  // characters.
  Tokens tokens = {"x"};
  const std::string_view chars[] = {"我", "爱", "北"};
  push_han_bigrams(tokens, chars);
  EXPECT_EQ(joined(tokens), "[x][我][我爱][爱][爱北][北]");
  // An empty run adds nothing, so the count stays at six.
  push_han_bigrams(tokens, {});
  EXPECT_EQ(tokens.size(), 6u);
}

// The whole word comes first, then what is left once the particles are gone; the stage between,
// such as 학교에서, is not listed. A particle is removed only if something remains before it, which is
// why 은 stays a single token.
TEST(TokenizerTest, HangulEojeolTokens) {
  const TokenizeCase cases[] = {
      {"학교에서는", {"학교에서는", "학교"}},  // 는, then 에서
      {"은", {"은"}},                          // nothing but a particle
      {"학교", {"학교"}},
      {"친구에게서", {"친구에게서", "친구"}},  // the three-syllable particle first
      {"사과", {"사과", "사"}},  // the table does not know nouns that end like a particle
      {"나는", {"나는", "나"}},  // 는 removed; 나 alone cannot lose 나
      {"이가", {"이가", "이"}},
      {"집으로는", {"집으로는", "집"}},
      {"책이나", {"책이나", "책"}},  // 이나 comes before 나 and 이 in the table
      {"아이들이가요", {"아이들이가요"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(joined(hangul_eojeol_tokens(c.text)), joined(c.expected)) << c.text;
}

// Text is decomposed and its combining marks are dropped, with nothing put together again. Letters
// such as ß, ø and ł have no decomposition and pass unchanged, and case is kept. A Hangul syllable
// comes out as separate letters, so folded Korean no longer equals its source.
TEST(TokenizerTest, FoldDiacritics) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"Ångström", "Angstrom"},
      {"straße", "straße"},
      {"ø æ ł", "ø æ ł"},
      {"ñandú", "nandu"},
      {"e\u0301", "e"},              // already decomposed
      {"x\u20d7y\ufe20z", "xyz"},    // marks from the other blocks
      {"학", "\u1112\u1161\u11a8"},  // Hangul syllables stay decomposed
  };
  for (const auto& c : cases)
    EXPECT_EQ(fold_diacritics(c.text), c.expected) << c.text;
}

// The sizes pin the word tables: adding or removing an entry means changing the number here as
// well.
TEST(TokenizerTest, StopwordSetSizes) {
  EXPECT_EQ(english_stopwords().size(), 304u);
  EXPECT_EQ(korean_stopwords().size(), 111u);
  EXPECT_EQ(chinese_stopwords().size(), 1616u);
  const auto spanish = spanish_stopword_words();
  EXPECT_EQ(spanish.size(), 521u);
  // The Spanish words come as a list, so the set is built to prove that no word is listed twice.
  StopwordSet distinct;
  for (std::string_view word : spanish)
    distinct.emplace(word);
  EXPECT_EQ(distinct.size(), 521u);

  // The stemmed set is exactly the stems of the English words.
  StopwordSet stems;
  for (const auto& word : english_stopwords())
    stems.insert(text::porter_stemmer::stemmer().stem(word));
  EXPECT_EQ(stemmed_stopwords(), stems);

  // The Spanish set holds the words, their folded forms and is closed under stemming.
  const StopwordSet& es = spanish_stopwords();
  for (std::string_view word : spanish) {
    EXPECT_TRUE(es.contains(word)) << word;
    EXPECT_TRUE(es.contains(fold_diacritics(word))) << word;
  }
  // The loop covers the folded forms and stems too, so stemming any member again must stay inside
  // the set.
  for (const auto& word : es)
    EXPECT_TRUE(es.contains(text::porter_stemmer::stemmer().stem(word))) << word;
  for (const char* word : {"qeu", "paìs", "ademas", "además", "sólo", "solo", "últimos"})
    EXPECT_TRUE(es.contains(word)) << word;
}

// is_stopword knows the English, Korean and Chinese words and takes no language; the Spanish ones
// count only when is_stopword_for_lang is given Lang::Es. The stemmed flag must match the token:
// "because" is found unstemmed and "becaus" stemmed, not the other way round.
TEST(TokenizerTest, StopwordLookups) {
  struct Case {
    const char* token;
    bool stemmed;
    text::lang::Lang lang;
    bool is_stopword;
    bool for_lang;
  };
  using text::lang::Lang;
  const Case cases[] = {
      {"the", false, Lang::En, true, true},
      {"the", true, Lang::En, true, true},
      {"los", false, Lang::En, false, false},
      {"los", true, Lang::En, false, false},
      {"los", false, Lang::Es, false, true},
      {"los", true, Lang::Es, false, true},
      {"的", false, Lang::Zh, true, true},
      {"的", true, Lang::En, true, true},
      {"现在", false, Lang::Zh, false, false},
      {"은", true, Lang::Ko, true, true},
      {"becaus", true, Lang::En, true, true},  // the stem of "because"
      {"becaus", false, Lang::En, false, false},
      {"because", true, Lang::En, false, false},  // only the stem is in the stemmed set
      {"The", false, Lang::En, false, false},     // case-sensitive
      {"ademas", false, Lang::Es, false, true},
      {"ademas", false, Lang::En, false, false},
      {"running", false, Lang::Es, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_stopword(c.token, c.stemmed), c.is_stopword) << c.token << " " << c.stemmed;
    EXPECT_EQ(is_stopword_for_lang(c.token, c.stemmed, c.lang), c.for_lang)
        << c.token << " " << c.stemmed;
  }
}

}  // namespace
}  // namespace kelvarin::text::tokenizer

// ---- the scanners against the patterns they implement -----------------------------------------

namespace kelvarin::text::tokenizer {
namespace {

// Random text without Han or Hangul, mixing ASCII words, accented and other letters, digits,
// "_" "-", symbols without a transliteration and ill-formed bytes.
std::string random_text(std::mt19937& rng) {
  // Han and Hangul are left out because the patterns below do not describe their extra tokens. No
  // piece begins with a continuation byte, so a lone \xc3 stays ill-formed whatever follows it.
  static const char* const kPieces[] = {"a", "b", "Z", "q",    "x",    "e", "T", "0",     "7",
                                        " ", " ", ",", "-",    "_",    ".", "é", "É",     "ñ",
                                        "ß", "×", "÷", "Ā",    "ſ",    "Ω", "ж", "²",     "½",
                                        "’", "Ⅻ", "ﬁ", "\xff", "\xc3", "İ", "ǅ", "\u0301"};
  // Both ends of the range are inclusive, hence the - 1. The generator comes in by reference so
  // that each call moves on to a new text.
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
  // Zero pieces are allowed, so empty text is tried as well.
  std::uniform_int_distribution<int> length(0, 24);
  std::string text;
  for (int i = length(rng); i > 0; --i)
    text += kPieces[piece(rng)];
  return text;
}

// The table's rule as a pattern: one starting letter and two or more further characters, taken
// greedily. The ranges from À to ÿ include × and ÷, so those two signs count as letters. The seed
// is constant, so a failure can be repeated.
TEST(TokenizerTest, UnstemmedScannerMatchesTheTokenPattern) {
  const common::regex::Regex pattern("[A-Za-zÀ-ÿĀ-ſ][A-Za-zÀ-ÿĀ-ſ0-9_\\-]{2,}");
  std::mt19937 rng(4);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = random_text(rng);
    Tokens expected;
    for (const auto& span : pattern.find_all(text)) {
      const std::string lower = common::unicode::to_lower(span.in(text));
      expected.push_back(lower);
      // The folded form goes right after the lowercase one, since order is part of the comparison.
      if (fold_diacritics(lower) != lower) expected.push_back(fold_diacritics(lower));
    }
    ASSERT_EQ(joined(tokenize(text, false)), joined(expected)) << text;
  }
}

// Here every run of letters and numbers is normalized as one piece and gives at most one token,
// even when its transliteration contains a space, as with "ab½cd".
TEST(TokenizerTest, StemmedPiecesMatchTheAlphanumericSplit) {
  const common::regex::Regex piece_pattern("[\\p{Alphabetic}\\p{N}]+");
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = random_text(rng);
    Tokens expected;
    for (const auto& span : piece_pattern.find_all(text)) {
      std::string key = text::query_expansion::normalize_for_index(span.in(text));
      // Drops empty keys and single letters, the same limit that makes "A" vanish in the table
      // above.
      if (key.size() > 1) expected.push_back(key);
    }
    ASSERT_EQ(joined(tokenize(text, true)), joined(expected)) << text;
  }
}

}  // namespace
}  // namespace kelvarin::text::tokenizer
