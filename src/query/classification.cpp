#include "query/classification.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <unordered_set>

#include "query/question_focus.hpp"
#include "query/question_words.hpp"
#include "text/query_expansion.hpp"
#include "text/reasoning_rules.hpp"
#include "text/tokenizer.hpp"

namespace kelvarin::query::classification {

namespace {

namespace unicode = common::unicode;
using question_words::chinese_question_word;
using question_words::is_question_word;
using question_words::kAuxiliary;
using question_words::kInterrogative;

bool has_cue(std::string_view text, std::string_view cue) {
  return text.find(cue) != std::string_view::npos;
}

bool has_any_cue(std::string_view text, std::initializer_list<std::string_view> cues) {
  return std::any_of(cues.begin(), cues.end(),
                     [&](std::string_view cue) { return has_cue(text, cue); });
}

bool has_chinese_total_word(std::string_view q) {
  return has_any_cue(q, {"总共", "一共", "合计", "总计", "总额", "总和"});
}

bool is_han(char32_t cp) {
  return (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x2EBEF) ||
         (cp >= 0x2F800 && cp <= 0x2FA1D) || (cp >= 0x30000 && cp <= 0x323AF);
}

bool contains_han(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [cp, length] = detail::code_point_at(text, pos);
    if (is_han(cp)) return true;
    pos += length;
  }
  return false;
}

// The first word of `text` (split at White_Space), or empty.
std::string_view first_word_of(std::string_view text) {
  auto words = unicode::split_white_space(text);
  return words.empty() ? std::string_view() : words.front();
}

// `word` without the characters that are not alphanumeric at either end.
std::string_view strip_non_alphanumeric(std::string_view word) {
  std::size_t begin = word.size();
  std::size_t end = 0;
  for (const auto& c : unicode::code_points(word)) {
    if (!unicode::is_alphanumeric(c.code_point)) continue;
    begin = std::min(begin, c.offset);
    end = c.offset + c.length;
  }
  return begin < end ? word.substr(begin, end - begin) : std::string_view();
}

}  // namespace

std::optional<QuantityIntent> aggregate_intent(std::string_view q) {
  const bool english_advice =
      has_cue(q, "how many") && has_any_cue(q, {" should ", " should we", " should i", " allowed ",
                                                " maximum ", " minimum ", " limit "});
  if (has_any_cue(q, {"应该", "建议", "最多", "最少", "限制"})) {
    if (has_any_cue(q, {"多少", "几个", "几次"})) return std::nullopt;
    if (english_advice) return std::nullopt;
  }
  if (english_advice) return std::nullopt;

  if (has_cue(q, "how many") || q.starts_with("count ") ||
      has_any_cue(q,
                  {" number of ", " number of", "count the ", "times did i", "多少", "几个", "几次",
                   "数量", "cuántos", "cuántas", "cuantos", "cuantas", "número de", "numero de"})) {
    return has_chinese_total_word(q) ? QuantityIntent::kSum : QuantityIntent::kCount;
  }

  if (has_any_cue(q, {"how much", " total "}) || q.starts_with("total ") ||
      has_any_cue(q, {"combined", "in all", "sum "}) || has_chinese_total_word(q) ||
      has_any_cue(q, {"cuánto", "cuánta", "cuanta", "en total", "suma"}) ||
      (has_cue(q, "cuanto") && !has_cue(q, "en cuanto"))) {
    return QuantityIntent::kSum;
  }

  static constexpr std::string_view kCountPrefixes[] = {"몇"};
  static constexpr std::string_view kSumPrefixes[] = {"총", "합계", "얼마나"};
  if (token_starts_with(q, kCountPrefixes)) return QuantityIntent::kCount;
  if (token_starts_with(q, kSumPrefixes)) return QuantityIntent::kSum;
  return std::nullopt;
}

