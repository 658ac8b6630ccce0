#include "services/telemetry/query.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace kelvarin::services::telemetry {
namespace {

constexpr std::uint64_t kNow = 1'700'000'002'000;  // inside the slot starting at ...000'000

std::string to_text(const TelemetrySnapshot& snapshot) {
  return common::json::to_text(snapshot);
}

TEST(QueryTelemetryTest, LatencyBins) {
  struct Case {
    std::uint64_t latency_ms;
    std::size_t bin;
    std::uint64_t value;
  };
  const std::vector<Case> cases = {
      {0, 0, 1},
      {1, 0, 1},
      {2, 1, 2},
      {3, 2, 5},
      {5, 2, 5},
      {6, 3, 10},
      {20, 4, 20},
      {21, 5, 50},
      {100, 6, 100},
      {101, 7, 250},
      {500, 8, 500},
      {1000, 9, 1000},
      {5000, 10, 5000},
      {5001, 11, 30000},
      {30000, 11, 30000},
      {30001, 12, 60000},
      {std::numeric_limits<std::uint64_t>::max(), 12, 60000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(latency_bin(c.latency_ms), c.bin) << c.latency_ms;
    EXPECT_EQ(latency_bin_value(c.bin), c.value) << c.latency_ms;
  }
}

TEST(QueryTelemetryTest, Percentiles) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> latencies;
    std::uint64_t total;  // 0: the number of latencies
    double p50;
    double p95;
  };
  std::vector<std::uint64_t> ten_fast_one_slow(10, 1);
  ten_fast_one_slow.push_back(40);
  const std::vector<Case> cases = {
      // Rank 11 of 11 is reached only in the 21-50 ms bin.
      {"ten 1 ms and one 40 ms", ten_fast_one_slow, 0, 1, 50},
      {"one event: rank 1 for both", {7}, 0, 10, 10},
      {"no events", {}, 0, 0, 0},
      {"over 30 s", {30001, 30001}, 0, 60000, 60000},
      {"fewer events than the total", {1, 1}, 3, 1, 0},
  };
  for (const Case& c : cases) {
    std::array<std::uint64_t, kLatencyBins> histogram{};
    for (std::uint64_t latency : c.latencies)
      ++histogram[latency_bin(latency)];
    const std::uint64_t total = c.total != 0 ? c.total : c.latencies.size();
    EXPECT_EQ(percentile(histogram, total, 0.5), c.p50) << c.name;
    EXPECT_EQ(percentile(histogram, total, 0.95), c.p95) << c.name;
  }
}

TEST(QueryTelemetryTest, EmptySnapshot) {
  const TelemetrySnapshot snapshot = snapshot_of(42, {});
  EXPECT_EQ(snapshot.window_seconds, 0u);
  EXPECT_TRUE(snapshot.query_series.empty());
  EXPECT_EQ(snapshot.query_summary, QuerySummary{});
  EXPECT_EQ(to_text(snapshot),
            "{\"started_at_ms\":42,\"window_seconds\":0,\"query_summary\":{\"requests\":0,"
            "\"errors\":0,\"empty_results\":0,\"requests_per_second\":0.0,\"error_rate\":0.0,"
            "\"empty_result_rate\":0.0,\"p50_ms\":0.0,\"p95_ms\":0.0},\"query_series\":[]}");
}

TEST(QueryTelemetryTest, SevenRequestsInABucketAre1Point4PerSecond) {
  TelemetryState state;
  for (int i = 0; i < 7; ++i)
    fold_query(state, kNow, QueryEvent{3, i == 0, i < 2});
  const TelemetrySnapshot snapshot = snapshot_of(1, state.buckets);
  ASSERT_EQ(snapshot.query_series.size(), 1u);
  const QuerySeriesPoint& point = snapshot.query_series[0];
  EXPECT_EQ(point.start_ms, 1'700'000'000'000u);
  EXPECT_EQ(point.requests, 7u);
  EXPECT_EQ(point.errors, 1u);
  EXPECT_EQ(point.empty_results, 2u);
  EXPECT_EQ(point.requests_per_second, 1.4);
  EXPECT_EQ(point.p50_ms, 5);
  EXPECT_EQ(snapshot.window_seconds, 5u);
  EXPECT_EQ(common::json::to_text(point),
            "{\"start_ms\":1700000000000,\"requests\":7,\"errors\":1,\"empty_results\":2,"
            "\"requests_per_second\":1.4,\"p50_ms\":5.0,\"p95_ms\":5.0}");
}

