// Number words as digits for counting and summing: "three", "tres", "三十" and "스물" become 3, 3,
// 30 and 20, so that a plain digit pattern finds them. Text that is no number word is copied
// byte for byte. Pure functions, safe on any thread.
//
//   normalize_number_words("compré tres libros")   // "compré 3 libros"
//   normalize_number_words("세 번 갔다")            // "3 번 갔다"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/regex.hpp"

namespace kelvarin::text {

// In this order: Chinese numerals (text::lang::normalize_chinese_numbers); then Spanish number
// words when text::lang::detect_lang calls the result Spanish, English number words otherwise; then
// Korean numerals (normalize_korean_number_words).
std::string normalize_number_words(std::string_view text);

// Korean numerals: a native word (하나, 둘, ... 아흔, 한, 두, 세, 네) with an optional particle, or
// a Sino-Korean numeral (digit syllables with at least one unit syllable) with an optional
// counter, each becomes its value followed by the particle or counter and any syllable after it.
// A numeral with neither particle nor counter but with a Hangul syllable after it is part of a
// longer word (한국, 세계) and stays.
std::string normalize_korean_number_words(std::string_view text);

// The pattern of the Korean step (KO_NUM_RE; "valid Korean numeral regex").
const common::regex::Regex& ko_num_re();

// The value of a Sino-Korean numeral, read syllable by syllable: a digit (일...구) is held, a small
// unit (십 백 천) adds unit x (the digit, or 1) to the section, a large unit (만 억) moves
// unit x (the section, counting 0 or 1 as 1) into the total. All three saturate at the largest
// signed 64-bit value.
class SinoKoreanAccumulator {
 public:
  SinoKoreanAccumulator() = default;
  SinoKoreanAccumulator(int64_t total, int64_t section, std::optional<int64_t> digit)
      : total_(total), section_(section), digit_(digit) {}

  void digit(int64_t value) { digit_ = value; }
  void small_unit(int64_t unit);
  void large_unit(int64_t unit);
  int64_t value() const;

 private:
  int64_t total_ = 0;
  int64_t section_ = 0;
  std::optional<int64_t> digit_;  // empty at the start and after a unit
};

// The value of a whole Sino-Korean numeral ("이백오십" is 250); syllables other than 일...구, 십,
// 백, 천, 만, 억 are skipped.
int64_t sino_korean_value(std::string_view numeral);

}  // namespace kelvarin::text
