// The pruned top-k search against the exhaustive one: over random corpora (one segment or
// several), random query trees (optional and required clauses, nesting, boosts, fuzzy, term-set
// and phrase leaves over both text fields) and several k, both must return the same documents in
// the same order with bit-identical scores.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "fulltext/query.hpp"
#include "test_support.hpp"

namespace kelvarin::fulltext {
namespace {

// Statistics of a larger, made-up corpus, as the channel passes in; with `fixed` they say that
// their numbers never change, so searches remember the weights built from them.
class ScaledStatistics final : public StatisticsProvider {
 public:
  explicit ScaledStatistics(const Searcher& inner, bool fixed = false)
      : StatisticsProvider(fixed ? Numbers::kFixed : Numbers::kMayChange), inner_(inner) {}
  Result<uint64_t> total_num_docs() const override {
    KELVARIN_ASSIGN_OR_RETURN(uint64_t n, inner_.total_num_docs());
    return 3 * n + 7;
  }
  Result<uint64_t> total_num_tokens(Field field) const override {
    KELVARIN_ASSIGN_OR_RETURN(uint64_t n, inner_.total_num_tokens(field));
    return 2 * n + 11;
  }
  Result<uint64_t> doc_freq(const Term& term) const override {
    KELVARIN_ASSIGN_OR_RETURN(uint64_t n, inner_.doc_freq(term));
    return n + 1;
  }

 private:
  const Searcher& inner_;
};

class QueryMaker {
 public:
  QueryMaker(std::mt19937& rng, const testing::TestSchema& s, std::vector<std::string> vocabulary)
      : rng_(rng), s_(s), vocabulary_(std::move(vocabulary)) {}

  Query make(int depth) {
    const size_t kind = pick(depth > 0 ? 10 : 6);
    const Field field = pick(3) == 0 ? s_.title : s_.body;
    Query q;
    switch (kind) {
      case 0:
      case 1:
      case 2:
        q = Query::term(field, word());
        break;
      case 3:
        q = pick(2) == 0 ? Query::fuzzy(field, word()) : Query::term_ignoring_freqs(field, word());
        break;
      case 4:
        q = pick(2) == 0
                ? Query::term_set(field, {word(), word(), word()})
                : Query::term_set(s_.id, {std::to_string(pick(40)), std::to_string(pick(40))});
        break;
      case 5:
        q = Query::phrase(field, std::vector<std::string>{word(), word()});
        break;
      default: {
        std::vector<Query::Clause> clauses;
        const size_t n = 1 + pick(6);
        for (size_t i = 0; i < n; ++i) {
          clauses.push_back({pick(5) == 0 ? Occur::kMust : Occur::kShould, make(depth - 1)});
        }
        q = Query::boolean(std::move(clauses));
      }
    }
    if (pick(3) == 0) {
      static const float kBoosts[] = {0.5f, 1.4f, 2.5f, 5.0f, 0.0f, 3.0f};
      q = Query::boost(q, kBoosts[pick(std::size(kBoosts))]);
    }
    return q;
  }

