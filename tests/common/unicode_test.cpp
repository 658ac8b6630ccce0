#include "common/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kelvarin::common::unicode {
namespace {

TEST(UnicodeTest, DecodeWithOffsets) {
  const std::string text = "a\u00e9\u4e2d\U0001F600";
  std::vector<size_t> offsets;
  std::vector<char32_t> cps;
  for (const CodePoint& c : code_points(text)) {
    offsets.push_back(c.offset);
    cps.push_back(c.code_point);
    EXPECT_TRUE(c.valid);
  }
  EXPECT_EQ(offsets, (std::vector<size_t>{0, 1, 3, 6}));
  EXPECT_EQ(cps, (std::vector<char32_t>{U'a', 0xE9, 0x4E2D, 0x1F600}));
  EXPECT_EQ(to_utf32(text), U"a\u00e9\u4e2d\U0001F600");
  EXPECT_EQ(from_utf32(to_utf32(text)), text);
}

TEST(UnicodeTest, IllFormedInput) {
  struct Case {
    const char* name;
    std::string input;
    std::string lossy;
  };
  // One U+FFFD per maximal subpart of an ill-formed sequence.
  const Case cases[] = {
      {"well-formed", "caf\u00e9", "caf\u00e9"},
      {"lone continuation byte", "a\x80z", "a\ufffdz"},
      {"invalid byte", "a\xff\xfe", "a\ufffd\ufffd"},
      {"truncated three-byte sequence", "a\xe4\xb8", "a\ufffd"},
      {"truncated before ASCII", "\xe4\xb8z", "\ufffdz"},
      {"overlong slash", "\xc0\xaf", "\ufffd\ufffd"},
      {"overlong three-byte", "\xe0\x80\xaf", "\ufffd\ufffd\ufffd"},
      {"surrogate", "\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},
      {"truncated four-byte then valid", "\xf0\x9f\x98\xc3\xa9", "\ufffd\u00e9"},
  };
  for (const auto& c : cases) {
    const bool well_formed = c.input == c.lossy;
    EXPECT_EQ(is_valid_utf8(c.input), well_formed) << c.name;
    EXPECT_EQ(from_utf8_lossy(c.input), c.lossy) << c.name;
    // Iteration covers every byte exactly once and yields the same code points.
    std::u32string decoded;
    size_t next = 0;
    for (const CodePoint& cp : code_points(c.input)) {
      EXPECT_EQ(cp.offset, next) << c.name;
      next = cp.offset + cp.length;
      decoded.push_back(cp.code_point);
    }
    EXPECT_EQ(next, c.input.size()) << c.name;
    EXPECT_EQ(decoded, to_utf32(c.lossy)) << c.name;
  }
  EXPECT_TRUE(is_valid_utf8(std::string(100, 'x') + "\u00e9"));
  EXPECT_FALSE(is_valid_utf8(std::string(100, 'x') + "\xe9"));
}

TEST(UnicodeTest, WhiteSpace) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : white)
    EXPECT_TRUE(is_white_space(cp)) << static_cast<uint32_t>(cp);
  int count = 0;
  for (char32_t cp = 0; cp < 0x10000; ++cp)
    count += is_white_space(cp) ? 1 : 0;
  EXPECT_EQ(count, 25);
  for (char32_t cp : {0x200B, 0xFEFF, 0x180E, 0x1C, 0x00}) {
    EXPECT_FALSE(is_white_space(cp)) << static_cast<uint32_t>(cp);
  }

  EXPECT_EQ(split_white_space(" a\u00a0bc\u3000\u3000d \n"),
            (std::vector<std::string_view>{"a", "bc", "d"}));
  EXPECT_TRUE(split_white_space("\u2028 \t").empty());
  EXPECT_EQ(collapse_white_space("\u3000 one\u2009\u2009two\u200bthree  "), "one two\u200bthree");
  EXPECT_EQ(trim_white_space("\u00a0 x  y\u3000\n"), "x  y");
  EXPECT_EQ(trim_white_space(" \u3000 "), "");
}

