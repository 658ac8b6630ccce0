#include "index/cjk_tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvarin::index::cjk_tokenizer {
namespace {

// "text@position[from,to)" for every token, so a whole stream compares in one line.
template <typename Stream>
std::string render(Stream stream) {
  std::string out;
  while (stream.advance()) {
    const Token& t = stream.token();
    EXPECT_EQ(t.position_length, 1u);
    if (!out.empty()) out += ' ';
    out += t.text + "@" + std::to_string(t.position) + "[" + std::to_string(t.offset_from) + "," +
           std::to_string(t.offset_to) + ")";
  }
  EXPECT_FALSE(stream.advance());  // stays past the end
  return out;
}

struct Case {
  std::string text;
  std::string expected;
};

TEST(CjkTokenizerTest, DefaultAnalyzer) {
  const std::string forty(40, 'x');
  const std::string thirty_nine(39, 'y');
  const Case cases[] = {
      {"", ""},
      {"Café au lait", "café@0[0,5) cafe@0[0,5) au@1[6,8) lait@2[9,13)"},
      {"snake_case well-known", "snake@0[0,5) case@1[6,10) well@2[11,15) known@3[16,21)"},
      {"我爱北京", "我@0[0,3) 我爱@1[0,6) 爱@2[3,6) 爱北@3[3,9) 北@4[6,9) 北京@5[6,12) 京@6[9,12)"},
      {"AI模型", "ai@0[0,2) 模@1[2,5) 模型@2[2,8) 型@3[5,8)"},
      {"학교에서는 공부", "학교에서는@0[0,15) 학교@1[0,15) 공부@2[16,22)"},
      {forty + " next", "next@0[41,45)"},
      {thirty_nine, thirty_nine + "@0[0,39)"},
      {"中 文", "中@0[0,3) 文@1[4,7)"},
      {"a 2 İ", "a@0[0,1) 2@1[2,3) i̇@2[4,6) i@2[4,6)"},
      {"ΟΔΟΣ", "οδος@0[0,8)"},
      // Kana are word characters, not Han; the voiced mark of が survives folding as a
      // combining character outside the folded blocks, so the folded variant differs.
      {"ひらがな", "ひらがな@0[0,12) ひらか\u3099な@0[0,12)"},
      {"한국中国", "한국@0[0,6) 中@1[6,9) 中国@2[6,12) 国@3[9,12)"},
      {"x\xff"
       "y",
       "x@0[0,1) y@1[2,3)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render(CjkTokenizer{}.token_stream(c.text)), c.expected) << c.text;

  // Thirteen kana (39 bytes) make a token; fourteen (42 bytes) do not.
  std::string kana13;
  for (int i = 0; i < 13; ++i)
    kana13 += "か";
  EXPECT_EQ(render(CjkTokenizer{}.token_stream(kana13)), kana13 + "@0[0,39)");
  EXPECT_EQ(render(CjkTokenizer{}.token_stream(kana13 + "か")), "");
}

TEST(CjkTokenizerTest, SubwordAnalyzer) {
  const Case cases[] = {
      {"", ""},
      {"Running fast", "running@0[0,7) run@0[0,7) fast@1[8,12)"},
      {"我爱北京", "我爱北京@0[0,12)"},
      {"AI模型 snake_case", "ai模型@0[0,8) snake@1[9,14) case@2[15,19)"},
      {std::string(40, 'a') + " ponies", "ponies@0[41,47) poni@0[41,47)"},
      {"the", "the@0[0,3)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render(SubwordTokenizer{}.token_stream(c.text)), c.expected) << c.text;
}

TEST(CjkTokenizerTest, HangulFormsOverTheLimit) {
  // The word is too long for a token, its particle-free form is not.
  std::string word;
  for (int i = 0; i < 12; ++i)
    word += "가";
  word += "학에서";  // 15 syllables, 45 bytes; without 에서, 13 syllables, 39 bytes
  std::vector<Token> tokens;
  uint64_t position = 7;
  std::vector<RunChar> chars;
  for (size_t off = 0; off < word.size(); off += 3)
    chars.push_back({std::string_view(word).substr(off, 3), 100 + off});
  push_hangul_tokens(tokens, position, chars);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].text, word.substr(0, 39));
  EXPECT_EQ(tokens[0].position, 7u);
  EXPECT_EQ(tokens[0].offset_from, 100u);
  EXPECT_EQ(tokens[0].offset_to, 100u + word.size());
  EXPECT_EQ(position, 8u);
}

TEST(CjkTokenizerTest, StreamCursor) {
  auto stream = CjkTokenizer{}.token_stream("one two");
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token().text, "one");
  stream.token_mut().text = "uno";
  EXPECT_EQ(stream.token().text, "uno");
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token().text, "two");
  EXPECT_FALSE(stream.advance());
  EXPECT_FALSE(stream.advance());
  EXPECT_EQ(stream.tokens().size(), 2u);

  auto empty = SubwordTokenizer{}.token_stream("");
  EXPECT_FALSE(empty.advance());
  EXPECT_EQ(CjkTokenizer::kName, "default");
  EXPECT_EQ(SubwordTokenizer::kName, "subword");
}

}  // namespace
}  // namespace kelvarin::index::cjk_tokenizer
