#include "text/normalize.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "text/lang.hpp"
#include "text/number_words.hpp"

namespace kelvarin::text {

namespace {

using common::regex::Match;
using common::regex::Regex;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Sums and products of non-negative values, held at the largest value instead of overflowing.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? kMax : sum;
}
int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t product;
  return __builtin_mul_overflow(a, b, &product) ? kMax : product;
}

struct Native {
  std::string_view word;
  int64_t value;
};

constexpr Native kNative[] = {
    {"하나", 1},  {"한", 1},    {"둘", 2},    {"두", 2},    {"셋", 3},    {"세", 3},
    {"넷", 4},    {"네", 4},    {"다섯", 5},  {"여섯", 6},  {"일곱", 7},  {"여덟", 8},
    {"아홉", 9},  {"열", 10},   {"스물", 20}, {"서른", 30}, {"마흔", 40}, {"쉰", 50},
    {"예순", 60}, {"일흔", 70}, {"여든", 80}, {"아흔", 90},
};

int64_t native_value(std::string_view word) {
  for (const Native& n : kNative)
    if (n.word == word) return n.value;
  return 0;
}

}  // namespace

const Regex& ko_num_re() {
  static const Regex re = [] {
    Result<Regex> compiled = Regex::compile(
        "(하나|둘|셋|넷|다섯|여섯|일곱|여덟|아홉|열|스물|서른|마흔|쉰|예순|일흔|여든|아흔|한|두|"
        "세|네)(은|는|이|가|을|를|에|의|과|와|도|만)?([가-힣])?|([일이삼사오육칠팔구]*[십백천만억]"
        "[일이삼사오육칠팔구십백천만억]*)(원|달러|개|명|번|회|권|대|살|층|호)?([가-힣])?");
    if (!compiled.ok()) {
      std::fprintf(stderr, "valid Korean numeral regex: %s\n", compiled.error().message().c_str());
      std::abort();
    }
    return std::move(compiled).value();
  }();
  return re;
}

void SinoKoreanAccumulator::small_unit(int64_t unit) {
  section_ = saturating_add(section_, saturating_mul(unit, digit_.value_or(1)));
  digit_.reset();
}

void SinoKoreanAccumulator::large_unit(int64_t unit) {
  section_ = saturating_add(section_, digit_.value_or(0));
  total_ = saturating_add(total_, saturating_mul(unit, section_ <= 1 ? 1 : section_));
  section_ = 0;
  digit_.reset();
}

int64_t SinoKoreanAccumulator::value() const {
  return saturating_add(saturating_add(total_, section_), digit_.value_or(0));
}

int64_t sino_korean_value(std::string_view numeral) {
  static constexpr std::string_view kDigits[] = {"일", "이", "삼", "사", "오",
                                                 "육", "칠", "팔", "구"};
  SinoKoreanAccumulator acc;
  // Every syllable is three bytes of UTF-8.
  for (size_t pos = 0; pos + 3 <= numeral.size(); pos += 3) {
    const std::string_view s = numeral.substr(pos, 3);
    bool is_digit = false;
    for (size_t d = 0; d < std::size(kDigits); ++d) {
      if (s == kDigits[d]) {
        acc.digit(static_cast<int64_t>(d) + 1);
        is_digit = true;
      }
    }
    if (is_digit) continue;
    if (s == "십") acc.small_unit(10);
    if (s == "백") acc.small_unit(100);
    if (s == "천") acc.small_unit(1000);
    if (s == "만") acc.large_unit(10'000);
    if (s == "억") acc.large_unit(100'000'000);
  }
  return acc.value();
}

std::string normalize_korean_number_words(std::string_view text) {
  return ko_num_re().replace_all_with(text, [](const Match& m) {
    const bool native = m.group(1).has_value();
    const std::string_view numeral = native ? m[1] : m[4];
    const auto word = m.group(native ? 2 : 5);
    const auto trailing = m.group(native ? 3 : 6);
    // A numeral run straight into a syllable is part of a longer word (한국, 세계).
    if (!word && trailing) return std::string(m.str());
    std::string out = std::to_string(native ? native_value(numeral) : sino_korean_value(numeral));
    out.append(word.value_or(std::string_view()));
    out.append(trailing.value_or(std::string_view()));
    return out;
  });
}

std::string normalize_number_words(std::string_view text) {
  const std::string chinese = text::lang::normalize_chinese_numbers(text);
  const auto language = text::lang::detect_lang(chinese) == text::lang::Lang::Es
                            ? text::number_words::Language::Spanish
                            : text::number_words::Language::English;
  return normalize_korean_number_words(text::number_words::replace_number_words(chinese, language));
}

}  // namespace kelvarin::text