TEST(QueryTelemetryTest, OnlyBucketsWithTrafficCount) {
  TelemetryState state;
  fold_query(state, kNow, QueryEvent{1, false, false});
  fold_query(state, kNow + 60'000, QueryEvent{1, true, true});
  const TelemetrySnapshot snapshot = snapshot_of(1, state.buckets);
  EXPECT_EQ(snapshot.window_seconds, 10u);  // not 65
  EXPECT_EQ(snapshot.query_summary.requests_per_second, 0.2);
  EXPECT_EQ(snapshot.query_summary.error_rate, 0.5);
  EXPECT_EQ(snapshot.query_summary.empty_result_rate, 0.5);
  EXPECT_NE(to_text(snapshot).find("\"requests_per_second\":0.2,"), std::string::npos);
}

TEST(QueryTelemetryTest, WindowKeepsThe120NewestBuckets) {
  TelemetryState state;
  for (std::uint64_t slot = 0; slot < 130; ++slot)
    fold_query(state, kNow + slot * kBucketMillis, QueryEvent{1, false, false});
  ASSERT_EQ(state.buckets.size(), kMaxBuckets);
  EXPECT_EQ(state.buckets.front().start_ms, 1'700'000'000'000u + 10 * kBucketMillis);
  const TelemetrySnapshot snapshot = snapshot_of(1, state.buckets);
  EXPECT_EQ(snapshot.window_seconds, 600u);
  EXPECT_EQ(snapshot.query_summary.requests, 120u);
}

TEST(QueryTelemetryTest, ClockGoingBackOpensABucketAtTheEnd) {
  TelemetryState state;
  fold_query(state, kNow, QueryEvent{});
  fold_query(state, kNow - 10'000, QueryEvent{});
  fold_query(state, kNow - 10'000, QueryEvent{});
  ASSERT_EQ(state.buckets.size(), 2u);
  EXPECT_EQ(state.buckets[1].start_ms, 1'699'999'990'000u);
  EXPECT_EQ(state.buckets[1].requests, 2u);
}

TEST(QueryTelemetryTest, CountersSaturate) {
  TelemetryState state;
  QueryBucket full;
  full.start_ms = 1'700'000'000'000;
  full.requests = std::numeric_limits<std::uint64_t>::max();
  full.latency_counts[0] = std::numeric_limits<std::uint64_t>::max();
  state.buckets.push_back(full);
  fold_query(state, kNow, QueryEvent{0, true, false});
  EXPECT_EQ(state.buckets[0].requests, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(state.buckets[0].errors, 1u);
  state.buckets.push_back(full);
  const TelemetrySnapshot snapshot = snapshot_of(0, state.buckets);
  EXPECT_EQ(snapshot.query_summary.requests, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(snapshot.query_summary.p95_ms, 1);
}

TEST(QueryTelemetryTest, RecordingReadsTheProcessClock) {
  common::clock::FixedClock clock(common::clock::from_unix_millis(kNow));
  common::clock::ScopedClockOverride use(clock);
  std::mutex mutex;
  TelemetryState state;
  record_query_in_state(mutex, state, 2, false, true);
  clock.advance(std::chrono::seconds(5));
  record_query_in_state(mutex, state, 2, false, false);
  ASSERT_EQ(state.buckets.size(), 2u);
  EXPECT_EQ(state.buckets[0].start_ms, 1'700'000'000'000u);
  EXPECT_EQ(state.buckets[0].empty_results, 1u);
  EXPECT_EQ(state.buckets[0].latency_counts[1], 1u);
  EXPECT_EQ(state.buckets[1].start_ms, 1'700'000'005'000u);
}

TEST(QueryTelemetryTest, BucketJsonRoundTripAndStrictness) {
  QueryBucket bucket;
  bucket.start_ms = 5000;
  bucket.requests = 3;
  bucket.latency_counts[12] = 3;
  const std::string text = common::json::to_text(bucket);
  EXPECT_EQ(text,
            "{\"start_ms\":5000,\"requests\":3,\"errors\":0,\"empty_results\":0,"
            "\"latency_counts\":[0,0,0,0,0,0,0,0,0,0,0,0,3]}");
  Result<QueryBucket> back = common::json::from_text<QueryBucket>(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, bucket);

  const std::vector<std::string> malformed = {
      "{\"start_ms\":0,\"requests\":0,\"errors\":0,\"empty_results\":0,"
      "\"latency_counts\":[0,0,0,0,0,0,0,0,0,0,0,0]}",
      "{\"start_ms\":0,\"requests\":0,\"errors\":0,\"latency_counts\":[0,0,0,0,0,0,0,0,0,0,0,0,0]}",
      "{\"start_ms\":0,\"start_ms\":0,\"requests\":0,\"errors\":0,\"empty_results\":0,"
      "\"latency_counts\":[0,0,0,0,0,0,0,0,0,0,0,0,0]}",
      "{\"start_ms\":-1,\"requests\":0,\"errors\":0,\"empty_results\":0,"
      "\"latency_counts\":[0,0,0,0,0,0,0,0,0,0,0,0,0]}",
  };
  for (const std::string& bad : malformed) {
    EXPECT_FALSE(common::json::from_text<QueryBucket>(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace kelvarin::services::telemetry
