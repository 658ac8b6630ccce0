// What the retrieval benchmarks share: cleaning the k list, the four ranking metrics and handing
// over the report.
#include "evaluation/bench_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kelvarin::evaluation::bench_support {
namespace {

// Checks the shared benchmark helpers against literal expected values: lists of k, metric scores
// worked out by hand, and the exact text of messages and files. The metric tests use ranked lists
// of ids and a set of relevant ids, with no index behind them. The file tests work in temporary
// directories and read results back in binary mode, so a changed or extra byte shows.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(BenchSupportTest, CleansTheKList) {
  struct Case {
    std::vector<std::uint64_t> given;
    std::vector<std::uint64_t> used;
  };
  // Zeros are dropped, repeats merged and the rest sorted ascending: {20, 0, 1, 3, 1} becomes {1,
  // 3, 20}.
  const std::vector<Case> cases = {
      {{1, 3, 5, 10, 20}, {1, 3, 5, 10, 20}},
      {{5, 5, 0}, {5}},
      {{20, 0, 1, 3, 1}, {1, 3, 20}},
      {{50}, {50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.given));
    Result<std::vector<std::uint64_t>> ks = clean_ks(c.given);
    ASSERT_TRUE(ks.ok());
    EXPECT_EQ(*ks, c.used);
  }
  // A list with nothing left after dropping zeros is an error, not an empty result. The whole
  // chain is compared, so an added layer of context would fail too.
  for (const std::vector<std::uint64_t>& nothing :
       {std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{0, 0},
        std::vector<std::uint64_t>{}}) {
    Result<std::vector<std::uint64_t>> ks = clean_ks(nothing);
    ASSERT_FALSE(ks.ok());
    EXPECT_EQ(ks.error().chain(),
              std::vector<std::string>{"at least one positive --k value is required"});
  }
}

