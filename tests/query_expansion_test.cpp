/*
 * Checks the key form that text takes for indexing, by fixed examples and by a random comparison.
 * Latin runs are turned into lower-case ASCII, split into words and stemmed, while Han and Hangul
 * runs pass unchanged. A second reading of the word rule, by a regular expression, stands beside
 * the scanner, and both must give the same text.
 */
#include "query_expansion.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/regex.hpp"
#include "common/unicode.hpp"
#include "porter_stemmer.hpp"

namespace kelvarin::query_expansion {
namespace {

struct Case {
  const char* text;
  const char* expected;
};

// A word starts with a letter and needs a second letter or digit, so "3rd" becomes "rd", "x1"
// stays and "I" vanishes.
TEST(QueryExpansionTest, NormalizeForIndex) {
  const Case cases[] = {
      {"", ""},
      {"!!!", ""},
      {"I", ""},
      {"a", ""},
      {"42", ""},
      {"Running shoes, 2 pairs!", "run shoe pair"},
      {"Café", "cafe"},
      {"日本 trip", "日本 trip"},
      {"東京Tower", "東京 tower"},
      {"서울에서 running", "서울에서 run"},
      {"中文한국어", "中文한국어"},  // Han and Hangul together form one unchanged piece
      {"  中文  ", "中文"},
      {"3rd-party mp3 x1", "rd parti mp3 x1"},
      {"Привет, мир", "privet mir"},
      {"HELLO\tWorld", "hello world"},
      {"ab½cd", "ab cd"},
      {"x\xff"
       "yz",
       "yz"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_for_index(c.text), c.expected) << c.text;
}

TEST(QueryExpansionTest, NormalizeLatinSegment) {
  const Case cases[] = {
      {"", ""},
      {" Running shoes, 2 pairs! ", "run shoe pair"},
      {"Generalizations", "general"},
      {"ÉCOLE naïve", "ecol naiv"},
      {"a b c", ""},
      {"2024abc", "abc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_latin_segment(c.text), c.expected) << c.text;
}

// The key form as its definition reads, with the word pattern run by the regular expression
// engine; the scanner in the module must give the same text.
std::string reference_latin_segment(std::string_view run) {
  // Built once, as the random test calls this function 3000 times.
  static const common::regex::Regex word("[A-Za-z][A-Za-z0-9]{1,}");
  const std::string lower = common::unicode::to_lower(common::unicode::transliterate_to_ascii(run));
  std::string out;
  for (const auto& span : word.find_all(lower)) {
    // The match positions refer to the lowered text, not to the run passed in, whose length may
    // differ.
    const std::string stem = porter_stemmer::stemmer().stem(span.in(lower));
    if (stem.empty()) continue;
    if (!out.empty()) out += ' ';
    out += stem;
  }
  return out;
}

TEST(QueryExpansionTest, ScannerMatchesTheWordPattern) {
  static const char* const kPieces[] = {"a", "b", "Z", "Q",    "x", "0", "7",  " ",
                                        ",", "-", "é", "Ñ",    "ß", "Ω", "ж",  "²",
                                        "½", "Ⅻ", "ﬁ", "\xff", "İ", "ǅ", "ab", "Running"};
  // The fixed seed gives the same texts each time the same build runs, so a mismatch can be
  // repeated.
  std::mt19937 rng(6);
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> length(0, 20);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (int k = length(rng); k > 0; --k)
      text += kPieces[piece(rng)];
    ASSERT_EQ(normalize_latin_segment(text), reference_latin_segment(text)) << text;
  }
}

}  // namespace
}  // namespace kelvarin::query_expansion