TEST(UnicodeTest, CaseMapping) {
  struct Case {
    const char* name;
    std::string input;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {"ascii", "Hello, World 42", "hello, world 42", "HELLO, WORLD 42"},
      {"accented", "Caf\u00e9 \u00c9T\u00c9", "caf\u00e9 \u00e9t\u00e9", "CAF\u00c9 \u00c9T\u00c9"},
      {"final sigma at word end", "\u039f\u0394\u039f\u03a3 \u03a3\u039f\u03a6\u039f\u03a3",
       "\u03bf\u03b4\u03bf\u03c2 \u03c3\u03bf\u03c6\u03bf\u03c2",
       "\u039f\u0394\u039f\u03a3 \u03a3\u039f\u03a6\u039f\u03a3"},
      {"dotted capital I lengthens", "\u0130", "i\u0307", "\u0130"},
      {"sharp s", "stra\u00dfe", "stra\u00dfe", "STRASSE"},
      {"cyrillic", "\u041c\u043e\u0441\u043a\u0432\u0430", "\u043c\u043e\u0441\u043a\u0432\u0430",
       "\u041c\u041e\u0421\u041a\u0412\u0410"},
      {"han unchanged", "\u4e2d\u6587 ABC", "\u4e2d\u6587 abc", "\u4e2d\u6587 ABC"},
      {"ill-formed repaired", "A\xff", "a\ufffd", "A\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.input), c.lower) << c.name;
    EXPECT_EQ(to_upper(c.input), c.upper) << c.name;
  }
}

TEST(UnicodeTest, NormalizationForms) {
  struct Case {
    const char* name;
    std::string input;
    std::string nfc;
    std::string nfd;
  };
  const Case cases[] = {
      {"ascii", "plain", "plain", "plain"},
      {"precomposed", "caf\u00e9", "caf\u00e9", "cafe\u0301"},
      {"decomposed", "cafe\u0301", "caf\u00e9", "cafe\u0301"},
      {"marks reordered canonically", "a\u0301\u0323", "\u1ea1\u0301", "a\u0323\u0301"},
      {"hangul syllable", "\ud55c", "\ud55c", "\u1112\u1161\u11ab"},
      {"no decomposition", "\u00f8\u00df", "\u00f8\u00df", "\u00f8\u00df"},
      {"ill-formed repaired", "e\xff", "e\ufffd", "e\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_nfc(c.input), c.nfc) << c.name;
    EXPECT_EQ(to_nfd(c.input), c.nfd) << c.name;
  }
}

TEST(UnicodeTest, Properties) {
  struct Case {
    char32_t cp;
    bool alphabetic;
    bool numeric;
    GeneralCategory category;
    Script script;
  };
  using G = GeneralCategory;
  const Case cases[] = {
      {U'a', true, false, G::kLowercaseLetter, Script::kLatin},
      {U'Z', true, false, G::kUppercaseLetter, Script::kLatin},
      {U'7', false, true, G::kDecimalNumber, Script::kCommon},
      {U'_', false, false, G::kConnectorPunctuation, Script::kCommon},
      {0x00E9, true, false, G::kLowercaseLetter, Script::kLatin},      // é
      {0x0301, false, false, G::kNonspacingMark, Script::kInherited},  // combining acute
      {0x0416, true, false, G::kUppercaseLetter, Script::kCyrillic},   // Ж
      {0x03C9, true, false, G::kLowercaseLetter, Script::kGreek},      // ω
      {0x4E2D, true, false, G::kOtherLetter, Script::kHan},            // 中
      {0x3005, true, false, G::kModifierLetter, Script::kHan},         // 々
      {0xAC00, true, false, G::kOtherLetter, Script::kHangul},         // 가
      {0x3042, true, false, G::kOtherLetter, Script::kHiragana},       // あ
      {0x0663, false, true, G::kDecimalNumber, Script::kArabic},       // ٣
      {0x2167, true, true, G::kLetterNumber, Script::kLatin},          // Ⅷ
      {0x00BD, false, true, G::kOtherNumber, Script::kCommon},         // ½
      {0x4E03, true, false, G::kOtherLetter, Script::kHan},  // 七 (a letter, not Numeric)
      {0x00A0, false, false, G::kSpaceSeparator, Script::kCommon},
      {0x200B, false, false, G::kFormat, Script::kCommon},
      {0x20AC, false, false, G::kCurrencySymbol, Script::kCommon},  // €
      {0x1F600, false, false, G::kOtherSymbol, Script::kCommon},    // emoji
      {0xE000, false, false, G::kPrivateUse, Script::kOther},
  };
  for (const auto& c : cases) {
    const auto cp = static_cast<uint32_t>(c.cp);
    EXPECT_EQ(is_alphabetic(c.cp), c.alphabetic) << cp;
    EXPECT_EQ(is_numeric(c.cp), c.numeric) << cp;
    EXPECT_EQ(is_alphanumeric(c.cp), c.alphabetic || c.numeric) << cp;
    EXPECT_EQ(general_category(c.cp), c.category)
        << cp << " " << general_category_name(general_category(c.cp));
    EXPECT_EQ(script(c.cp), c.script) << cp;
  }
  EXPECT_EQ(general_category_name(GeneralCategory::kDecimalNumber), "Nd");
  EXPECT_EQ(general_category_name(GeneralCategory::kUnassigned), "Cn");
  EXPECT_TRUE(is_letter(0x4E2D));
  EXPECT_TRUE(is_mark(0x0301));
  EXPECT_TRUE(is_punctuation(0x3002));  // 。
  EXPECT_TRUE(is_symbol(0x20AC));
  EXPECT_TRUE(is_uppercase(0x0130));
  EXPECT_TRUE(is_lowercase(0x00DF));
}

TEST(UnicodeTest, TransliterateToAscii) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"ascii unchanged", "Hello, World! [x]", "Hello, World! [x]"},
      {"case kept", "Café", "Cafe"},
      {"diaeresis", "naïve Zoë", "naive Zoe"},
      {"letters that expand", "Straße Æsir Œuvre ÆSIR", "Strasse AEsir OEuvre AESIR"},
      {"polish and vietnamese", "Łódź Tiếng Việt", "Lodz Tieng Viet"},
      {"typographic punctuation", "“quoted” — dash…", "\"quoted\" - dash..."},
      {"ligature", "ﬁne", "fine"},
      {"decomposed accent", "cafe\u0301", "cafe"},
      {"cyrillic", "Москва", "Moskva"},
      {"greek", "Ελληνικά", "Ellenika"},
      {"no transliteration", "a😀b", "a[?]b"},
      {"each remaining code point", "😀😀", "[?][?]"},
      {"ill-formed byte", "x\xffy", "x[?]y"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transliterate_to_ascii(c.input), c.expected) << c.name;
    EXPECT_EQ(transliterate_to_ascii_whole(c.input), c.expected) << c.name;
  }
  // Transliterating first keeps the capital: lower-case afterwards.
  EXPECT_EQ(to_lower(transliterate_to_ascii("Café")), "cafe");
}

