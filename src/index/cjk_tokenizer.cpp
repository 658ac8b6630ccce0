#include "index/cjk_tokenizer.hpp"

#include "common/unicode.hpp"
#include "text/lang.hpp"
#include "text/porter_stemmer.hpp"
#include "text/tokenizer.hpp"

namespace kelvarin::index::cjk_tokenizer {

namespace unicode = common::unicode;

namespace {

void emit(std::vector<Token>& tokens, std::string text, size_t from, size_t to, uint64_t position) {
  tokens.push_back(Token{from, to, position, std::move(text), 1});
}

bool fits(std::string_view lowered) {
  return !lowered.empty() && lowered.size() <= kMaxWordBytes;
}

bool is_word_char(const unicode::CodePoint& c) {
  return c.valid && unicode::is_alphanumeric(c.code_point);
}

}  // namespace

void push_default_token(std::vector<Token>& tokens, uint64_t& position, std::string_view word,
                        size_t offset_from, size_t offset_to) {
  std::string lower = unicode::to_lower(word);
  if (!fits(lower)) return;
  std::string folded = text::tokenizer::fold_diacritics(lower);
  const bool differs = folded != lower;
  emit(tokens, std::move(lower), offset_from, offset_to, position);
  if (differs) emit(tokens, std::move(folded), offset_from, offset_to, position);
  ++position;
}

void push_subword_tokens(std::vector<Token>& tokens, uint64_t& position, std::string_view word,
                         size_t offset_from, size_t offset_to) {
  std::string lower = unicode::to_lower(word);
  if (!fits(lower)) return;
  std::string stem = text::porter_stemmer::stemmer().stem(lower);
  const bool differs = stem != lower;
  emit(tokens, std::move(lower), offset_from, offset_to, position);
  if (differs) emit(tokens, std::move(stem), offset_from, offset_to, position);
  ++position;
}

void push_han_tokens(std::vector<Token>& tokens, uint64_t& position,
                     std::span<const RunChar> chars) {
  for (size_t i = 0; i < chars.size(); ++i) {
    const RunChar& c = chars[i];
    emit(tokens, std::string(c.bytes), c.offset, c.offset + c.bytes.size(), position++);
    if (i + 1 < chars.size()) {
      const RunChar& next = chars[i + 1];
      std::string pair;
      pair.reserve(c.bytes.size() + next.bytes.size());
      pair.append(c.bytes).append(next.bytes);
      emit(tokens, std::move(pair), c.offset, next.offset + next.bytes.size(), position++);
    }
  }
}

void push_hangul_tokens(std::vector<Token>& tokens, uint64_t& position,
                        std::span<const RunChar> chars) {
  if (chars.empty()) return;
  std::string word;
  for (const RunChar& c : chars)
    word.append(c.bytes);
  const size_t from = chars.front().offset;
  const size_t to = chars.back().offset + chars.back().bytes.size();
  for (const std::string& form : text::tokenizer::hangul_eojeol_tokens(word)) {
    // The limit is on the form as written; Hangul has no case, lower-casing is for the rest.
    if (form.size() > kMaxWordBytes) continue;
    emit(tokens, unicode::to_lower(form), from, to, position++);
  }
}

CjkTokenStream CjkTokenizer::token_stream(std::string_view text) const {
  enum class Pending { kNone, kWord, kHan, kHangul };
  std::vector<Token> tokens;
  uint64_t position = 0;
  Pending pending = Pending::kNone;
  size_t word_start = 0;
  size_t word_end = 0;
  std::vector<RunChar> run;

  const auto flush = [&] {
    switch (pending) {
      case Pending::kNone:
        break;
      case Pending::kWord:
        push_default_token(tokens, position, text.substr(word_start, word_end - word_start),
                           word_start, word_end);
        break;
      case Pending::kHan:
        push_han_tokens(tokens, position, run);
        break;
      case Pending::kHangul:
        push_hangul_tokens(tokens, position, run);
        break;
    }
    pending = Pending::kNone;
    run.clear();
  };

  for (const auto& c : unicode::code_points(text)) {
    Pending kind = Pending::kNone;
    if (text::lang::is_han(c.code_point)) {
      kind = Pending::kHan;
    } else if (text::lang::is_hangul(c.code_point)) {
      kind = Pending::kHangul;
    } else if (is_word_char(c)) {
      kind = Pending::kWord;
    }
    if (kind != pending) flush();
    switch (kind) {
      case Pending::kNone:
        break;
      case Pending::kWord:
        if (pending == Pending::kNone) word_start = c.offset;
        word_end = c.offset + c.length;
        break;
      case Pending::kHan:
      case Pending::kHangul:
        run.push_back({text.substr(c.offset, c.length), c.offset});
        break;
    }
    pending = kind;
  }
  flush();
  return CjkTokenStream(std::move(tokens));
}

SubwordTokenStream SubwordTokenizer::token_stream(std::string_view text) const {
  std::vector<Token> tokens;
  uint64_t position = 0;
  size_t word_start = std::string_view::npos;
  const auto flush = [&](size_t end) {
    if (word_start == std::string_view::npos) return;
    push_subword_tokens(tokens, position, text.substr(word_start, end - word_start), word_start,
                        end);
    word_start = std::string_view::npos;
  };
  for (const auto& c : unicode::code_points(text)) {
    if (is_word_char(c)) {
      if (word_start == std::string_view::npos) word_start = c.offset;
    } else {
      flush(c.offset);
    }
  }
  flush(text.size());
  return SubwordTokenStream(std::move(tokens));
}

}  // namespace kelvarin::index::cjk_tokenizer
