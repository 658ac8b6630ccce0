// Queries. A Query is an immutable value: copies share the same tree, so a built query can be
// cached and searched from many threads at once.
//
// Scores: term and phrase queries score Okapi BM25 (k1 = 1.2, b = 0.75); fuzzy, term-set and
// empty queries score a constant 1.0; a boolean query scores the sum of the scores of the clauses
// that match; a boost multiplies its query's score.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "fulltext/analyzer.hpp"
#include "fulltext/schema.hpp"

namespace kelvarin::fulltext {

struct Term {
  Field field;
  std::string text;
  friend auto operator<=>(const Term&, const Term&) = default;
};

enum class Occur : uint8_t {
  kShould,  // optional: adds its score when it matches
  kMust,    // required
};

// One place of a phrase: the offset from the phrase's first place, and the terms any one of
// which fills it.
struct PhraseSlot {
  uint32_t offset = 0;
  std::vector<std::string> alternatives;
};

class Query {
 public:
  enum class Kind : uint8_t { kEmpty, kTerm, kTermSet, kPhrase, kFuzzy, kBoolean, kBoost };
  struct Clause;
  struct Node;

  // Matches nothing.
  Query();
  static Query empty() { return Query(); }
  // BM25 over the term's frequency (a field without frequencies counts 1).
  static Query term(Field field, std::string text);
  // BM25 with the frequency taken as 1: a matching document counts the term once.
  static Query term_ignoring_freqs(Field field, std::string text);
  // Documents holding any of the terms; constant score 1.0. The terms are sorted and deduplicated.
  static Query term_set(Field field, std::vector<std::string> terms);
  // Documents where every slot is filled at its offset from a common start; BM25 over the number
  // of such starts. Slots are ordered by offset; an empty slot list matches nothing.
  static Query phrase(Field field, std::vector<PhraseSlot> slots);
  // The words at consecutive offsets, one alternative each.
  static Query phrase(Field field, const std::vector<std::string>& words);
  // Documents whose field holds a whole term within one edit of `text` (insertion, deletion,
  // substitution, or a swap of two neighbouring characters); constant score 1.0.
  static Query fuzzy(Field field, std::string text);
  // With no must clause a document must match at least one should clause.
  static Query boolean(std::vector<Clause> clauses);
  static Query boost(Query query, float factor);

  Kind kind() const;
  const Node& node() const { return *node_; }
  // A readable form for messages and tests, e.g. (content:musik~1^0.5 headings:"a b").
  std::string to_string(const Schema& schema) const;

 private:
  explicit Query(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

struct Query::Clause {
  Occur occur = Occur::kShould;
  Query query;
};

struct Query::Node {
  Kind kind = Kind::kEmpty;
  Field field;
  std::vector<std::string> terms;  // kTerm, kFuzzy: one; kTermSet: sorted, unique
  bool ignore_freqs = false;       // kTerm
  std::vector<PhraseSlot> slots;   // kPhrase
  std::vector<Clause> clauses;     // kBoolean
  std::vector<Query> inner;        // kBoost: one
  float boost = 1.0f;              // kBoost
};

// Parses free text over default fields. The text is split at white space into words; each word
// is analyzed with each default field's analyzer: tokens at one position are alternatives (any
// one matches), and a word whose tokens take several positions becomes a phrase whose places
// accept their alternatives. Every (word, field) query carries the field's boost; the words are
// joined by OR (or AND with conjunction on, where a word must match in at least one field).
class QueryParser {
 public:
  QueryParser(Schema schema, std::vector<Field> default_fields, AnalyzerRegistry analyzers);

  void set_field_boost(Field field, float boost);
  void set_conjunction_by_default(bool on) { conjunction_ = on; }

  // Errors (kInvalidArgument): a default field that is not indexed or whose analyzer is not
  // registered, or a word that needs a phrase in a field without positions.
  Result<Query> parse(std::string_view text) const;

 private:
  Schema schema_;
  std::vector<Field> default_fields_;
  std::vector<float> boosts_;  // per schema field
  AnalyzerRegistry analyzers_;
  bool conjunction_ = false;
};

}  // namespace kelvarin::fulltext