 private:
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  const std::string& word() {
    // Skewed: common words are asked as often as in the text.
    return vocabulary_[std::min(pick(vocabulary_.size()), pick(vocabulary_.size()))];
  }
  std::mt19937& rng_;
  const testing::TestSchema& s_;
  std::vector<std::string> vocabulary_;
};

std::string describe(const std::vector<ScoredDoc>& hits) {
  std::string out;
  for (const auto& h : hits)
    out += fmt::format("({},{}) {:a}\n", h.address.segment, h.address.doc, h.score);
  return out;
}

TEST(PrunedSearch, EqualsExhaustiveTopK) {
  const std::vector<std::string> vocabulary = {"apple",  "apply", "ample", "banana", "bandana",
                                               "cherry", "chery", "date",  "elder",  "fig",
                                               "grape",  "gape",  "kiwi",  "lemon",  "lime"};
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const testing::TestSchema s = testing::make_test_schema();
  size_t compared = 0;
  size_t nonempty = 0;
  for (int round = 0; round < 12; ++round) {
    std::vector<testing::TestDoc> docs;
    const size_t n_docs = 30 + pick(600);
    for (size_t d = 0; d < n_docs; ++d) {
      auto text = [&](size_t max_len) {
        std::string t;
        const size_t len = 1 + pick(max_len);
        for (size_t k = 0; k < len; ++k) {
          t += vocabulary[std::min(
              {pick(vocabulary.size()), pick(vocabulary.size()), pick(vocabulary.size())})];
          t += ' ';
        }
        return t;
      };
      docs.push_back({std::to_string(d % 40), text(4), text(40)});
    }
    // Small budgets give several segments: the threshold carries from one to the next.
    Index index = testing::build_ram_index(s, docs, round % 3 == 0 ? 4000 : 50'000'000);
    const Searcher searcher = index.reader()->searcher();
    const ScaledStatistics scaled(searcher);
    QueryMaker maker(rng, s, vocabulary);
    for (int q = 0; q < 150; ++q) {
      const Query query = maker.make(1 + static_cast<int>(pick(3)));
      const StatisticsProvider* stats = q % 4 == 3 ? &scaled : nullptr;
      for (size_t k : {size_t{1}, size_t{3}, size_t{10}, size_t{20}, size_t{100}}) {
        auto pruned = searcher.search(query, k, stats);
        auto exhaustive = searcher.search_exhaustive(query, k, stats);
        ASSERT_TRUE(pruned.ok()) << pruned.error().to_string();
        ASSERT_TRUE(exhaustive.ok()) << exhaustive.error().to_string();
        ASSERT_EQ(describe(*pruned), describe(*exhaustive))
            << query.to_string(s.schema) << " k=" << k << " round " << round;
        ++compared;
        nonempty += exhaustive->empty() ? 0 : 1;
      }
    }
  }
  // The comparisons must mostly be about something.
  EXPECT_GT(nonempty, compared / 2);
}

// Long postings, whose blocks carry their own bounds: disjunctions of common terms over a few
// thousand documents of very different lengths, where whole blocks get skipped.
TEST(PrunedSearch, EqualsExhaustiveOverLongPostings) {
  const std::vector<std::string> vocabulary = {"ant", "bee", "cat", "dog",  "eel",
                                               "fox", "gnu", "hen", "ibis", "jay"};
  std::mt19937 rng(77);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const testing::TestSchema s = testing::make_test_schema();
  std::vector<testing::TestDoc> docs;
  for (size_t d = 0; d < 5000; ++d) {
    std::string body;
    const size_t len = 1 + pick(d % 3 == 0 ? 200 : 12);
    for (size_t k = 0; k < len; ++k)
      body += vocabulary[std::min(pick(vocabulary.size()), pick(vocabulary.size()))] + " ";
    docs.push_back({std::to_string(d), vocabulary[pick(vocabulary.size())], body});
  }
  for (size_t budget : {size_t{50'000'000}, size_t{150'000}}) {
    Index index = testing::build_ram_index(s, docs, budget);
    const Searcher searcher = index.reader()->searcher();
    for (int q = 0; q < 120; ++q) {
      std::vector<Query::Clause> clauses;
      const size_t n = 1 + pick(5);
      for (size_t i = 0; i < n; ++i) {
        Query t = Query::term(pick(4) == 0 ? s.title : s.body, vocabulary[pick(vocabulary.size())]);
        if (pick(2) == 0) t = Query::boost(t, 0.5f + static_cast<float>(pick(8)));
        clauses.push_back({Occur::kShould, t});
      }
      if (q % 5 == 0) clauses.push_back({Occur::kMust, Query::term(s.body, vocabulary[pick(3)])});
      const Query query = Query::boolean(std::move(clauses));
      for (size_t k : {size_t{1}, size_t{5}, size_t{20}}) {
        auto pruned = searcher.search(query, k);
        auto exhaustive = searcher.search_exhaustive(query, k);
        ASSERT_TRUE(pruned.ok() && exhaustive.ok());
        ASSERT_EQ(describe(*pruned), describe(*exhaustive))
            << query.to_string(s.schema) << " k=" << k << " budget " << budget;
      }
    }
  }
}

// Documents whose scores tie with the k-th best keep the exhaustive order: the earlier address
// wins, in one segment and across segments.
TEST(PrunedSearch, TiesKeepAddressOrder) {
  const testing::TestSchema s = testing::make_test_schema();
  std::vector<testing::TestDoc> docs;
  for (int d = 0; d < 300; ++d) {
    docs.push_back({std::to_string(d), "", d % 7 == 0 ? "apple banana" : "apple cherry"});
  }
  struct Case {
    size_t budget;
    Query query;
  };
  const std::vector<Case> cases = {
      {50'000'000, Query::boolean({{Occur::kShould, Query::term(s.body, "apple")},
                                   {Occur::kShould, Query::term(s.body, "banana")}})},
      {2000, Query::boolean({{Occur::kShould, Query::term(s.body, "apple")},
                             {Occur::kShould, Query::term(s.body, "cherry")}})},
      {2000, Query::boolean({{Occur::kShould, Query::fuzzy(s.body, "aple")},
                             {Occur::kShould, Query::term_set(s.body, {"banana", "kiwi"})}})},
      {50'000'000,
       Query::boolean({{Occur::kMust, Query::boolean({
                                          {Occur::kShould, Query::term(s.body, "apple")},
                                          {Occur::kShould, Query::term(s.body, "banana")},
                                      })},
                       {Occur::kMust, Query::term_set(s.id, {"7", "14", "15", "16"})}})},
  };
  for (const Case& c : cases) {
    Index index = testing::build_ram_index(s, docs, c.budget);
    const Searcher searcher = index.reader()->searcher();
    for (size_t k : {size_t{1}, size_t{5}, size_t{43}, size_t{44}, size_t{299}}) {
      auto pruned = searcher.search(c.query, k);
      auto exhaustive = searcher.search_exhaustive(c.query, k);
      ASSERT_TRUE(pruned.ok() && exhaustive.ok());
      EXPECT_EQ(describe(*pruned), describe(*exhaustive))
          << c.query.to_string(s.schema) << " k=" << k;
    }
  }
}

// Statistics of fixed numbers let searches share the weights they build: over searchers of other
// corpora, again for a repeated query, for a query that is part of a fresh one or boosted, and
// after many other queries pushed it out. Every result must be the one of weights built afresh, bit
// for bit.
TEST(PrunedSearch, RememberedWeightsScoreAsWeightsBuiltPerSearch) {
  const std::vector<std::string> vocabulary = {"apple", "apply", "ample", "banana", "bandana",
                                               "fig",   "grape", "gape",  "kiwi",   "lemon"};
  std::mt19937 rng(4711);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const testing::TestSchema s = testing::make_test_schema();
  auto corpus = [&](size_t n_docs) {
    std::vector<testing::TestDoc> docs;
    for (size_t d = 0; d < n_docs; ++d) {
      std::string title = vocabulary[pick(vocabulary.size())];
      std::string body;
      for (size_t k = 1 + pick(30); k > 0; --k)
        body += vocabulary[std::min(pick(vocabulary.size()), pick(vocabulary.size()))] + " ";
      docs.push_back({std::to_string(d % 40), title, body});
    }
    return docs;
  };
  Index first = testing::build_ram_index(s, corpus(400));
  Index second = testing::build_ram_index(s, corpus(250), 4000);
  const Searcher a = first.reader()->searcher();
  const Searcher b = second.reader()->searcher();
  const ScaledStatistics changing(a);
  const ScaledStatistics fixed(a, true);
  const ScaledStatistics copy = fixed;  // shares what the original remembers
  QueryMaker maker(rng, s, vocabulary);
  std::vector<Query> asked;
  size_t nonempty = 0;
  for (int q = 0; q < 200; ++q) {
    // Some queries come back after many others: their entries may have been pushed out.
    const Query query = q >= 100 && q % 3 == 0 ? asked[pick(asked.size())]
                                               : maker.make(1 + static_cast<int>(pick(3)));
    asked.push_back(query);
    // A fresh query around the asked one each time, as a filtered search builds it.
    auto within = [&] {
      return Query::boolean(
          {{Occur::kMust, query},
           {Occur::kMust, Query::term_set(s.id, {std::to_string(pick(40)), "7", "9"})}});
    };
    for (const Searcher* searcher : {&a, &b, &a}) {
      for (size_t k : {size_t{1}, size_t{10}}) {
        const Query wrapped = within();
        const Query boosted = Query::boost(query, 2.5f);  // the same parts under another boost
        for (const Query* asked_query : {&query, &wrapped, &boosted}) {
          auto want = searcher->search(*asked_query, k, &changing);
          ASSERT_TRUE(want.ok()) << want.error().to_string();
          for (const StatisticsProvider* stats : {static_cast<const StatisticsProvider*>(&fixed),
                                                  static_cast<const StatisticsProvider*>(&copy)}) {
            auto got = searcher->search(*asked_query, k, stats);
            ASSERT_TRUE(got.ok()) << got.error().to_string();
            ASSERT_EQ(describe(*got), describe(*want))
                << asked_query->to_string(s.schema) << " k=" << k << " query " << q;
          }
          nonempty += want->empty() ? 0 : 1;
        }
      }
    }
  }
  EXPECT_GT(nonempty, size_t{900});
}

// A remembered weight belongs to the schema it was built for: the same query over a schema whose
// field has no positions still fails as it does without remembered weights, and a schema equal
// to the first (built apart) gets the first one's scores.
TEST(PrunedSearch, RememberedWeightsKeepToTheirSchema) {
  const testing::TestSchema s = testing::make_test_schema();
  auto schema_with_body = [](IndexRecordOption body_record) {
    SchemaBuilder builder;
    testing::TestSchema made;
    made.id = builder.add_text_field(
        "id", TextOptions{true, "raw", IndexRecordOption::kBasic, true, true});
    made.title = builder.add_text_field("title", TextOptions{});
    made.body = builder.add_text_field("body", TextOptions{true, "default", body_record});
    made.schema = *builder.build();
    return made;
  };
  const testing::TestSchema equal = schema_with_body(IndexRecordOption::kWithFreqsAndPositions);
  const testing::TestSchema no_positions = schema_with_body(IndexRecordOption::kWithFreqs);
  const std::vector<testing::TestDoc> docs = {
      {"1", "red", "red apple pie"}, {"2", "green", "green apple"}, {"3", "red", "apple red"}};
  Index index = testing::build_ram_index(s, docs);
  Index same = testing::build_ram_index(equal, docs);
  Index other = testing::build_ram_index(no_positions, docs);
  const Searcher searcher = index.reader()->searcher();
  const ScaledStatistics fixed(searcher, true);
  const ScaledStatistics changing(searcher);
  const Query query = Query::boolean(
      {{Occur::kShould, Query::phrase(s.body, std::vector<std::string>{"red", "apple"})},
       {Occur::kShould, Query::term(s.title, "red")}});

  auto remembered = searcher.search(query, 10, &fixed);
  ASSERT_TRUE(remembered.ok()) << remembered.error().to_string();
  ASSERT_FALSE(remembered->empty());

  auto refused = other.reader()->searcher().search(query, 10, &fixed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            other.reader()->searcher().search(query, 10, &changing).error().message());

  auto equal_schema = same.reader()->searcher().search(query, 10, &fixed);
  ASSERT_TRUE(equal_schema.ok()) << equal_schema.error().to_string();
  EXPECT_EQ(describe(*equal_schema), describe(*remembered));
}

// Searches on several threads at once share one provider of fixed numbers: while one builds a
// weight the others wait for it, and a build that fails (a phrase over a field without
// positions) leaves each search to fail on its own. Every answer equals the one-thread answer.
TEST(PrunedSearch, RememberedWeightsServeConcurrentSearches) {
  const testing::TestSchema s = testing::make_test_schema();
  SchemaBuilder builder;
  testing::TestSchema flat;
  flat.id =
      builder.add_text_field("id", TextOptions{true, "raw", IndexRecordOption::kBasic, true, true});
  flat.title = builder.add_text_field("title", TextOptions{});
  flat.body =
      builder.add_text_field("body", TextOptions{true, "default", IndexRecordOption::kWithFreqs});
  flat.schema = *builder.build();
  std::vector<testing::TestDoc> docs;
  const char* words[] = {"red", "apple", "pie", "green", "tart", "plum"};
  for (size_t d = 0; d < 300; ++d) {
    docs.push_back(
        {std::to_string(d % 40), words[d % 6],
         fmt::format("{} {} {} {}", words[d % 5], words[d % 4], words[(d / 3) % 6], words[d % 6])});
  }
  Index index = testing::build_ram_index(s, docs, 6000);
  Index flat_index = testing::build_ram_index(flat, docs);
  const Searcher searcher = index.reader()->searcher();
  const Searcher flat_searcher = flat_index.reader()->searcher();
  const ScaledStatistics changing(searcher);
  std::vector<Query> queries;
  for (size_t q = 0; q < 40; ++q) {
    queries.push_back(Query::boolean(
        {{Occur::kShould,
          Query::phrase(s.body, std::vector<std::string>{words[q % 6], words[(q + 1) % 6]})},
         {Occur::kShould, Query::boolean({{Occur::kShould, Query::term(s.title, words[q % 5])},
                                          {Occur::kShould, Query::fuzzy(s.body, "aple")}})},
         {q % 3 == 0 ? Occur::kMust : Occur::kShould, Query::term(s.body, words[q % 4])}}));
  }
  std::vector<std::string> want;
  for (const Query& q : queries) {
    auto hits = searcher.search(q, 10, &changing);
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    want.push_back(describe(*hits));
  }
  const ScaledStatistics fixed(searcher, true);
  std::vector<std::string> failures(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (size_t i = 0; i < queries.size(); ++i) {
          const size_t q = (i + t * 5) % queries.size();
          if (t % 2 == 1 && round == 0) {
            if (flat_searcher.search(queries[q], 10, &fixed).ok()) {
              failures[t] = fmt::format("query {} over the flat schema did not fail", q);
              return;
            }
          }
          auto hits = searcher.search(queries[q], 10, &fixed);
          if (!hits.ok() || describe(*hits) != want[q]) {
            failures[t] = fmt::format("query {} round {} differs", q, round);
            return;
          }
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (size_t t = 0; t < failures.size(); ++t)
    EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace kelvarin::fulltext