std::optional<QuantityIntent> quantity_intent(std::string_view lower) {
  if (has_cue(lower, "how many") || lower.starts_with("count ") || has_cue(lower, " number of") ||
      has_cue(lower, "count the ") || has_cue(lower, "times did i")) {
    return QuantityIntent::kCount;
  }
  if (has_cue(lower, "how much") || has_cue(lower, " total ") || lower.starts_with("total ") ||
      has_cue(lower, "combined") || has_cue(lower, "in all") || has_cue(lower, "sum ")) {
    return QuantityIntent::kSum;
  }
  return std::nullopt;
}

bool leading_count_question(std::string_view lower) {
  if (lower.starts_with("how many") || lower.starts_with("count ")) return true;
  return has_any_cue(lower, {" number of", "count the ", "times did i"});
}

bool count_phrase(std::string_view lower) {
  const std::vector<std::string>& phrases =
      text::reasoning_rules::reasoning_rules().query_count_phrases;
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](const std::string& phrase) { return has_cue(lower, phrase); });
}

bool token_starts_with(std::string_view text, std::span<const std::string_view> prefixes) {
  for (std::string_view token : unicode::split_white_space(text)) {
    for (std::string_view prefix : prefixes)
      if (token.starts_with(prefix)) return true;
  }
  return false;
}

std::optional<std::string> opening_interrogative(std::string_view query) {
  const std::string_view trimmed = unicode::trim_white_space(query);
  if (contains_han(trimmed)) return chinese_question_word(trimmed);
  const std::string_view word = strip_non_alphanumeric(first_word_of(trimmed));
  if (word.empty()) return std::nullopt;
  std::string lower = unicode::to_lower(word);
  if (!is_question_word(lower, kInterrogative)) return std::nullopt;
  return lower;
}

bool reads_as_question(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (trimmed.ends_with("?") || trimmed.ends_with("\xEF\xBC\x9F")) return true;  // U+FF1F
  if (chinese_question_word(trimmed)) return true;
  const std::string_view word = first_word_of(trimmed);
  return !word.empty() && is_question_word(unicode::to_lower(word), kInterrogative | kAuxiliary);
}

std::optional<std::string_view> analysis_question_word(std::string_view lower) {
  const std::vector<std::string_view> words =
      unicode::split_white_space(unicode::trim_white_space(lower));
  if (words.empty()) return std::nullopt;
  const std::span<const question_words::QuestionWord> english =
      question_words::english_question_words();
  const bool recorded =
      std::any_of(english.begin(), english.end(), [&](const question_words::QuestionWord& entry) {
        return (entry.uses & question_words::kAnalysisSpan) != 0 && entry.word == words.front();
      });
  if (!recorded) return std::nullopt;
  return words.front();
}

bool names_relative(std::string_view lower) {
  static constexpr std::array<std::string_view, 8> kRelativeWords = {
      "relative", "family", "cousin", "sister", "brother", "aunt", "uncle", "grandparent"};
  return std::any_of(kRelativeWords.begin(), kRelativeWords.end(),
                     [&](std::string_view word) { return has_cue(lower, word); });
}

bool activity_seeking(std::string_view lower) {
  if (lower.starts_with("what does ") || lower.starts_with("what do ") ||
      lower.starts_with("what did ")) {
    return true;
  }
  if (!lower.starts_with("what ")) return false;
  static constexpr std::string_view kPhrases[] = {
      " face ",        " faces ",      " faced ",      " experience ", " experiences ",
      " experienced ", " deal with ",  " deals with ", " dealt with ", " suffer ",
      " suffers ",     " suffered ",   " undergo ",    " undergoes ",  " underwent ",
      " encounter ",   " encounters ", " encountered "};
  return std::any_of(std::begin(kPhrases), std::end(kPhrases),
                     [&](std::string_view phrase) { return has_cue(lower, phrase); });
}

namespace {

bool is_connection_word_character(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  }
  return unicode::is_alphanumeric(cp);
}

