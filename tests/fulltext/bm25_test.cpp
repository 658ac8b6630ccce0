// BM25 values against hand-written formulas on a three-document index.
#include <gtest/gtest.h>

#include <cmath>

#include "fulltext/error.hpp"
#include "fulltext/query.hpp"
#include "test_support.hpp"

namespace kelvarin::fulltext {
namespace {

using testing::TestDoc;

// Okapi BM25 of one term in one document, k1 = 1.2, b = 0.75.
double bm25(double n_docs, double df, double tf, double dl, double avgdl) {
  // A rarer term weighs more: with 3 documents, df 2 gives ln(1.6) = 0.470 and df 1 gives
  // ln(2.667) = 0.981. The 1 inside the logarithm keeps the value positive even when each document
  // holds the term.
  const double idf = std::log(1.0 + (n_docs - df + 0.5) / (df + 0.5));
  // 2.2 is k1 + 1 and 0.25 is 1 - b. For "music" in the body of d0, tf 2 and dl 3 give 4.4 / (2 +
  // 1.2 * 0.8636) = 1.449, and times 0.470 that is 0.681.
  return idf * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * dl / avgdl));
}

// Body lengths 3, 2, 6 (average 11/3); title lengths 2, 1, 2 (average 5/3).
const std::vector<TestDoc> kDocs = {
    {"d0", "music theory", "music music rock"},
    {"d1", "rock", "jazz music"},
    {"d2", "jazz history", "the history of jazz and rock"},
};

void expect_scores(const std::map<std::string, float>& got,
                   const std::map<std::string, double>& want, const std::string& name) {
  // Equal sizes plus the lookup of each wanted id prove that both maps hold the same ids, so an
  // extra hit fails too. A failed ASSERT leaves this helper but not the calling test.
  ASSERT_EQ(got.size(), want.size()) << name;
  for (const auto& [id, score] : want) {
    ASSERT_TRUE(got.count(id)) << name << ": " << id;
    // The tolerance is relative, because the scores are floats while the formula works in doubles.
    EXPECT_NEAR(got.at(id), score, 1e-5 * score) << name << ": " << id;
  }
}

TEST(Bm25, ScoresMatchHandComputedValues) {
  auto s = testing::make_test_schema();
  Index index = testing::build_ram_index(s, kDocs);
  auto reader = index.reader();
  ASSERT_TRUE(reader.ok());
  Searcher searcher = reader->searcher();

  QueryParser parser(s.schema, {s.title, s.body}, index.analyzers());
  // "music" is in the title of d0 and in the bodies of d0 and d1, so the boost shows in the title
  // part of d0 alone.
  parser.set_field_boost(s.title, 2.0f);
  auto parsed = parser.parse("music");
  ASSERT_TRUE(parsed.ok());

  const double body_avg = 11.0 / 3.0;
  const double title_avg = 5.0 / 3.0;
  struct Case {
    std::string name;
    Query query;
    std::map<std::string, double> want;
  };
  // With frequencies ignored, d0 counts as tf 1 although it holds the word twice, while its length
  // stays 3. An absent term must give an empty map, not hits with score 0.
  const std::vector<Case> cases = {
      {"term with frequency 2 and 1",
       Query::term(s.body, "music"),
       {{"d0", bm25(3, 2, 2, 3, body_avg)}, {"d1", bm25(3, 2, 1, 2, body_avg)}}},
      {"length normalisation: short and long document",
       Query::term(s.body, "rock"),
       {{"d0", bm25(3, 2, 1, 3, body_avg)}, {"d2", bm25(3, 2, 1, 6, body_avg)}}},
      {"rare term in the title field",
       Query::term(s.title, "jazz"),
       {{"d2", bm25(3, 1, 1, 2, title_avg)}}},
      {"frequency ignored",
       Query::term_ignoring_freqs(s.body, "music"),
       {{"d0", bm25(3, 2, 1, 3, body_avg)}, {"d1", bm25(3, 2, 1, 2, body_avg)}}},
      {"boost multiplies",
       Query::boost(Query::term(s.body, "rock"), 3.0f),
       {{"d0", 3 * bm25(3, 2, 1, 3, body_avg)}, {"d2", 3 * bm25(3, 2, 1, 6, body_avg)}}},
      {"parser: per-field boosts summed over fields",
       *parsed,
       {{"d0", 2 * bm25(3, 1, 1, 2, title_avg) + bm25(3, 2, 2, 3, body_avg)},
        {"d1", bm25(3, 2, 1, 2, body_avg)}}},
      {"absent term", Query::term(s.body, "blues"), {}},
  };
  for (const auto& c : cases) {
    expect_scores(testing::search_ids(searcher, c.query), c.want, c.name);
  }
}

