// The two analyzers of the full-text index, as engine-neutral token streams.
//
// "default" (CjkTokenizer): words of Latin and other alphabetic scripts lower-cased, plus a
// diacritic-folded variant at the same position; Han text as single characters and adjacent
// pairs, each at a position of its own; Hangul words as written plus their particle-free form at
// the next position. "subword" (SubwordTokenizer): every alphanumeric word lower-cased, plus its
// English Snowball stem at the same position. Neither drops stopwords.
//
//   auto stream = index::cjk_tokenizer::CjkTokenizer{}.token_stream("Café au lait");
//   while (stream.advance()) use(stream.token());   // café@0 cafe@0 au@1 lait@2
//
// A stream computes all its tokens when it is created; tokenizers are stateless and any number of
// threads may tokenize at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarin::index::cjk_tokenizer {

// One token of a field text.
struct Token {
  uint64_t offset_from = 0;      // byte offset where the token's source starts
  uint64_t offset_to = 0;        // byte offset just after the token's source
  uint64_t position = 0;         // counted from 0 per field text
  std::string text;              // the token text
  uint64_t position_length = 1;  // always 1

  bool operator==(const Token&) const = default;
};

// Words longer than this many bytes (after lower-casing) make no token and take no position.
inline constexpr size_t kMaxWordBytes = 39;

// A token list with a cursor: advance() moves to the next token and says whether there is one
// (so the first call selects the first token); token() is valid only after advance() returned
// true.
class BufferedTokenStream {
 public:
  explicit BufferedTokenStream(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  bool advance() {
    if (cursor_ <= tokens_.size()) ++cursor_;
    return cursor_ <= tokens_.size();
  }
  const Token& token() const { return tokens_[cursor_ - 1]; }
  Token& token_mut() { return tokens_[cursor_ - 1]; }

  // Every token of the text, whatever the cursor.
  const std::vector<Token>& tokens() const { return tokens_; }

 private:
  std::vector<Token> tokens_;
  size_t cursor_ = 0;  // 1-based index of the current token; 0 before the first advance
};

class CjkTokenStream : public BufferedTokenStream {
 public:
  using BufferedTokenStream::BufferedTokenStream;
};

class SubwordTokenStream : public BufferedTokenStream {
 public:
  using BufferedTokenStream::BufferedTokenStream;
};

// The "default" analyzer.
struct CjkTokenizer {
  static constexpr std::string_view kName = "default";
  CjkTokenStream token_stream(std::string_view text) const;
};

// The "subword" analyzer.
struct SubwordTokenizer {
  static constexpr std::string_view kName = "subword";
  SubwordTokenStream token_stream(std::string_view text) const;
};

// One character of a run: its bytes in the text and where they start.
struct RunChar {
  std::string_view bytes;
  size_t offset;
};

// Building blocks of the analyzers. Each appends to `tokens` and advances `position` by one per
// emitted unit; variants that share a unit's position do not advance it.

// One word of the "default" analyzer spanning [offset_from, offset_to): its lower-case form and,
// when different, its diacritic-folded form, both at one position. A word of more than
// kMaxWordBytes bytes after lower-casing gives nothing.
void push_default_token(std::vector<Token>& tokens, uint64_t& position, std::string_view word,
                        size_t offset_from, size_t offset_to);

// One word of the "subword" analyzer: its lower-case form and, when different, its stem, both at
// one position; the same length limit.
void push_subword_tokens(std::vector<Token>& tokens, uint64_t& position, std::string_view word,
                         size_t offset_from, size_t offset_to);

// One Han run: c1, c1c2, c2, ..., cn, each at a position of its own.
void push_han_tokens(std::vector<Token>& tokens, uint64_t& position,
                     std::span<const RunChar> chars);

// One Hangul run as one word: the word and, when different, its particle-free form at the next
// position, both with the offsets of the whole run; a form of 40 bytes or more is skipped.
void push_hangul_tokens(std::vector<Token>& tokens, uint64_t& position,
                        std::span<const RunChar> chars);

}  // namespace kelvarin::index::cjk_tokenizer
