#include "common/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace kelvarin::common::unicode
