// Shared pieces of the full-text engine tests: a small analyzer with accent variants, and helpers
// that build an index from texts.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "fulltext/analyzer.hpp"
#include "fulltext/error.hpp"
#include "fulltext/index.hpp"
#include "fulltext/searcher.hpp"

namespace kelvarin::fulltext::testing {

// Words are runs of ASCII letters/digits and non-ASCII bytes, lower-cased; a word holding "é"
// also yields its "e" form at the same position (as the program's own analyzer does).
class AccentAnalyzer final : public Analyzer {
 public:
  std::unique_ptr<TokenStream> token_stream(std::string_view text) const override {
    std::vector<Token> tokens;
    analyze(text, tokens);
    return std::make_unique<VectorTokenStream>(std::move(tokens));
  }
  void analyze(std::string_view text, std::vector<Token>& out) const override {
    auto is_word = [](unsigned char c) {
      return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
             (c >= 'A' && c <= 'Z');
    };
    uint64_t position = 0;
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && !is_word(static_cast<unsigned char>(text[i])))
        ++i;
      size_t start = i;
      while (i < text.size() && is_word(static_cast<unsigned char>(text[i])))
        ++i;
      if (i == start) break;
      std::string word(text.substr(start, i - start));
      for (char& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      out.push_back(Token{start, i, position, word, 1});
      std::string folded = word;
      for (size_t at; (at = folded.find("\xC3\xA9")) != std::string::npos;) {
        folded.replace(at, 2, "e");
      }
      if (folded != word) out.push_back(Token{start, i, position, folded, 1});
      ++position;
    }
  }
};

inline void register_test_analyzers(const Index& index) {
  index.analyzers().register_analyzer("default", std::make_shared<AccentAnalyzer>());
}

// Fields: id (raw, stored), title and body ("default", positions).
struct TestSchema {
  Schema schema;
  Field id, title, body;
};

inline TestSchema make_test_schema() {
  SchemaBuilder b;
  TestSchema s;
  s.id = b.add_text_field("id", TextOptions{true, "raw", IndexRecordOption::kBasic, true, true});
  s.title = b.add_text_field("title", TextOptions{});
  s.body = b.add_text_field("body", TextOptions{});
  s.schema = *b.build();
  return s;
}

struct TestDoc {
  std::string id, title, body;
};

inline Status add_docs(IndexWriter& writer, const TestSchema& s, const std::vector<TestDoc>& docs) {
  for (const auto& d : docs) {
    Document doc;
    doc.add_text(s.id, d.id);
    doc.add_text(s.title, d.title);
    doc.add_text(s.body, d.body);
    KELVARIN_TRY_STATUS(writer.add_document(doc));
  }
  return ok_status();
}

// A committed in-memory index of `docs`; `budget` small forces several segments.
inline Index build_ram_index(const TestSchema& s, const std::vector<TestDoc>& docs,
                             size_t budget = 50'000'000) {
  Index index = Index::create_in_ram(s.schema);
  register_test_analyzers(index);
  auto writer = index.writer(budget);
  EXPECT_TRUE(writer.ok()) << writer.error().to_string();
  Status added = add_docs(*writer, s, docs);
  EXPECT_TRUE(added.ok()) << added.error().to_string();
  auto committed = writer->commit();
  EXPECT_TRUE(committed.ok()) << committed.error().to_string();
  return index;
}

// id → score of every hit.
inline std::map<std::string, float> search_ids(const Searcher& searcher, const Query& query,
                                               const StatisticsProvider* stats = nullptr,
                                               size_t limit = 100) {
  std::map<std::string, float> out;
  auto hits = searcher.search(query, limit, stats);
  EXPECT_TRUE(hits.ok()) << hits.error().to_string();
  if (!hits.ok()) return out;
  Field id = *searcher.schema().get_field("id");
  for (const auto& h : *hits) {
    auto doc = searcher.doc(h.address);
    EXPECT_TRUE(doc.ok());
    if (doc.ok() && doc->first(id) != nullptr) out[*doc->first(id)] = h.score;
  }
  return out;
}

// One query of every kind over the test schema: term, phrase, fuzzy, term set, boolean and boost.
inline std::vector<Query> query_suite(const TestSchema& s) {
  return {
      Query::term(s.body, "apple"),
      Query::term(s.title, "alpha"),
      Query::phrase(s.body, std::vector<std::string>{"red", "apple"}),
      Query::fuzzy(s.body, "aple"),
      Query::term_set(s.id, {"a", "c", "zz"}),
      Query::boolean({{Occur::kShould, Query::term(s.body, "apple")},
                      {Occur::kShould, Query::boost(Query::term(s.title, "gamma"), 2.5f)},
                      {Occur::kShould, Query::fuzzy(s.body, "banan")}}),
      Query::boolean({{Occur::kMust, Query::term(s.body, "apple")},
                      {Occur::kMust, Query::phrase(s.title, std::vector<std::string>{"beta"})},
                      {Occur::kShould, Query::term(s.body, "green")}}),
  };
}

// Every hit of every query with its score and stored values, or the error's code, as one text:
// two searchers agree exactly when their texts are equal.
inline std::string describe_results(const Searcher& searcher, const std::vector<Query>& queries) {
  std::string out;
  for (const Query& q : queries) {
    auto hits = searcher.search(q, 1000);
    if (!hits.ok()) {
      out += fmt::format("error {}\n", error_kind_name(error_kind(hits.error())));
      continue;
    }
    for (const auto& h : *hits) {
      out += fmt::format("{:.9g} ", h.score);
      auto doc = searcher.doc(h.address);
      if (!doc.ok()) {
        out += fmt::format("error {}", error_kind_name(error_kind(doc.error())));
      } else {
        for (const auto& [field, value] : doc->values())
          out += fmt::format("{}={} ", field.id, value);
      }
      out += "; ";
    }
    auto count = searcher.count(q);
    out += count.ok() ? fmt::format("count {}\n", *count) : std::string("count error\n");
  }
  return out;
}

}  // namespace kelvarin::fulltext::testing