// Reports fixed corpus numbers, as statistics summed over several indexes would.
class FixedStatistics final : public StatisticsProvider {
 public:
  // 1000 tokens over 100 documents make an average length of 10. The frequency and length of each
  // document still come from the index, which is why d0 is expected as bm25(100, 10, 2, 3, 10).
  Result<uint64_t> total_num_docs() const override { return uint64_t{100}; }
  Result<uint64_t> total_num_tokens(Field) const override { return uint64_t{1000}; }
  Result<uint64_t> doc_freq(const Term&) const override { return uint64_t{10}; }
};

class FailingStatistics final : public StatisticsProvider {
 public:
  // The other two calls return usable numbers, so the error that the search reports can come from
  // this one alone.
  Result<uint64_t> total_num_docs() const override { return Error("statistics unreadable"); }
  Result<uint64_t> total_num_tokens(Field) const override { return uint64_t{1}; }
  Result<uint64_t> doc_freq(const Term&) const override { return uint64_t{1}; }
};

TEST(Bm25, StatisticsProviderSuppliesTheCorpusNumbers) {
  auto s = testing::make_test_schema();
  Index index = testing::build_ram_index(s, kDocs);
  Searcher searcher = index.reader()->searcher();
  FixedStatistics fixed;
  expect_scores(testing::search_ids(searcher, Query::term(s.body, "music"), &fixed),
                {{"d0", bm25(100, 10, 2, 3, 10)}, {"d1", bm25(100, 10, 1, 2, 10)}},
                "fixed statistics");

  // The searcher's own numbers, asked directly.
  EXPECT_EQ(*searcher.total_num_docs(), 3u);
  // The body lengths added up: 3 + 2 + 6.
  EXPECT_EQ(*searcher.total_num_tokens(s.body), 11u);
  EXPECT_EQ(*searcher.doc_freq(Term{s.body, "rock"}), 2u);
  // An unknown term has frequency 0 and is no error.
  EXPECT_EQ(*searcher.doc_freq(Term{s.body, "blues"}), 0u);

  FailingStatistics failing;
  auto hits = searcher.search(Query::term(s.body, "music"), 10, &failing);
  ASSERT_FALSE(hits.ok());
  EXPECT_EQ(hits.error().message(), "statistics unreadable");
}

TEST(Bm25, SegmentsScoreAsOneIndex) {
  auto s = testing::make_test_schema();
  Index one = testing::build_ram_index(s, kDocs);
  Index many = testing::build_ram_index(s, kDocs, /*budget=*/1);  // a segment per document
  Searcher a = one.reader()->searcher();
  Searcher b = many.reader()->searcher();
  ASSERT_EQ(a.num_segments(), 1u);
  ASSERT_EQ(b.num_segments(), 3u);
  const std::vector<Query> queries = {
      Query::term(s.body, "music"), Query::term(s.body, "rock"),
      Query::phrase(s.body, std::vector<std::string>{"history", "of", "jazz"})};
  for (const auto& q : queries) {
    // Compared without a tolerance. Statistics taken per segment would show here: alone in its
    // segment, d1 would give "music" an idf of ln(1.333) = 0.288 instead of 0.470.
    EXPECT_EQ(testing::search_ids(a, q), testing::search_ids(b, q)) << q.to_string(s.schema);
  }
}

TEST(Bm25, TopKKeepsTheBestInScoreThenAddressOrder) {
  auto s = testing::make_test_schema();
  std::vector<TestDoc> docs;
  // Body "x" repeated i times plus filler: higher i scores higher; ties among equal bodies.
  for (int i = 0; i < 40; ++i) {
    std::string body;
    // Writes i % 10 + 1 copies, so documents 3, 13, 23 and 33 share one body. "x" is in all 40
    // documents, yet its idf, ln(1 + 0.5 / 40.5), stays above zero and the scores still differ.
    for (int k = 0; k <= i % 10; ++k)
      body += "x ";
    docs.push_back({"doc" + std::to_string(i), "", body + "filler filler filler"});
  }
  Index index = testing::build_ram_index(s, docs, 2000);  // several segments
  Searcher searcher = index.reader()->searcher();
  auto all = searcher.search(Query::term(s.body, "x"), 1000);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 40u);
  for (size_t i = 1; i < all->size(); ++i) {
    const auto& p = (*all)[i - 1];
    const auto& c = (*all)[i];
    // The strict comparison of addresses also rules out the same document twice in a row.
    EXPECT_TRUE(p.score > c.score || (p.score == c.score && p.address < c.address)) << i;
  }
  // Four documents share each body, so a limit of 7 takes the best group whole and cuts the second
  // after three: the tie order decides which one is left out.
  auto top = searcher.search(Query::term(s.body, "x"), 7);
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ((*top)[i].address, (*all)[i].address);
    EXPECT_EQ((*top)[i].score, (*all)[i].score);
  }
  // A limit of 0 is valid and gives no hits.
  EXPECT_TRUE(searcher.search(Query::term(s.body, "x"), 0)->empty());
  EXPECT_EQ(*searcher.count(Query::term(s.body, "x")), 40u);
}

}  // namespace
}  // namespace kelvarin::fulltext
