/*
 * Checks that number words inside running text become digits while the text around them stays as
 * it was. The first two tests feed whole strings through the normalizers and compare the full
 * result, so they also fix which words must be left alone. The last tests go below that, to the
 * arithmetic that builds a Sino-Korean value and to the pattern itself.
 */
#include "text/normalize.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kelvarin::text {
namespace {

struct Case {
  const char* text;
  const char* expected;
};

TEST(NormalizeNumberWordsTest, FourLanguages) {
  const Case cases[] = {
      {"nothing to count here, 你好", "nothing to count here, 你好"},
      {"compré tres libros para mi hermana", "compré 3 libros para mi hermana"},  // Spanish
      {"I bought three books", "I bought 3 books"},
      {"no one came", "no 1 came"},  // every number word, however small
      {"twenty-one", "21"},
      {"三十个苹果", "30个苹果"},
      {"买了三本书和two pens", "买了3本书和2 pens"},  // not Spanish: English words
      {"세 번 갔다", "3 번 갔다"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_number_words(c.text), c.expected) << c.text;
}

TEST(NormalizeNumberWordsTest, Korean) {
  // A unit multiplies the digit before it, and a bare unit counts as one: 삼만오천 is 3 x 10000 + 5 x
  // 1000 = 35000, while 만 alone is 10000.
  const Case cases[] = {
      {"세 번", "3 번"},
      {"둘이", "2이"},
      {"열", "10"},
      {"삼십오", "35"},
      {"삼십명", "30명"},
      {"이만", "20000"},
      {"이백오십", "250"},
      {"삼만오천", "35000"},
      {"만", "10000"},
      {"십이", "12"},
      {"일억", "100000000"},
      {"한 번", "1 번"},
      {"세 명이", "3 명이"},
      {"하나만", "1만"},
      // Parts of longer words stay.
      {"열다섯", "열다섯"},
      {"한국", "한국"},
      {"세계", "세계"},
      {"두개", "두개"},
      {"세명", "세명"},
      {"삼명", "삼명"},
      {"안녕하세요", "안녕하세요"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_korean_number_words(c.text), c.expected) << c.text;
}

TEST(SinoKoreanTest, AccumulatorsSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // 9999 x 10^8 + 9999 x 10^4 + 9999, each section at its four-digit maximum.
  EXPECT_EQ(sino_korean_value("구천구백구십구억구천구백구십구만구천구백구십구"), 999'999'999'999);

  SinoKoreanAccumulator total_near_limit(kMax - 5, 0, std::nullopt);
  total_near_limit.large_unit(100'000'000);  // the total saturates
  EXPECT_EQ(total_near_limit.value(), kMax);

  SinoKoreanAccumulator section_near_limit(0, kMax - 1, 9);
  section_near_limit.small_unit(1000);  // the section saturates
  EXPECT_EQ(section_near_limit.value(), kMax);
  section_near_limit.large_unit(10'000);  // unit x a saturated section
  EXPECT_EQ(section_near_limit.value(), kMax);

  SinoKoreanAccumulator sum_near_limit(kMax - 10, 6, 9);  // total + section + digit
  EXPECT_EQ(sum_near_limit.value(), kMax);

  // Below the limit nothing is clamped: 6 + 9 = 15, and -100 + 15 = -85.
  SinoKoreanAccumulator below(kMax - 100, 6, 9);
  EXPECT_EQ(below.value(), kMax - 85);
}

TEST(SinoKoreanTest, BuiltInPatternCompiles) {
  EXPECT_EQ(ko_num_re().capture_count(), 6u);
}

}  // namespace
}  // namespace kelvarin::text