// `seen` holds each word added so far as its two flags followed by its key: a long text stays
// linear.
void add_connection_word(std::vector<ConnectionWord>& words, std::unordered_set<std::string>& seen,
                         std::string_view stretch) {
  if (stretch.size() <= 1) return;
  ConnectionWord word;
  word.key = text::query_expansion::normalize_for_index(stretch);
  if (word.key.size() < 2 || text::tokenizer::is_stopword(word.key, true)) return;
  word.capitalised = stretch.front() >= 'A' && stretch.front() <= 'Z';
  word.has_digit =
      std::any_of(stretch.begin(), stretch.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::string identity{word.capitalised ? 'C' : 'c', word.has_digit ? 'D' : 'd'};
  identity += word.key;
  if (seen.insert(std::move(identity)).second) words.push_back(std::move(word));
}

}  // namespace

std::vector<ConnectionWord> connection_words(std::string_view text) {
  std::vector<ConnectionWord> words;
  std::unordered_set<std::string> seen;
  std::size_t start = 0;
  bool in_stretch = false;
  for (const unicode::CodePoint& cp : unicode::code_points(text)) {
    const bool word = cp.valid && is_connection_word_character(cp.code_point);
    if (word && !in_stretch) {
      start = cp.offset;
      in_stretch = true;
    } else if (!word && in_stretch) {
      add_connection_word(words, seen, text.substr(start, cp.offset - start));
      in_stretch = false;
    }
  }
  if (in_stretch) add_connection_word(words, seen, text.substr(start));
  return words;
}

std::unordered_set<std::string> simple_terms(std::string_view text) {
  std::unordered_set<std::string> terms;
  std::string buffer;
  for_each_simple_term(text, buffer, [&](std::string_view term) { terms.emplace(term); });
  return terms;
}

QueryClassification classify(std::string_view text) {
  const std::string lower = unicode::to_lower(text);
  QueryClassification c;
  c.aggregate_intent = aggregate_intent(lower);
  c.quantity_intent = quantity_intent(lower);
  c.leading_count_question = leading_count_question(lower);
  c.count_phrase = count_phrase(lower);
  c.question_word = opening_interrogative(text);
  if (const std::optional<std::string_view> word = analysis_question_word(lower))
    c.analysis_question_word = std::string(*word);
  c.lang = text::lang::detect_lang(text);
  // The cut text is the text itself unless the text is longer: no second detection then.
  c.expansion_lang = text.size() <= kMaxTermQueryBytes ? c.lang : expansion_lang(text);
  c.names_relative = names_relative(lower);
  c.activity_seeking = activity_seeking(lower);
  std::unordered_set<std::string> terms = simple_terms(text);
  c.simple_terms.assign(std::make_move_iterator(terms.begin()),
                        std::make_move_iterator(terms.end()));
  std::sort(c.simple_terms.begin(), c.simple_terms.end());

  question_focus::FocusForms focus = question_focus::focus_forms(text, c.lang);
  c.focus_terms = std::move(focus.focus.focus_terms);
  c.focus_keys = std::move(focus.keys);
  c.focus_tokens = std::move(focus.tokens);
  // Each term once, in text order; the set beside the list keeps a long text linear.
  std::unordered_set<std::string> seen;
  const auto add_once = [&seen](std::vector<std::string>& terms, std::string& term) {
    if (seen.insert(term).second) terms.push_back(std::move(term));
  };
  for (std::string& token : text::tokenizer::tokenize(text, true)) {
    if (!text::tokenizer::is_stopword(token, true)) add_once(c.stemmed_terms, token);
  }
  seen.clear();
  for (std::string& token : focus.literal_tokens) {
    if (!text::tokenizer::is_stopword_for_lang(token, false, c.lang))
      add_once(c.literal_terms, token);
  }
  c.connection_words = connection_words(text);
  c.lexical_terms = query_terms::prepare_query_terms(text, c.expansion_lang);
  if (c.lexical_terms)
    c.surface_forms = query_terms::surface_forms(text, c.lexical_terms->query_terms);
  return c;
}

}  // namespace kelvarin::query::classification