TEST(UnicodeTest, TransliterationOfOtherScriptsIsAsciiAndDeterministic) {
  const std::string inputs[] = {"中文",    "a中文b",  "日本語 テキスト", "안녕하세요", "עברית",
                                "العربية", "ΣΊΣΥΦΟΣ", "ǅemal ǄEMAL",     "Þorn ÞORN",  "½ ² ⅓ ª"};
  for (const auto& input : inputs) {
    const std::string out = transliterate_to_ascii(input);
    EXPECT_TRUE(is_ascii(out)) << input;
    EXPECT_FALSE(out.empty()) << input;
    EXPECT_EQ(transliterate_to_ascii(input), out) << input;
    // Only the non-ASCII runs go through the transliterator; the result matches the whole text.
    EXPECT_EQ(transliterate_to_ascii_whole(input), out) << input;
  }
  EXPECT_EQ(transliterate_to_ascii("中文"), "zhong wen");
}

TEST(UnicodeTest, TransliteratorPerThread) {
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&results, t] {
      std::string last;
      for (int i = 0; i < 50; ++i)
        last = transliterate_to_ascii("Crème brûlée, Москва, 東京");
      results[t] = last;
    });
  }
  for (auto& th : threads)
    th.join();
  for (const auto& r : results)
    EXPECT_EQ(r, transliterate_to_ascii("Crème brûlée, Москва, 東京"));
}

}  // namespace
}  // namespace kelvarin::common::unicode
