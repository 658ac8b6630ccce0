#include "query/question_focus.hpp"

#include <algorithm>
#include <initializer_list>
#include <span>
#include <unordered_set>

#include "query/classification.hpp"
#include "text/lang.hpp"
#include "text/query_expansion.hpp"
#include "text/tokenizer.hpp"

namespace kelvarin::query::question_focus {

namespace {

bool in(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_accented_spanish_question_word(std::string_view token) {
  return classification::is_question_word(token, classification::kFocusAccented);
}

// Tokens that are Chinese question words, and characters that mark a token as a question.
bool is_chinese_question_token(std::string_view token) {
  const std::span<const std::string_view> words = classification::chinese_question_words();
  return std::find(words.begin(), words.end(), token) != words.end();
}

bool has_chinese_question_character(std::string_view token) {
  for (const std::string_view c : {"何", "几", "吗", "呢", "哪", "啥", "谁"}) {
    if (token.find(c) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool is_question_word(std::string_view word) {
  return classification::is_question_word(word, classification::kFocusStem);
}

bool is_question_phrase_word(std::string_view next) {
  return in(next, {"long", "far", "often", "much", "many"});
}

std::optional<std::string> chinese_question_word(std::string_view text) {
  return classification::chinese_question_word(text);
}

std::string stem_token(std::string_view token) {
  std::vector<std::string> stems = text::tokenizer::tokenize(token, true);
  if (stems.empty()) return std::string(token);
  return std::move(stems.front());
}

std::vector<std::string> dedup(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& text : texts) {
    if (seen.insert(text).second) out.push_back(text);
  }
  return out;
}

QuestionFocus identify_focus(std::string_view query) {
  const std::vector<std::string> tokens = text::tokenizer::tokenize(query, false);
  const text::lang::Lang language = text::lang::detect_lang(query);
  std::vector<std::string> stems;
  stems.reserve(tokens.size());
  for (const std::string& token : tokens)
    stems.push_back(stem_token(token));

  QuestionFocus focus;
  for (const std::string& token : tokens) {
    if (is_accented_spanish_question_word(token)) {
      focus.question_word = token;
      break;
    }
  }
  for (std::size_t i = 0; i < tokens.size() && !focus.question_word; ++i) {
    if (is_question_word(stems[i])) focus.question_word = tokens[i];
  }
  if (!focus.question_word) focus.question_word = chinese_question_word(query);

  std::vector<std::string> kept;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    const std::string& stem = stems[i];
    const bool in_question_phrase =
        i > 0 && tokens[i - 1] == "how" && is_question_phrase_word(token);
    if (in_question_phrase || is_question_word(stem) || is_chinese_question_token(token) ||
        has_chinese_question_character(token) ||
        text::tokenizer::is_stopword_for_lang(stem, true, language) ||
        !text::query_expansion::is_expandable_concept(stem, language)) {
      continue;
    }
    kept.push_back(token);
  }
  focus.focus_terms = dedup(kept);
  return focus;
}

}  // namespace kelvarin::query::question_focus
