#include "query/question_focus.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "text/lang.hpp"
#include "text/query_expansion.hpp"
#include "text/tokenizer.hpp"

namespace kelvarin::query::question_focus {

namespace {

bool in(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_accented_spanish_question_word(std::string_view token) {
  return in(token, {"qué", "quién", "quiénes", "cuál", "cuáles", "cómo", "dónde", "cuándo",
                    "cuánto", "cuánta", "cuántos", "cuántas"});
}

// The Chinese question words in table order: ties between words that start together go to the
// longer one, then to the one listed first.
constexpr std::array<std::string_view, 20> kChineseQuestionWords = {
    "为什么", "怎么样", "什么样", "多少", "什么", "怎么", "怎样", "如何", "为何", "哪里",
    "哪儿",   "何时",   "何处",   "何地", "谁",   "哪",   "几",   "啥",   "吗",   "呢"};

// Tokens that are Chinese question words, and characters that mark a token as a question.
bool is_chinese_question_token(std::string_view token) {
  return std::find(kChineseQuestionWords.begin(), kChineseQuestionWords.end(), token) !=
         kChineseQuestionWords.end();
}

bool has_chinese_question_character(std::string_view token) {
  for (const std::string_view c : {"何", "几", "吗", "呢", "哪", "啥", "谁"}) {
    if (token.find(c) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool is_question_word(std::string_view word) {
  return in(word, {"who",    "why",    "how",    "what",   "when",   "whom",   "whos",   "where",
                   "which",  "would",  "뭐",     "왜",     "누구",   "누가",   "무엇",   "무슨",
                   "어디",   "언제",   "얼마",   "어느",   "어떤",   "누구를", "누구의", "무엇을",
                   "무엇이", "어디에", "어디서", "얼마나", "어떻게", "어떡해"});
}

bool is_question_phrase_word(std::string_view next) {
  return in(next, {"long", "far", "often", "much", "many"});
}

std::optional<std::string> chinese_question_word(std::string_view text) {
  std::optional<std::string_view> best;
  std::size_t best_at = std::string_view::npos;
  for (const std::string_view word : kChineseQuestionWords) {
    const std::size_t at = text.find(word);
    if (at == std::string_view::npos) continue;
    if (!best || at < best_at || (at == best_at && word.size() > best->size())) {
      best = word;
      best_at = at;
    }
  }
  if (!best) return std::nullopt;
  return std::string(*best);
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
