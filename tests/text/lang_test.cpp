/*
 * Fixes the expected behaviour of the language helpers: names of the language tags, the script
 * class of a character, runs of equal class, detection of a text's language, and rewriting of
 * Chinese numerals as digits. The tests share no state and can run in any order. Most walk a table
 * whose entries sit in pairs on either side of a rule, so a shifted limit fails at the entry next
 * to it.
 */
#include "text/lang.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvarin::text::lang {
namespace {

TEST(LangTest, Names) {
  struct Case {
    Lang lang;
    const char* value;
    const char* debug;
  };
  const Case cases[] = {{Lang::Auto, "auto", "Auto"},
                        {Lang::En, "en", "En"},
                        {Lang::Zh, "zh", "Zh"},
                        {Lang::Ko, "ko", "Ko"},
                        {Lang::Es, "es", "Es"}};
  for (const auto& c : cases) {
    EXPECT_EQ(value_name(c.lang), c.value);
    EXPECT_EQ(debug_name(c.lang), c.debug);
    // Reading the name back must return the same tag. The lookup is exact: "EN" in capitals finds
    // nothing, like the unknown "fr" below.
    EXPECT_EQ(from_value_name(c.value), c.lang) << c.value;
  }
  // This holds the enumerator's number still, so inserting or reordering tags fails the test.
  EXPECT_EQ(static_cast<int>(Lang::Es), 4);
  EXPECT_EQ(from_value_name("EN"), std::nullopt);
  EXPECT_EQ(from_value_name("fr"), std::nullopt);
}

TEST(LangTest, CharacterClasses) {
  struct Case {
    char32_t cp;
    CharClass expected;
  };
  // Range limits are tested on both sides: 0x2FA1D is Han and 0x2FA1E is not, 0x1100 is Hangul and
  // 0x10FF is not. The zero 〇 counts as Other although it serves as a digit in numbers.
  const Case cases[] = {
      {U'a', CharClass::Other},    {U'中', CharClass::Han},     {0x3400, CharClass::Han},
      {0x4DBF, CharClass::Han},    {0x9FFF, CharClass::Han},    {0xF900, CharClass::Han},
      {0x20000, CharClass::Han},   {0x2EBEF, CharClass::Han},   {0x2F800, CharClass::Han},
      {0x2FA1D, CharClass::Han},   {0x323AF, CharClass::Han},   {0x2FA1E, CharClass::Other},
      {0x323B0, CharClass::Other}, {U'〇', CharClass::Other},   {U'。', CharClass::Other},
      {U'あ', CharClass::Other},   {U'한', CharClass::Hangul},  {0x1100, CharClass::Hangul},
      {0x11FF, CharClass::Hangul}, {0x3130, CharClass::Hangul}, {0x318F, CharClass::Hangul},
      {0xA960, CharClass::Hangul}, {0xA97F, CharClass::Hangul}, {0xD7FF, CharClass::Hangul},
      {0xE000, CharClass::Other},  {0x10FF, CharClass::Other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(char_class(c.cp), c.expected) << std::hex << static_cast<uint32_t>(c.cp);
}

TEST(LangTest, ClassRuns) {
  // "AI模型 한국어!" : ASCII, Han, space, Hangul, "!"
  const std::string text = "AI模型 한국어!";
  // Offsets are bytes with the end excluded. Han and Hangul characters take three bytes each here,
  // so the runs are 0-2, 2-8, 8-9, 9-18 and 18-19, with no gaps between them.
  const auto runs = class_runs(text);
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[0].char_class, CharClass::Other);
  EXPECT_EQ(text.substr(runs[0].begin, runs[0].end - runs[0].begin), "AI");
  EXPECT_EQ(runs[1].char_class, CharClass::Han);
  EXPECT_EQ(text.substr(runs[1].begin, runs[1].end - runs[1].begin), "模型");
  EXPECT_EQ(runs[2].char_class, CharClass::Other);
  EXPECT_EQ(text.substr(runs[2].begin, runs[2].end - runs[2].begin), " ");
  EXPECT_EQ(runs[3].char_class, CharClass::Hangul);
  EXPECT_EQ(text.substr(runs[3].begin, runs[3].end - runs[3].begin), "한국어");
  EXPECT_EQ(runs[4].char_class, CharClass::Other);
  EXPECT_EQ(runs[4].begin, text.size() - 1);
  EXPECT_EQ(runs[4].end, text.size());
  EXPECT_TRUE(class_runs("").empty());
}

TEST(LangTest, DetectLang) {
  struct Case {
    const char* text;
    Lang expected;
  };
  // English is the answer when nothing else wins, including for Cyrillic and kana. Five Hangul
  // syllables beat two Han characters, and four Han beat two Hangul. Spanish words alone do not
  // suffice in a text of five words, but one accent plus three hits does.
  const Case cases[] = {
      {"", Lang::En},
      {"hello", Lang::En},
      {"中文abc", Lang::En},  // Han must outnumber the ASCII letters
      {"中文ab", Lang::En},   // a tie: Han must outnumber the ASCII letters
      {"中文a", Lang::Zh},
      {"中文", Lang::Zh},
      {"안녕하세요 hi", Lang::Ko},
      {"¿Qué?", Lang::Es},
      {"el perro y la casa de mi madre", Lang::Es},
      {"el perro y la casa", Lang::En},  // only five words
      {"La niña come", Lang::En},        // accent score 1, three words
      {"La niña y el gato", Lang::Es},   // accent score 1, five words, three hits
      {"Café", Lang::En},
      {"EL PERRO Y LA CASA DE MI MADRE", Lang::Es},  // words are compared lower-cased
      {"the dog and the house of my mother", Lang::En},
      {"Привет как дела у тебя сегодня", Lang::En},
      {"ひらがなだけ", Lang::En},
      {"中文 한국어 한국", Lang::Ko},
      {"中文中文 한국", Lang::Zh},
      {"中中 한한", Lang::En},            // a tie favours neither
      {"àèçö àèçö àèçö àèçö", Lang::En},  // accents outside the Spanish table weigh nothing
  };
  for (const auto& c : cases)
    EXPECT_EQ(detect_lang(c.text), c.expected) << c.text;
}

TEST(LangTest, NormalizeChineseNumbers) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Units build the value: 三万五千 is 3 * 10000 + 5 * 1000. In 三万五千亿 the larger 亿 scales all of
  // 35000, while in 一亿三万 the smaller 万 scales only the 3. Digits without units are read by place,
  // so 五六 is 56. A single digit is rewritten only in the right company, as before 个 or 点, and
  // stays in words such as 一起. The last literal is split because "\xff12" would be read as one
  // longer hex escape.
  const Case cases[] = {
      {"", ""},
      {"一百二十三", "123"},
      {"一千零一", "1001"},
      {"两千零二十四", "2024"},
      {"三万五千", "35000"},
      {"十二万", "120000"},
      {"一亿两千万", "120000000"},
      {"二百五", "205"},
      {"五六个", "56个"},
      {"十一月", "11月"},
      {"十五", "15"},
      {"二〇二四", "2024"},
      {"一二三", "123"},
      {"三个人", "3个人"},
      {"两个", "2个"},
      {"一起", "一起"},
      {"第一", "第一"},
      {"统一", "统一"},
      {"一", "一"},
      {"二〇二四年", "2024年"},
      {"百分之五十", "100分之50"},
      // A large unit scales everything before it when it is the largest so far.
      {"一万亿", "1000000000000"},
      {"十万亿", "10000000000000"},
      {"三万五千亿", "3500000000000"},
      {"一亿三万", "100030000"},
      {"五千万亿", "5000000000000000"},
      // A run that opens with a large unit is a word, not a number.
      {"万一", "万一"},
      {"万一下雨", "万一下雨"},
      {"亿万", "亿万"},
      {"万个", "万个"},
      // Twenty nines overflow a signed 64-bit value; eighteen do not.
      {"九九九九九九九九九九九九九九九九九九九九", "九九九九九九九九九九九九九九九九九九九九"},
      {"九九九九九九九九九九九九九九九九九九", "999999999999999999"},
      {"九九九九九九九九九九九九亿", "九九九九九九九九九九九九亿"},
      {"九百亿亿", "90000000000"},
      {"今天三点, 有二十个人来了", "今天3点, 有20个人来了"},
      {"abc 三 def", "abc 三 def"},
      {"壹贰萬億兩", "壹贰萬億兩"},
      {"x\xff一二",
       "x\xff"
       "12"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_chinese_numbers(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace kelvarin::text::lang
