// Random boolean and phrase queries over random documents, against a direct computation of the
// matches and BM25 scores from the texts.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "fulltext/query.hpp"
#include "test_support.hpp"

namespace kelvarin::fulltext {
namespace {

using Words = std::vector<std::string>;

// Holds the generated texts as word lists and derives the collection statistics from them. avgdl
// must be set after the last body is added, because bm25 divides by it.
struct Corpus {
  std::vector<Words> bodies;
  double avgdl = 0;

  size_t df(const std::string& w) const {
    size_t n = 0;
    for (const auto& b : bodies)
      n += std::count(b.begin(), b.end(), w) > 0 ? 1 : 0;
    return n;
  }
  double bm25(double idf, double tf, double dl) const {
    // With tf 1 and dl equal to avgdl the denominator is 1 + 1.2 = 2.2, so the score is exactly
    // idf; a longer body scores less.
    return idf * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * dl / avgdl));
  }
  double idf(const std::string& w) const {
    const double n = static_cast<double>(df(w));
    const double big_n = static_cast<double>(bodies.size());
    // The added 1 keeps the logarithm positive even for a word in every document: 20 of 20 gives
    // ln(1 + 0.5 / 20.5), about 0.024.
    return std::log(1.0 + (big_n - n + 0.5) / (n + 0.5));
  }
};

// The expected score of a leaf in document d, or nothing when it does not match.
struct Leaf {
  bool phrase = false;
  Words words;

  std::optional<double> score(const Corpus& c, size_t d) const {
    const Words& b = c.bodies[d];
    double tf = 0;
    double idf = 0;
    if (!phrase) {
      tf = static_cast<double>(std::count(b.begin(), b.end(), words[0]));
      idf = c.idf(words[0]);
    } else {
      // Adding to start instead of subtracting from b.size() keeps the unsigned arithmetic from
      // wrapping when the body is shorter than the phrase. Overlapping matches count: "a a" in "a
      // a a" gives tf 2.
      for (size_t start = 0; start + words.size() <= b.size(); ++start) {
        bool all = true;
        for (size_t k = 0; k < words.size() && all; ++k)
          all = b[start + k] == words[k];
        if (all) ++tf;
      }
      // A repeated word adds its idf once per occurrence in the phrase.
      for (const auto& w : words)
        idf += c.idf(w);
    }
    if (tf == 0) return std::nullopt;
    return c.bm25(idf, tf, static_cast<double>(b.size()));
  }
  Query query(Field f) const { return phrase ? Query::phrase(f, words) : Query::term(f, words[0]); }
};

TEST(RandomQueries, MatchDirectComputation) {
  const Words vocabulary = {"a", "b", "c", "d", "e", "f", "g", "h"};
  std::mt19937 rng(12345);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

  for (int round = 0; round < 8; ++round) {
    // Skewed vocabulary so that some words are everywhere and some rare.
    Corpus corpus;
    std::vector<testing::TestDoc> docs;
    size_t total = 0;
    const size_t n_docs = 20 + pick(200);
    for (size_t d = 0; d < n_docs; ++d) {
      Words body;
      const size_t len = 1 + pick(30);
      std::string text;
      for (size_t k = 0; k < len; ++k) {
        // The smaller of two draws favours low indexes: "a" has chance 15/64, "h" only 1/64.
        body.push_back(vocabulary[std::min(pick(8), pick(8))]);
        text += body.back() + " ";
      }
      total += body.size();
      corpus.bodies.push_back(body);
      docs.push_back({std::to_string(d), "", text});
    }
    corpus.avgdl = static_cast<double>(total) / static_cast<double>(n_docs);
    auto s = testing::make_test_schema();
    // Small budgets give several segments; the scores must not notice.
    Index index = testing::build_ram_index(s, docs, round % 2 == 0 ? 50'000'000 : 3000);
    Searcher searcher = index.reader()->searcher();

    for (int q = 0; q < 40; ++q) {
      std::vector<std::pair<Occur, Leaf>> clauses;
      const size_t n_clauses = 1 + pick(4);
      for (size_t i = 0; i < n_clauses; ++i) {
        Leaf leaf;
        leaf.phrase = pick(3) == 0;
        const size_t n_words = leaf.phrase ? 2 + pick(2) : 1;
        for (size_t k = 0; k < n_words; ++k)
          leaf.words.push_back(vocabulary[pick(8)]);
        clauses.push_back({pick(3) == 0 ? Occur::kMust : Occur::kShould, leaf});
      }
      std::vector<Query::Clause> qc;
      bool any_must = false;
      for (const auto& [occur, leaf] : clauses) {
        qc.push_back({occur, leaf.query(s.body)});
        any_must = any_must || occur == Occur::kMust;
      }
      const Query query = Query::boolean(qc);

      std::map<std::string, double> want;
      for (size_t d = 0; d < n_docs; ++d) {
        double sum = 0;
        bool musts = true;
        bool any = false;
        for (const auto& [occur, leaf] : clauses) {
          auto sc = leaf.score(corpus, d);
          if (occur == Occur::kMust && !sc) musts = false;
          if (sc) {
            sum += *sc;
            any = true;
          }
        }
        // With a must clause, should clauses only add to the sum; without one, at least one should
        // clause has to match. For must "a", should "b", a body holding only "b" is left out.
        if (musts && (any_must || any)) want[std::to_string(d)] = sum;
      }
      // At most 219 documents exist, so the limit of 1000 cuts no hit off.
      auto got = testing::search_ids(searcher, query, nullptr, 1000);
      const std::string name = query.to_string(s.schema);
      // Equal sizes here, plus finding each wanted id below, prove that the two id sets are the
      // same.
      ASSERT_EQ(got.size(), want.size()) << name;
      for (const auto& [id, score] : want) {
        ASSERT_TRUE(got.count(id)) << name << " " << id;
        // Hits carry float scores while the sums are double, hence a tolerance that grows with the
        // score.
        EXPECT_NEAR(got[id], score, 1e-4 * score + 1e-6) << name << " " << id;
      }
      EXPECT_EQ(*searcher.count(query), want.size()) << name;
    }
  }
}

}  // namespace
}  // namespace kelvarin::fulltext
