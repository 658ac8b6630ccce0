/*
 * Checks a benchmark that asks, topic by topic, whether the newest of three conversation memories
 * is ranked first. The early tests take the pieces alone: dated documents, the bucket read from a
 * document id, the counting of one result list, the JSON report and the pass rule. Counters are
 * what links them: count_query adds one query at a time, then report and check_fresh_first read
 * the totals. The later tests hand a whole corpus to evaluate(), which returns the report text or
 * the pass rule's error, first under a fixed clock and finally through the built program.
 */
#include "evaluation/recency_benchmark.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "e2e/program.hpp"
#include "index/model/search_results.hpp"

namespace kelvarin::evaluation::recency_benchmark {
namespace {

using index::model::SearchResult;
using records::source::SourceDocument;
using Distribution = std::map<std::string, uint64_t>;

// 2024-03-06 12:00 UTC.
constexpr int64_t kMarchSixthNoon = 1709726400;
// 2025-01-03 23:59:59 UTC: the fresh memory lies in the year before.
constexpr int64_t kJanuaryThirdLate = 1735948799;

// The parse result is dereferenced unchecked, so the text must be a valid date literal.
common::date::Date date(const char* text) {
  return *common::date::Date::parse(text);
}

// Fills in just the id and the recency score, the two inputs the expected counts are built from;
// the other fields keep their defaults.
SearchResult hit(std::string doc_id, float recency_score = 0.0f) {
  SearchResult result;
  result.doc_id = std::move(doc_id);
  result.score_breakdown.recency_score = recency_score;
  return result;
}

TEST(RecencyBenchmarkTest, DocumentOfATopicAndBucket) {
  SourceDocument expected;
  expected.doc_id = "conversation-aurora-fresh";
  expected.source = "conversation://aurora/fresh";
  expected.content =
      "Conversation memory about project aurora. The team decided to keep the aurora rollout plan "
      "and review it with the team.";
  expected.concept_ = "aurora";
  expected.group_id = "session-aurora-fresh";
  expected.headings = {"Conversation memory"};
  // Seven days before 6 March 2024 is 28 February because that year has a 29 February; in a common
  // year it would be the 27th.
  expected.timestamp = "2024-02-28T12:00:00Z";
  expected.author_agent = "recency-benchmark";
  EXPECT_EQ(document("aurora", "fresh", 7, date("2024-03-06")), expected);
}

// The memories move with the run date: always 7, 45 and 180 days old, at noon UTC.
TEST(RecencyBenchmarkTest, CorpusIsDatedFromToday) {
  struct Case {
    common::date::Date today;
    std::vector<std::string> timestamps;  // fresh, warm, cold
  };
  // The first date counts back over a leap day and, for the cold memory, into the previous year.
  // From the second, 3 January 2025, even the fresh memory falls in the previous year: minus 7
  // days is 27 December 2024.
  const std::vector<Case> cases = {
      {date("2024-03-06"),
       {"2024-02-28T12:00:00Z", "2024-01-21T12:00:00Z", "2023-09-08T12:00:00Z"}},
      {date("2025-01-03"),
       {"2024-12-27T12:00:00Z", "2024-11-19T12:00:00Z", "2024-07-07T12:00:00Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.today.to_string());
    const std::vector<SourceDocument> documents = corpus(c.today);
    // Fatal on a mismatch, because the lines below index up to ids[14]. Fifteen is five topics
    // times three ages.
    ASSERT_EQ(documents.size(), 15u);
    std::vector<std::string> ids;
    for (const SourceDocument& doc : documents)
      ids.push_back(doc.doc_id);
    EXPECT_EQ(ids[0], "conversation-aurora-fresh");
    EXPECT_EQ(ids[1], "conversation-aurora-warm");
    EXPECT_EQ(ids[2], "conversation-aurora-cold");
    EXPECT_EQ(ids[3], "conversation-beacon-fresh");
    EXPECT_EQ(ids[14], "conversation-eclipse-cold");
    // The corpus runs topic by topic in the order fresh, warm, cold, so i % 3 picks the age:
    // document 14 gives 2, the cold timestamp.
    for (size_t i = 0; i < documents.size(); ++i)
      EXPECT_EQ(documents[i].timestamp, c.timestamps[i % 3]) << documents[i].doc_id;
  }
}

TEST(RecencyBenchmarkTest, BucketOfADocumentId) {
  // The bucket is the ending of the id, matched with case: "refresh" counts as fresh and
  // "freshcold" as cold, while "freshly" and "Fresh" match nothing. Anything without a known
  // ending, the empty id included, is "unknown" rather than an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"conversation-aurora-fresh", "fresh"},
      {"conversation-beacon-warm", "warm"},
      {"conversation-comet-cold", "cold"},
      {"fresh", "fresh"},
      {"refresh", "fresh"},
      {"warm", "warm"},
      {"cold", "cold"},
      {"freshcold", "cold"},
      {"conversation-aurora-freshly", "unknown"},
      {"conversation-aurora-Fresh", "unknown"},
      {"col", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [doc_id, bucket] : cases)
    EXPECT_EQ(bucket_of(doc_id), bucket) << '"' << doc_id << '"';
}

TEST(RecencyBenchmarkTest, CountsOneQuery) {
  struct Case {
    std::string name;
    std::vector<SearchResult> results;
    // Ranks count from 1, so a sum of 0 means that the topic's fresh memory was not in the list.
    uint64_t fresh_first, fresh_rank_sum, fresh_in_top3;
    // A bucket that did not occur has no key at all, so the expected maps hold no zero entries.
    Distribution top_1, top_3;
    // Takes the score of the first result alone: in "fresh first" the scores 0.5 and 0.25 give
    // 0.5. The scores are exact binary fractions, which lets the floats be compared with
    // EXPECT_EQ.
    float recency_sum;
  };
  const std::vector<Case> cases = {
      {"fresh first",
       {hit("conversation-aurora-fresh", 0.5f), hit("conversation-aurora-warm", 0.25f),
        hit("conversation-aurora-cold")},
       1,
       1,
       1,
       {{"fresh", 1}},
       {{"cold", 1}, {"fresh", 1}, {"warm", 1}},
       0.5f},
      {"fresh third",
       {hit("conversation-aurora-cold", 0.125f), hit("conversation-aurora-warm"),
        hit("conversation-aurora-fresh")},
       0,
       3,
       1,
       {{"cold", 1}},
       {{"cold", 1}, {"fresh", 1}, {"warm", 1}},
       0.125f},
      // Another topic's fresh memory is no hit of this query, but counts under its bucket.
      {"another topic",
       {hit("conversation-beacon-fresh"), hit("conversation-aurora-warm"), hit("note-7")},
       0,
       0,
       0,
       {{"fresh", 1}},
       {{"fresh", 1}, {"unknown", 1}, {"warm", 1}},
       0.0f},
      {"two results",
       {hit("conversation-aurora-warm"), hit("conversation-aurora-fresh")},
       0,
       2,
       1,
       {{"warm", 1}},
       {{"fresh", 1}, {"warm", 1}},
       0.0f},
      {"nothing returned", {}, 0, 0, 0, {}, {}, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, since count_query adds to what the counters already hold.
    Counters counters;
    count_query(counters, "aurora", c.results);
    EXPECT_EQ(counters.fresh_first, c.fresh_first);
    EXPECT_EQ(counters.fresh_rank_sum, c.fresh_rank_sum);
    EXPECT_EQ(counters.fresh_in_top3, c.fresh_in_top3);
    EXPECT_EQ(counters.top_1_distribution, c.top_1);
    EXPECT_EQ(counters.top_3_distribution, c.top_3);
    EXPECT_EQ(counters.recency_sum, c.recency_sum);
  }
}

// The distributions count what the queries returned; the means divide by the five topics.
TEST(RecencyBenchmarkTest, ReportOfShortResultLists) {
  // One list per topic, in the order of kTopics, because the loop below pairs them by index and an
  // id of another topic would not count as that query's fresh memory.
  const std::vector<std::vector<SearchResult>> per_topic = {
      {hit("conversation-aurora-fresh", 0.5f), hit("conversation-aurora-warm")},
      {hit("conversation-beacon-fresh", 0.25f)},
      {hit("conversation-comet-fresh", 0.25f), hit("conversation-comet-cold"),
       hit("conversation-comet-warm")},
      {},
      {hit("conversation-eclipse-warm"), hit("conversation-eclipse-fresh")},
  };
  Counters counters;
  for (size_t i = 0; i < kTopics.size(); ++i)
    count_query(counters, kTopics[i], per_topic[i]);
  // Fresh is first for 3 of 5 topics (0.6) and in the top three for 4 (0.8). The ranks 1, 1, 1 and
  // 2 sum to 5, giving a mean of 1.0, and the top scores 0.5, 0.25, 0.25 and 0 sum to 1, giving
  // 0.2. The empty list adds nothing but still counts in the divisor.
  EXPECT_EQ(report(counters, 15), R"({
  "age_buckets_days": {
    "cold": "91+",
    "fresh": "0-30",
    "warm": "31-90"
  },
  "benchmark": "conversation-recency",
  "document_count": 15,
  "metrics": {
    "latest_memory_at_1": 0.6,
    "latest_memory_at_3": 0.8,
    "mean_latest_memory_rank": 1.0,
    "mean_top_1_recency_score": 0.2,
    "top_1_freshness_distribution": {
      "fresh": 3,
      "warm": 1
    },
    "top_3_freshness_distribution": {
      "cold": 1,
      "fresh": 4,
      "warm": 3
    }
  },
  "note": "Controlled retrieval benchmark; each topic has identical fresh, warm, and cold conversation memories.",
  "query_count": 5
})");
}

TEST(RecencyBenchmarkTest, PassRuleWantsTheFreshMemoryFirstForEveryTopic) {
  Counters counters;
  // The other counters stay at their defaults, so the rule is shown to depend on fresh_first
  // alone: 5 passes and 4 already fails.
  counters.fresh_first = 5;
  EXPECT_TRUE(check_fresh_first(counters).ok());
  counters.fresh_first = 4;
  const Status failed = check_fresh_first(counters);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().report(),
            "Error: fresh conversation memory must rank first for every controlled query\n"
            "\n"
            "Caused by:\n"
            "    fresh memory first for 4 of 5 queries\n");
}

class RecencyBenchmarkRunTest : public ::testing::Test {
 protected:
  // Must be declared before use_: members are built in order and destroyed in reverse, so the
  // override never refers to a clock that does not exist.
  common::clock::FixedClock clock_{common::clock::from_unix_seconds(kMarchSixthNoon)};
  common::clock::ScopedClockOverride use_{clock_};
};

TEST_F(RecencyBenchmarkRunTest, FreshMemoriesRankFirst) {
  // The second instant is the last second of its UTC day, so the run date must still come out as 3
  // January.
  for (const int64_t now : {kMarchSixthNoon, kJanuaryThirdLate}) {
    clock_.set(common::clock::from_unix_seconds(now));
    SCOPED_TRACE(common::date::today_utc().to_string());
    Result<std::string> text = evaluate(corpus(common::date::today_utc()));
    ASSERT_TRUE(text.ok()) << text.error().report();
    const nlohmann::json report = nlohmann::json::parse(text.value());
    const nlohmann::json& metrics = report["metrics"];
    EXPECT_EQ(report["document_count"], 15);
    EXPECT_EQ(metrics["latest_memory_at_1"], 1.0);
    EXPECT_EQ(metrics["latest_memory_at_3"], 1.0);
    EXPECT_EQ(metrics["mean_latest_memory_rank"], 1.0);
    // Tests only that recency contributed to the score; the exact value is left open.
    EXPECT_GT(metrics["mean_top_1_recency_score"].get<double>(), 0.0);
    EXPECT_EQ(metrics["top_1_freshness_distribution"], nlohmann::json({{"fresh", 5}}));
  }
}

// The same memories with the fresh one made the oldest: the pass rule fails the run.
TEST_F(RecencyBenchmarkRunTest, SwappedAgesFailThePassRule) {
  const common::date::Date today = common::date::today_utc();
  std::vector<SourceDocument> documents;
  for (std::string_view topic : kTopics) {
    // The ids keep their bucket names while the ages are swapped, and counting goes by the id. The
    // newest memory is therefore the one called "cold", and the fresh one leads for none of the
    // topics.
    documents.push_back(document(topic, "fresh", 180, today));
    documents.push_back(document(topic, "warm", 45, today));
    documents.push_back(document(topic, "cold", 7, today));
  }
  const Result<std::string> text = evaluate(documents);
  ASSERT_FALSE(text.ok());
  // The chain lists the outer message first and its cause second, the same two texts that the
  // printed report separates with "Caused by:".
  EXPECT_EQ(text.error().chain(),
            (std::vector<std::string>{
                "fresh conversation memory must rank first for every controlled query",
                "fresh memory first for 0 of 5 queries"}));
}

// The program takes no arguments (any given are ignored) and dates its memories by the real clock.
TEST(RecencyBenchmarkProgramTest, PrintsTheReport) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--help", "extra"}}) {
    SCOPED_TRACE(args.size());
    const kelvarin::testing::ProgramRun run = kelvarin::testing::run_program(
        std::string(KELVARIN_PROGRAMS_DIR) + "/recency_benchmark", args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // Fatal, so that output cut short is shown here instead of surfacing as an exception from the
    // JSON parser.
    ASSERT_TRUE(run.out.ends_with("}\n")) << run.out;
    const nlohmann::json report = nlohmann::json::parse(run.out);
    // nlohmann::json keeps object keys sorted, so parsing and dumping again yields one fixed
    // layout, and equality proves the program printed exactly that.
    EXPECT_EQ(run.out, report.dump(2) + "\n");  // two spaces, keys in ascending order
    EXPECT_EQ(report["benchmark"], "conversation-recency");
    EXPECT_EQ(report["query_count"], 5);
    EXPECT_EQ(report["metrics"]["latest_memory_at_1"], 1.0);
    EXPECT_EQ(report["metrics"]["top_1_freshness_distribution"], nlohmann::json({{"fresh", 5}}));
    // Five queries with three results each make 15 places, and the even split shows that no bucket
    // was crowded out of the top three.
    EXPECT_EQ(report["metrics"]["top_3_freshness_distribution"],
              nlohmann::json({{"cold", 5}, {"fresh", 5}, {"warm", 5}}));
  }
}

}  // namespace
}  // namespace kelvarin::evaluation::recency_benchmark
