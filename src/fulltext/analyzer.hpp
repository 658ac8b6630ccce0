// Analyzers turn a field text into tokens. Several tokens may share a position: they are
// alternatives for the same word (for example a word and its accent-free form). Analyzers are
// registered on an index by name; the schema names them per field.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::fulltext {

struct Token {
  uint64_t offset_from = 0;  // byte offset where the token's source starts
  uint64_t offset_to = 0;    // byte offset just after the token's source
  uint64_t position = 0;     // counted from 0 per field text
  std::string text;
  uint64_t position_length = 1;

  friend bool operator==(const Token&, const Token&) = default;
};

// A cursor over the tokens of one text. advance() moves to the next token and says whether there
// is one (the first call selects the first token); token() is valid only after advance() returned
// true.
class TokenStream {
 public:
  virtual ~TokenStream() = default;
  virtual bool advance() = 0;
  virtual const Token& token() const = 0;
  virtual Token& token_mut() = 0;
};

// A stream over a token list computed in advance.
class VectorTokenStream final : public TokenStream {
 public:
  explicit VectorTokenStream(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}
  bool advance() override { return ++next_ <= tokens_.size(); }
  const Token& token() const override { return tokens_[next_ - 1]; }
  Token& token_mut() override { return tokens_[next_ - 1]; }

 private:
  std::vector<Token> tokens_;
  size_t next_ = 0;  // one past the current token
};

class Analyzer {
 public:
  virtual ~Analyzer() = default;
  virtual std::unique_ptr<TokenStream> token_stream(std::string_view text) const = 0;
  // Appends the tokens of `text` to `out`. The default drains token_stream(); analyzers on hot
  // paths override it to skip the stream.
  virtual void analyze(std::string_view text, std::vector<Token>& out) const;
};

// The whole value is one token at position 0 (an empty value gives none).
class RawAnalyzer final : public Analyzer {
 public:
  std::unique_ptr<TokenStream> token_stream(std::string_view text) const override;
  void analyze(std::string_view text, std::vector<Token>& out) const override;
};

// Runs of ASCII letters and digits, lower-cased, one position each; every other byte separates.
// Words of 40 bytes or more are dropped and take no position.
class SimpleAnalyzer final : public Analyzer {
 public:
  std::unique_ptr<TokenStream> token_stream(std::string_view text) const override;
  void analyze(std::string_view text, std::vector<Token>& out) const override;
};

// Analyzers by name. Registering a name again replaces the analyzer. Thread-safe; copies of a
// registry share one table.
class AnalyzerRegistry {
 public:
  // A registry holding the built-in "raw" and "simple" analyzers.
  AnalyzerRegistry();

  void register_analyzer(std::string name, std::shared_ptr<const Analyzer> analyzer);
  // Null when no analyzer has that name.
  std::shared_ptr<const Analyzer> get(std::string_view name) const;

 private:
  struct Table {
    mutable std::mutex mu;
    std::map<std::string, std::shared_ptr<const Analyzer>, std::less<>> by_name;
  };
  std::shared_ptr<Table> table_;
};

}  // namespace kelvarin::fulltext