TEST(BenchSupportTest, Metrics) {
  struct Case {
    std::string name;
    std::vector<std::string> ranked;
    RelevantSet relevant;
    double recall_1, recall_3, any_1, any_3, mrr, ndcg;
  };
  const double third = 1.0 / 3.0;
  // Recall divides by the number of relevant ids, not by k: in the first case one of two is found
  // at k = 1, giving 0.5. An empty relevant set scores 0 instead of dividing by zero. In the last
  // case the ideal ranking still counts all three relevant ids, so NDCG is 1 / 2.1309, about
  // 0.469, although the single result is a hit.
  const std::vector<Case> cases = {
      // DCG 1 + 0.5 over IDCG 1 + 1/log2(3).
      {"hits at 1 and 3 of two",
       {"a", "x", "b"},
       {"a", "b"},
       0.5,
       1.0,
       1.0,
       1.0,
       1.0,
       0.9197207891481876},
      {"first hit at 2", {"x", "a", "y"}, {"a"}, 0.0, 1.0, 0.0, 1.0, 0.5, 0.6309297535714575},
      {"unreachable session", {"x", "y"}, {"gone"}, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
      {"nothing relevant", {"x", "y"}, {}, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
      {"nothing found", {}, {"a"}, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
      // One session found: every k looks at that one.
      {"one session",
       {"a"},
       {"a", "b", "c"},
       third,
       third,
       1.0,
       1.0,
       1.0,
       1.0 / (1.0 + 0.6309297535714575 + 0.5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(recall_at_k(c.ranked, c.relevant, 1), c.recall_1);
    EXPECT_DOUBLE_EQ(recall_at_k(c.ranked, c.relevant, 3), c.recall_3);
    // No list here has more than three ids, so a k past the end must give the same value as k = 3.
    EXPECT_DOUBLE_EQ(recall_at_k(c.ranked, c.relevant, 100), c.recall_3);
    EXPECT_DOUBLE_EQ(recall_any_at_k(c.ranked, c.relevant, 1), c.any_1);
    EXPECT_DOUBLE_EQ(recall_any_at_k(c.ranked, c.relevant, 3), c.any_3);
    EXPECT_DOUBLE_EQ(mrr(c.ranked, c.relevant), c.mrr);
    EXPECT_DOUBLE_EQ(ndcg_at_10(c.ranked, c.relevant), c.ndcg);
  }
  EXPECT_NEAR(ndcg_at_10(std::vector<std::string>{"a", "x", "b"}, {"a", "b"}), 0.9197, 5e-5);
}

// The discount of each of the ten positions, as one relevant id at that position shows it, and
// MRR over the whole list (beyond ten too).
TEST(BenchSupportTest, DiscountsOfTheTenPositions) {
  // The value at zero-based position i is 1 / log2(i + 2): position 2 gives 1 / log2(4) = 0.5 and
  // position 6 gives 1 / log2(8) = 1/3.
  const std::vector<double> discounts = {1.0,
                                         0.6309297535714575,
                                         0.5,
                                         0.43067655807339306,
                                         0.38685280723454163,
                                         0.3562071871080222,
                                         0.3333333333333333,
                                         0.31546487678572877,
                                         0.3010299956639812,
                                         0.2890648263178879};
  for (size_t position = 0; position < 12; ++position) {
    SCOPED_TRACE(position);
    std::vector<std::string> ranked;
    for (size_t i = 0; i < 12; ++i)
      ranked.push_back(i == position ? "hit" : "miss" + std::to_string(i));
    // With one relevant id the ideal DCG is 1, so the score is the bare discount. Positions 10 and
    // 11 lie past the cutoff and score 0; the condition also keeps the index inside the table.
    EXPECT_EQ(ndcg_at_10(ranked, {"hit"}), position < 10 ? discounts[position] : 0.0);
    EXPECT_EQ(mrr(ranked, {"hit"}), 1.0 / static_cast<double>(position + 1));
  }
}

TEST(BenchSupportTest, ElapsedTimeIsMillisecondsOnTheMonotonicClock) {
  // Starting the clock 1.5 s in the past avoids a sleep. A result in seconds (1.5) would miss the
  // lower bound and one in microseconds (1,500,000) the upper, which leaves a slow machine a
  // minute of slack.
  const auto long_ago = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  const double ms = elapsed_ms(long_ago);
  EXPECT_GE(ms, 1500.0);
  EXPECT_LT(ms, 1500.0 + 60'000.0);
}

TEST(BenchSupportTest, WritesTheReport) {
  const kelvarin::testing::TempDir dir("bench-report");

  ::testing::internal::CaptureStdout();
  Status printed = write_report("{\n  \"a\": 1\n}", std::nullopt, "LoCoMo");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{\n  \"a\": 1\n}\n");
  EXPECT_TRUE(printed.ok());

  const std::string path = dir / "r.json";
  // The temporary stream closes at the end of the statement, so the old text is on disk before the
  // report is written. Without truncation, "{}" would replace just its first two bytes.
  std::ofstream(path, std::ios::binary) << "an older and much longer report";
  ::testing::internal::CaptureStdout();
  Status written = write_report("{}", path, "LoCoMo");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "wrote LoCoMo report to " + path + "\n");
  EXPECT_TRUE(written.ok());
  // The file holds the report alone, without the newline added on standard output.
  EXPECT_EQ(file_text(path), "{}");

  for (const std::string& bad : {dir / "missing/r.json", dir.path().string()}) {
    SCOPED_TRACE(bad);
    ::testing::internal::CaptureStdout();
    Status failed = write_report("{}", bad, "LoCoMo");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(failed.ok());
    // The outer message names the path and the inner one gives the system's reason. The size is
    // asserted first because the second entry is read below.
    ASSERT_EQ(failed.error().chain().size(), 2u);
    EXPECT_EQ(failed.error().message(), "failed to write report to " + bad);
    EXPECT_EQ(failed.error().chain()[1],
              bad == dir.path().string() ? "Is a directory" : "No such file or directory");
  }
}

TEST(BenchSupportTest, ReadsTheDatasetFileAsText) {
  const kelvarin::testing::TempDir dir("bench-dataset");
  const std::string good = dir / "good.json";
  const std::string latin1 = dir / "latin1.json";
  std::ofstream(good, std::ios::binary) << "[]";
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, but a quote follows it here, so the text
  // is invalid.
  std::ofstream(latin1, std::ios::binary) << "[\"caf\xe9\"]";

  Result<std::string> text = read_dataset_text(good);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "[]");
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> failures = {
      {dir / "missing.json", "No such file or directory"},
      {latin1, "stream did not contain valid UTF-8"},
      {dir.path().string(), "Is a directory"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.path);
    Result<std::string> read = read_dataset_text(c.path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace kelvarin::evaluation::bench_support
