#include "query/question_focus.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvarin::query::question_focus {
namespace {

TEST(QuestionFocusTest, IdentifyFocus) {
  struct Case {
    const char* query;
    std::optional<std::string> question_word;
    std::vector<std::string> focus_terms;
  };
  const Case cases[] = {
      // "did" is a stopword and a light verb, "the" a stopword
      {"Where did Alice buy the blue car?", "where", {"alice", "buy", "blue", "car"}},
      // the accented token, which the tokenizer keeps beside its folded form
      {"¿Dónde está la playa?", "dónde", {"playa"}},
      {"Quién compró el coche", "quién", {"compró", "compro", "coche"}},
      {"누가 회의에 왔어?", "누가", {"누", "회의에", "회", "왔어"}},
      // no token with 谁 or 吗 (or another question character) is a focus term
      {"他为什么没来", "为什么", {"什"}},
      {"谁来了吗", "谁", {}},
      // a given name is not expandable; without a question word there is none
      {"Did Mark call?", std::nullopt, {}},
      {"How many books did Sarah read?", "how", {"books", "read"}},
      // the word that qualifies "how" belongs to the question, not to what it asks about
      {"How long was the rehearsal?", "how", {"rehearsal"}},
      {"how far is the lake", "how", {"lake"}},
      {"the long lake", std::nullopt, {"long", "lake"}},
      // a repeated content word once, at its first place
      {"car car blue car", std::nullopt, {"car", "blue"}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const QuestionFocus focus = identify_focus(c.query);
    EXPECT_EQ(focus.question_word, c.question_word) << c.query;
    EXPECT_EQ(focus.focus_terms, c.focus_terms) << c.query;
  }
}

TEST(QuestionFocusTest, ChineseQuestionWord) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"他为什么没来", "为什么"},                      // not 什么 or 为何
      {"什么样的人", "什么样"},                        // the longer of two that start together
      {"你在哪里", "哪里"},       {"几点了呢", "几"},  // the earliest start
      {"这是谁的吗", "谁"},       {"你好", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chinese_question_word(c.text), c.expected) << c.text;
}

TEST(QuestionFocusTest, QuestionWordsStemsAndRepeats) {
  for (const char* word : {"who", "whos", "would", "which", "언제", "누구를", "어떡해"})
    EXPECT_TRUE(is_question_word(word)) << word;
  for (const char* word : {"whose", "Who", "qué", "什么", "", "wher"})
    EXPECT_FALSE(is_question_word(word)) << word;

  struct StemCase {
    const char* token;
    const char* expected;
  };
  const StemCase stems[] = {
      {"running", "run"},
      {"the", "the"},  // the stemming tokenizer keeps stopwords
      {"!!!", "!!!"},  // no token at all: the token itself
      {"who's", "who"},
  };
  for (const auto& c : stems)
    EXPECT_EQ(stem_token(c.token), c.expected) << c.token;

  EXPECT_EQ(dedup({"a", "b", "a", "c", "b", ""}), (std::vector<std::string>{"a", "b", "c", ""}));
  EXPECT_EQ(dedup({}), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvarin::query::question_focus
