#include "query_expansion.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvarin::query_expansion {
namespace {

struct Case {
  const char* text;
  const char* expected;
};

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

}  // namespace
}  // namespace kelvarin::query_expansion
