/*
 * Builds query trees, prints them, and turns free text into them. Each factory fills a fresh node
 * and hands it to a Query that holds it as const, so a node is written only before its Query
 * exists. The parser validates its default fields first, then analyzes the text word by word and
 * assembles the results through those same factories. Boosts and the conjunction setting are read
 * during parsing, so they must be set before it.
 */
#include "fulltext/query.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "fulltext/error.hpp"

namespace kelvarin::fulltext {

namespace {

std::shared_ptr<Query::Node> make_node(Query::Kind kind) {
  auto node = std::make_shared<Query::Node>();
  node->kind = kind;
  return node;
}

}  // namespace

// Even an empty query owns a node, which lets kind() and to_string() dereference node_ without a
// null check. A moved-from Query has given its node away and must be assigned again before such a
// call.
Query::Query() : node_(make_node(Kind::kEmpty)) {}

Query::Kind Query::kind() const {
  return node_->kind;
}

Query Query::term(Field field, std::string text) {
  auto node = make_node(Kind::kTerm);
  node->field = field;
  node->terms.push_back(std::move(text));
  return Query(std::move(node));
}

Query Query::term_ignoring_freqs(Field field, std::string text) {
  auto node = make_node(Kind::kTerm);
  node->field = field;
  node->terms.push_back(std::move(text));
  node->ignore_freqs = true;
  return Query(std::move(node));
}

Query Query::term_set(Field field, std::vector<std::string> terms) {
  // unique() drops only adjacent duplicates, so the sort has to come first: {"b", "a", "b"}
  // becomes a, b, b and then a, b.
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  auto node = make_node(Kind::kTermSet);
  node->field = field;
  node->terms = std::move(terms);
  return Query(std::move(node));
}

Query Query::phrase(Field field, std::vector<PhraseSlot> slots) {
  // The sort is stable, so slots given with the same offset keep the caller's order; they stay
  // separate slots and are not merged.
  std::stable_sort(slots.begin(), slots.end(),
                   [](const PhraseSlot& a, const PhraseSlot& b) { return a.offset < b.offset; });
  auto node = make_node(Kind::kPhrase);
  node->field = field;
  node->slots = std::move(slots);
  return Query(std::move(node));
}

Query Query::phrase(Field field, const std::vector<std::string>& words) {
  std::vector<PhraseSlot> slots;
  for (size_t i = 0; i < words.size(); ++i) {
    slots.push_back(PhraseSlot{static_cast<uint32_t>(i), {words[i]}});
  }
  return phrase(field, std::move(slots));
}

Query Query::fuzzy(Field field, std::string text) {
  auto node = make_node(Kind::kFuzzy);
  node->field = field;
  node->terms.push_back(std::move(text));
  return Query(std::move(node));
}

Query Query::boolean(std::vector<Clause> clauses) {
  auto node = make_node(Kind::kBoolean);
  node->clauses = std::move(clauses);
  return Query(std::move(node));
}

Query Query::boost(Query query, float factor) {
  auto node = make_node(Kind::kBoost);
  node->inner.push_back(std::move(query));
  node->boost = factor;
  return Query(std::move(node));
}

std::string Query::to_string(const Schema& schema) const {
  const Node& n = *node_;
  // A query does not remember its schema, so it may be printed against one that lacks the field.
  // field_entry() indexes without a bounds check, hence the test here; an unknown field 7 prints
  // as #7.
  auto name = [&](Field f) -> std::string {
    return f.id < schema.num_fields() ? schema.field_entry(f).name : fmt::format("#{}", f.id);
  };
  switch (n.kind) {
    case Kind::kEmpty:
      return "<empty>";
    case Kind::kTerm:
      return fmt::format("{}:{}{}", name(n.field), n.terms[0], n.ignore_freqs ? "!" : "");
    case Kind::kFuzzy:
      return fmt::format("{}:{}~1", name(n.field), n.terms[0]);
    case Kind::kTermSet:
      return fmt::format("{}:IN[{}]", name(n.field), fmt::join(n.terms, " "));
    case Kind::kPhrase: {
      std::string out = name(n.field) + ":\"";
      for (size_t i = 0; i < n.slots.size(); ++i) {
        if (i > 0) out += ' ';
        // An offset is printed only where it differs from the slot's index, so gaps show: "a" at 0
        // and "b" at 2 print as "a @2b".
        if (n.slots[i].offset != i) out += fmt::format("@{}", n.slots[i].offset);
        out += fmt::format("{}", fmt::join(n.slots[i].alternatives, "|"));
      }
      return out + "\"";
    }
    case Kind::kBoolean: {
      std::string out = "(";
      for (size_t i = 0; i < n.clauses.size(); ++i) {
        if (i > 0) out += ' ';
        if (n.clauses[i].occur == Occur::kMust) out += '+';
        out += n.clauses[i].query.to_string(schema);
      }
      return out + ")";
    }
    case Kind::kBoost:
      return fmt::format("{}^{}", n.inner[0].to_string(schema), n.boost);
  }
  return "";
}

// ---- QueryParser -------------------------------------------------------------------------------

QueryParser::QueryParser(Schema schema, std::vector<Field> default_fields,
                         AnalyzerRegistry analyzers)
    : schema_(std::move(schema)),
      default_fields_(std::move(default_fields)),
      boosts_(schema_.num_fields(), 1.0f),
      analyzers_(std::move(analyzers)) {}

// An id outside the schema is ignored. boosts_ has one element per schema field, which is what
// lets parse() index it by any id it has validated.
void QueryParser::set_field_boost(Field field, float boost) {
  if (field.id < boosts_.size()) boosts_[field.id] = boost;
}

Result<Query> QueryParser::parse(std::string_view text) const {
  // Check the fields and fetch their analyzers once.
  std::vector<std::shared_ptr<const Analyzer>> analyzers;
  // analyzers[f] must stay paired with default_fields_[f], because the word loop uses one index
  // for both. A bad field fails the parse even when the text is empty.
  for (Field field : default_fields_) {
    // This has to precede field_entry(), which does not check the id.
    if (field.id >= schema_.num_fields()) {
      return make_error(ErrorKind::kInvalidArgument,
                        fmt::format("default field {} is not in the schema", field.id));
    }
    const FieldEntry& entry = schema_.field_entry(field);
    if (!entry.options.indexed) {
      return make_error(ErrorKind::kInvalidArgument,
                        fmt::format("default field \"{}\" is not indexed", entry.name));
    }
    auto analyzer = analyzers_.get(entry.options.analyzer);
    if (!analyzer) {
      return make_error(ErrorKind::kInvalidArgument,
                        fmt::format("no analyzer named \"{}\" is registered (field \"{}\")",
                                    entry.options.analyzer, entry.name));
    }
    analyzers.push_back(std::move(analyzer));
  }

  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::vector<Query::Clause> top;
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i]))
      ++i;
    size_t start = i;
    while (i < text.size() && !is_space(text[i]))
      ++i;
    // Only trailing white space leads here: the first inner loop ran to the end of the text and
    // left no word.
    if (i == start) break;
    std::string_view word = text.substr(start, i - start);

    std::vector<Query::Clause> per_field;
    for (size_t f = 0; f < default_fields_.size(); ++f) {
      const Field field = default_fields_[f];
      tokens.clear();
      analyzers[f]->analyze(word, tokens);
      // A word this field's analyzer reduces to nothing adds no clause for the field; other fields
      // may still match it.
      if (tokens.empty()) continue;
      // The grouping below compares each token with the last slot only, so equal positions must be
      // adjacent. Stability keeps the analyzer's order among alternatives.
      std::stable_sort(tokens.begin(), tokens.end(),
                       [](const Token& a, const Token& b) { return a.position < b.position; });
      // Group the tokens by position; equal texts at one position count once.
      std::vector<PhraseSlot> slots;
      // Offsets count from the word's first token, so positions 3, 3, 5 become offsets 0, 0, 2:
      // two slots, the first with up to two alternatives, and the gap is preserved.
      const uint64_t first = tokens.front().position;
      for (const Token& token : tokens) {
        const auto offset = static_cast<uint32_t>(token.position - first);
        if (slots.empty() || slots.back().offset != offset) slots.push_back({offset, {}});
        auto& alts = slots.back().alternatives;
        // A repeated text would otherwise become a second should clause below and add its score
        // twice.
        if (std::find(alts.begin(), alts.end(), token.text) == alts.end()) {
          alts.push_back(token.text);
        }
      }
      Query q;
      // One position needs no phrase: a single text becomes a plain term, several become an OR of
      // terms. This path also works for fields without positions.
      if (slots.size() == 1) {
        auto& alts = slots[0].alternatives;
        if (alts.size() == 1) {
          q = Query::term(field, std::move(alts[0]));
        } else {
          std::vector<Query::Clause> alternatives;
          for (auto& alt : alts) {
            alternatives.push_back({Occur::kShould, Query::term(field, std::move(alt))});
          }
          q = Query::boolean(std::move(alternatives));
        }
      } else {
        const FieldEntry& entry = schema_.field_entry(field);
        // One such word fails the whole parse, even if other default fields could have matched it.
        if (!entry.has_positions()) {
          return make_error(ErrorKind::kInvalidArgument,
                            fmt::format("\"{}\" needs a phrase but field \"{}\" has no positions",
                                        word, entry.name));
        }
        q = Query::phrase(field, std::move(slots));
      }
      // The boost wraps the field's whole query for this word, alternatives included. A factor of
      // 1 would not change the score, so no node is spent on it.
      if (boosts_[field.id] != 1.0f) q = Query::boost(std::move(q), boosts_[field.id]);
      per_field.push_back({Occur::kShould, std::move(q)});
    }
    // Skipping matters with conjunction on: a must clause around an empty boolean could never
    // match, so one word without tokens would empty the whole result.
    if (per_field.empty()) continue;
    // With words x, y and fields a, b, conjunction gives (+(a:x b:x) +(a:y b:y)), where each word
    // needs a match in some field. Otherwise the clauses stay flat: (a:x b:x a:y b:y).
    if (conjunction_) {
      top.push_back({Occur::kMust, per_field.size() == 1 ? std::move(per_field[0].query)
                                                         : Query::boolean(std::move(per_field))});
    } else {
      for (auto& clause : per_field)
        top.push_back(std::move(clause));
    }
  }
  if (top.empty()) return Query::empty();
  // A lone should clause means the same without its boolean, so it is returned bare; a lone must
  // clause keeps the wrapper.
  if (top.size() == 1 && top[0].occur == Occur::kShould) return std::move(top[0].query);
  return Query::boolean(std::move(top));
}

}  // namespace kelvarin::fulltext
