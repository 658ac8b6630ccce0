// The white-space helpers step over ASCII bytes without decoding them; these checks hold them to
// a plain code-point-by-code-point reading of the same text, on ASCII, non-ASCII and ill-formed
// input alike.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/unicode.hpp"

namespace kelvarin::common::unicode {
namespace {

std::vector<std::string_view> reference_split(std::string_view text) {
  std::vector<std::string_view> words;
  size_t word_start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    const Decoded d = decode_next(text, i);
    if (is_white_space(d.code_point)) {
      if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start, i - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = i;
    }
    i += d.length;
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::string reference_collapse(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    const Decoded d = decode_next(text, i);
    if (is_white_space(d.code_point)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

std::string_view reference_trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_next(text, begin);
    if (!is_white_space(d.code_point)) break;
    begin += d.length;
  }
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    const Decoded d = decode_next(text, i);
    i += d.length;
    if (!is_white_space(d.code_point)) end = i;
  }
  return text.substr(begin, end - begin);
}

TEST(UnicodeWhiteSpaceTest, AsciiStepsMatchDecodingEveryCodePoint) {
  const std::vector<std::string> cases = {
      "",
      " ",
      "plain",
      "  two  words\t\n",
      "\t\v\f\r\n mixed\x0b ascii \x1f controls \x7f ",
      "caf\xc3\xa9  na\xc3\xafve",                              // two-byte letters
      "\xe3\x80\x80 ideographic\xe3\x80\x80space\xe3\x80\x80",  // U+3000 around and inside
      "\xc2\xa0nbsp\xc2\xa0 and\xc2\x85next line",
      "zero\xe2\x80\x8bwidth\xe2\x80\x89thin",  // U+200B is not white space, U+2009 is
      "ill\xff formed \xc3 tail\xe2\x80",       // stray and truncated sequences
      "\xed\xa0\x80 surrogate \xf4\x90\x80\x80 beyond",
      std::string("nul\0inside  text", 16),
      "\xf0\x9f\x99\x82 emoji \xf0\x9f\x99\x82\n",
      "x",
      " \xc2\xa0 ",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(split_white_space(text), reference_split(text)) << text;
    EXPECT_EQ(collapse_white_space(text), reference_collapse(text)) << text;
    EXPECT_EQ(trim_white_space(text), reference_trim(text)) << text;
    // The same views, not merely equal text: callers take offsets from them.
    EXPECT_EQ(trim_white_space(text).data() - text.data(),
              reference_trim(text).data() - text.data())
        << text;
  }
}

}  // namespace
}  // namespace kelvarin::common::unicode
