/*
 * Checks that BM25 statistics summed over several index segments make each segment score its
 * documents as one undivided index would. A search that is handed the shared statistics takes its
 * document, token and term counts from there. Each sum is worked out when first needed, by asking
 * every segment, and then kept in a memo that copies of the object share; a sum that fails is
 * returned as an error and not kept. A counting wrapper around real searchers shows how often the
 * segments are asked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "index/model/global_stats.hpp"
#include "index/model/lexical.hpp"
#include "index/lexical_test_support.hpp"

namespace kelvarin::index {
namespace {

using testing::lexical_doc;
using testing::ram_lexical;

// The order matters, because the tests split this list after the third document and rely on fixed
// counts. "river" is in d1, d4 and d5, "boat" in d1, d2 and d8 (the "boats" of d6 is another
// term), and "jazz" in d3 and d5.
std::vector<model::LexicalDocument> eight_docs() {
  return {
      lexical_doc("d1", "river boat trip along the river", "travel"),
      lexical_doc("d2", "boat engine repair notes"),
      lexical_doc("d3", "morning jazz concert in the park", "music"),
      lexical_doc("d4", "the river flooded the park road"),
      lexical_doc("d5", "jazz records and a river view", "music"),
      lexical_doc("d6", "long essay about engine oil and maintenance of old boats"),
      lexical_doc("d7", "park bench"),
      lexical_doc("d8", "travel plans for the summer by boat", "travel"),
  };
}

// Forwards to a real searcher's statistics and counts every question; can be told to fail.
class CountingSearcher final : public fulltext::StatisticsProvider {
 public:
  explicit CountingSearcher(fulltext::Searcher searcher) : searcher_(std::move(searcher)) {}

  // Mutable because the questions arrive through const methods.
  mutable std::atomic<int> docs{0}, tokens{0}, freqs{0};
  // How many of the next doc_freq calls are to fail; each failure uses up one.
  mutable std::atomic<int> fail_next_freqs{0};

  Result<uint64_t> total_num_docs() const override {
    ++docs;
    return searcher_.total_num_docs();
  }
  Result<uint64_t> total_num_tokens(fulltext::Field field) const override {
    ++tokens;
    return searcher_.total_num_tokens(field);
  }
  Result<uint64_t> doc_freq(const fulltext::Term& term) const override {
    // Counted before the failure check, so a refused question is counted as well.
    ++freqs;
    if (fail_next_freqs > 0) {
      --fail_next_freqs;
      return Error("segment dictionary unreadable");
    }
    return searcher_.doc_freq(term);
  }

 private:
  fulltext::Searcher searcher_;
};

TEST(GlobalBm25Statistics, SegmentsScoreAsOneIndex) {
  std::vector<model::LexicalDocument> docs = eight_docs();
  const model::LexicalIndex whole = ram_lexical(docs);
  const model::LexicalIndex small =
      ram_lexical(std::vector<model::LexicalDocument>(docs.begin(), docs.begin() + 3));
  const model::LexicalIndex large =
      ram_lexical(std::vector<model::LexicalDocument>(docs.begin() + 3, docs.end()));
  const model::LexicalIndex* segments[] = {&small, &large};
  // The generation is a label that is handed back unchanged; 7 is an arbitrary value.
  const auto stats = model::GlobalBm25Statistics::from_lexical_indexes(segments, 7);
  EXPECT_EQ(stats.generation(), 7u);
  EXPECT_EQ(*stats.total_num_docs(), 8u);
  // One "jazz" document lies in each segment, so neither could give 2 by itself. The field handle
  // comes from the whole index and must mean the same field in the segments.
  EXPECT_EQ(*stats.doc_freq({whole.content_field, "jazz"}), 2u);

  for (const std::string text : {"river boat", "jazz park concert", "travel music engine"}) {
    // The limit of 20 exceeds the eight documents, so no hit is cut off and the merged results can
    // be compared in full.
    auto expected = model::lexical_bm25_with_doc_filter(&whole, text, 20, nullptr, nullptr);
    ASSERT_TRUE(expected.ok());
    model::LexicalScores merged;
    for (const model::LexicalIndex* segment : segments) {
      auto part = model::lexical_bm25_with_doc_filter(segment, text, 20, &stats, nullptr);
      ASSERT_TRUE(part.ok()) << part.error().to_string();
      // No document is in both segments, so inserting never meets an id that is already there.
      merged.insert(part->begin(), part->end());
    }
    // Equal sizes, together with finding each expected id below, mean that the two sets of hits
    // are the same.
    ASSERT_EQ(merged.size(), expected->size()) << text;
    for (const auto& [id, score] : *expected) {
      ASSERT_EQ(merged.count(id), 1u) << text << " " << id;
      EXPECT_FLOAT_EQ(merged.at(id), score) << text << " " << id;
    }
    // Each segment alone would score differently: the global numbers matter.
    auto alone = model::lexical_bm25_with_doc_filter(&small, text, 20, nullptr, nullptr);
    ASSERT_TRUE(alone.ok());
    bool differs = false;
    for (const auto& [id, score] : *alone)
      differs |= score != expected->at(id);
    // A text without hits in the small segment has no score that could differ, so that case is let
    // through.
    EXPECT_TRUE(differs || alone->empty()) << text;
  }
}

TEST(GlobalBm25Statistics, EachStatisticIsSummedOnceAndSharedByClones) {
  std::vector<model::LexicalDocument> docs = eight_docs();
  const model::LexicalIndex small =
      ram_lexical(std::vector<model::LexicalDocument>(docs.begin(), docs.begin() + 3));
  const model::LexicalIndex large =
      ram_lexical(std::vector<model::LexicalDocument>(docs.begin() + 3, docs.end()));
  // The test keeps its own pointers so that it can read the counters after handing the searchers
  // over.
  auto a = std::make_shared<CountingSearcher>(small.reader.searcher());
  auto b = std::make_shared<CountingSearcher>(large.reader.searcher());
  const auto stats = model::GlobalBm25Statistics::from_searchers({a, b});
  // Copied before anything is asked, so a sum found through one object is known to the other only
  // if they share the memo.
  const auto clone = stats;

  const fulltext::Term river{small.content_field, "river"};
  // One document in the small segment and two in the large one; repeats of the word within d1 do
  // not count.
  EXPECT_EQ(*stats.doc_freq(river), 3u);
  EXPECT_EQ(*clone.doc_freq(river), 3u);
  EXPECT_EQ(*stats.total_num_docs(), 8u);
  EXPECT_EQ(*clone.total_num_docs(), 8u);
  // The expected total is taken from the real searchers directly, which leaves the counters
  // untouched.
  EXPECT_EQ(*stats.total_num_tokens(small.content_field),
            *small.reader.searcher().total_num_tokens(small.content_field) +
                *large.reader.searcher().total_num_tokens(small.content_field));
  EXPECT_EQ(*clone.total_num_tokens(small.content_field),
            *stats.total_num_tokens(small.content_field));
  // Each statistic was asked for through both objects, yet each segment saw one question of each
  // kind.
  for (const auto* s : {a.get(), b.get()}) {
    EXPECT_EQ(s->freqs, 1);
    EXPECT_EQ(s->docs, 1);
    EXPECT_EQ(s->tokens, 1);
  }

  // Searches on both segments ask the memo, not the segments, for what is known.
  const int freqs_before = a->freqs;
  for (const model::LexicalIndex* segment : {&small, &large}) {
    ASSERT_TRUE(model::lexical_bm25_with_doc_filter(segment, "river", 20, &stats, nullptr).ok());
  }
  // "river" in content was known; its other fields and fuzzy forms are new terms, each asked once.
  const int freqs_first = a->freqs - freqs_before;
  for (const model::LexicalIndex* segment : {&small, &large}) {
    ASSERT_TRUE(model::lexical_bm25_with_doc_filter(segment, "river", 20, &stats, nullptr).ok());
  }
  // The second pair of searches adds nothing, so the difference stays as it was after the first
  // pair.
  EXPECT_EQ(a->freqs - freqs_before, freqs_first);
  EXPECT_EQ(a->docs, 1);
  // Each sum asks both segments, so their counts stay level.
  EXPECT_EQ(a->freqs, b->freqs);
}

TEST(GlobalBm25Statistics, AnErrorIsReturnedAndTheSumTriedAgain) {
  std::vector<model::LexicalDocument> docs = eight_docs();
  const model::LexicalIndex small =
      ram_lexical(std::vector<model::LexicalDocument>(docs.begin(), docs.begin() + 3));
  const model::LexicalIndex large =
      ram_lexical(std::vector<model::LexicalDocument>(docs.begin() + 3, docs.end()));
  auto a = std::make_shared<CountingSearcher>(small.reader.searcher());
  auto b = std::make_shared<CountingSearcher>(large.reader.searcher());
  // Only the second segment fails, and only once, so the sum breaks off with one part already
  // known.
  b->fail_next_freqs = 1;
  const auto stats = model::GlobalBm25Statistics::from_searchers({a, b});
  const fulltext::Term boat{small.content_field, "boat"};

  auto failed = stats.doc_freq(boat);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "segment dictionary unreadable");
  auto retried = stats.doc_freq(boat);
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(*retried, 3u);
  // The retry asks both segments again: the part that had succeeded was not kept from the failed
  // attempt.
  EXPECT_EQ(a->freqs, 2);
  EXPECT_EQ(b->freqs, 2);

  // The library's scoring fails the search, and the channel reports it.
  b->fail_next_freqs = 1;
  // The term must be one not asked about before, or the memo would answer and the failure would
  // never be reached.
  auto search = model::lexical_bm25_with_doc_filter(&small, "unseen-term", 20, &stats, nullptr);
  ASSERT_FALSE(search.ok());
  EXPECT_EQ(search.error().message(), "segment dictionary unreadable");
}

TEST(GlobalBm25Statistics, WithoutLexicalIndexesEverythingIsZero) {
  // A null entry stands for an index without a full-text part; it is skipped and does not count as
  // a searcher.
  const model::LexicalIndex* none[] = {nullptr, nullptr};
  const auto stats = model::GlobalBm25Statistics::from_lexical_indexes(none);
  EXPECT_EQ(stats.num_searchers(), 0u);
  EXPECT_EQ(stats.generation(), 0u);
  // With nothing to add up, each sum is a successful zero and not an error, whichever field or
  // term is named.
  EXPECT_EQ(*stats.total_num_docs(), 0u);
  EXPECT_EQ(*stats.total_num_tokens(fulltext::Field{1}), 0u);
  EXPECT_EQ(*stats.doc_freq({fulltext::Field{1}, "anything"}), 0u);
}

}  // namespace
}  // namespace kelvarin::index
