/*
 * Cuts field text into tokens and keeps the analyzers that do so under their names. Both concrete
 * analyzers do the work in analyze(), and their token_stream() wraps the finished list in a
 * VectorTokenStream. The base analyze() runs the other way and drains token_stream(), so a
 * subclass whose stream is built from analyze() must override analyze() too, or the two would call
 * each other without end.
 */
#include "fulltext/analyzer.hpp"

#include "common/ascii.hpp"

namespace kelvarin::fulltext {

void Analyzer::analyze(std::string_view text, std::vector<Token>& out) const {
  auto stream = token_stream(text);
  while (stream->advance())
    out.push_back(stream->token());
}

std::unique_ptr<TokenStream> RawAnalyzer::token_stream(std::string_view text) const {
  std::vector<Token> tokens;
  analyze(text, tokens);
  return std::make_unique<VectorTokenStream>(std::move(tokens));
}

void RawAnalyzer::analyze(std::string_view text, std::vector<Token>& out) const {
  if (text.empty()) return;
  out.push_back(Token{0, text.size(), 0, std::string(text), 1});
}

std::unique_ptr<TokenStream> SimpleAnalyzer::token_stream(std::string_view text) const {
  std::vector<Token> tokens;
  analyze(text, tokens);
  return std::make_unique<VectorTokenStream>(std::move(tokens));
}

void SimpleAnalyzer::analyze(std::string_view text, std::vector<Token>& out) const {
  constexpr size_t kMaxWordBytes = 39;
  uint64_t position = 0;
  size_t i = 0;
  const size_t n = text.size();
  // Bytes of 0x80 and above match no range, so a multi-byte UTF-8 letter ends a word: "café" gives
  // "caf".
  auto is_word = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  while (i < n) {
    while (i < n && !is_word(static_cast<unsigned char>(text[i])))
      ++i;
    size_t start = i;
    while (i < n && is_word(static_cast<unsigned char>(text[i])))
      ++i;
    // An empty run means the text ended in separators, or was empty from the start.
    if (i == start) break;
    if (i - start > kMaxWordBytes) continue;
    // For "Hi, Bob" this gives "hi" (bytes 0 to 2, position 0) and "bob" (bytes 4 to 7, position
    // 1).
    Token& token = out.emplace_back();
    token.offset_from = start;
    token.offset_to = i;
    token.position = position++;
    token.text.assign(text.data() + start, i - start);
    common::ascii::lower_in_place(token.text);
  }
}

AnalyzerRegistry::AnalyzerRegistry() : table_(std::make_shared<Table>()) {
  table_->by_name.emplace("raw", std::make_shared<RawAnalyzer>());
  table_->by_name.emplace("simple", std::make_shared<SimpleAnalyzer>());
}

void AnalyzerRegistry::register_analyzer(std::string name,
                                         std::shared_ptr<const Analyzer> analyzer) {
  std::lock_guard lock(table_->mu);
  table_->by_name.insert_or_assign(std::move(name), std::move(analyzer));
}

std::shared_ptr<const Analyzer> AnalyzerRegistry::get(std::string_view name) const {
  std::lock_guard lock(table_->mu);
  auto it = table_->by_name.find(name);
  // The shared pointer is copied while the lock is held, so a caller's analyzer stays alive even
  // if its name is registered again later.
  return it == table_->by_name.end() ? nullptr : it->second;
}

}  // namespace kelvarin::fulltext
