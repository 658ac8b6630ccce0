#include "services/telemetry/query.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace kelvarin::services::telemetry {

namespace {

constexpr std::array<std::uint64_t, kLatencyBins> kBinUpperBounds = {
    1,
    2,
    5,
    10,
    20,
    50,
    100,
    250,
    500,
    1000,
    5000,
    30000,
    std::numeric_limits<std::uint64_t>::max()};
constexpr std::array<std::uint64_t, kLatencyBins> kBinValues = {
    1, 2, 5, 10, 20, 50, 100, 250, 500, 1000, 5000, 30000, 60000};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

void bump(std::uint64_t& counter) {
  counter = saturating_add(counter, 1);
}

QuerySeriesPoint series_point(const QueryBucket& bucket) {
  QuerySeriesPoint point;
  point.start_ms = bucket.start_ms;
  point.requests = bucket.requests;
  point.errors = bucket.errors;
  point.empty_results = bucket.empty_results;
  point.requests_per_second =
      static_cast<double>(bucket.requests) / static_cast<double>(kBucketSeconds);
  point.p50_ms = percentile(bucket.latency_counts, bucket.requests, 0.5);
  point.p95_ms = percentile(bucket.latency_counts, bucket.requests, 0.95);
  return point;
}

Status read_latency_counts(const common::json::Value& v,
                           std::array<std::uint64_t, kLatencyBins>& out) {
  std::vector<std::uint64_t> counts;
  KELVARIN_TRY_STATUS(common::json::read(v, counts));
  if (counts.size() != kLatencyBins) {
    return common::json::invalid_length(v, counts.size(), "an array of length 13");
  }
  std::copy(counts.begin(), counts.end(), out.begin());
  return ok_status();
}

}  // namespace

std::size_t latency_bin(std::uint64_t latency_ms) {
  std::size_t bin = 0;
  while (latency_ms > kBinUpperBounds[bin])
    ++bin;
  return bin;
}

std::uint64_t latency_bin_value(std::size_t bin) {
  return kBinValues[std::min(bin, kLatencyBins - 1)];
}

double percentile(const std::array<std::uint64_t, kLatencyBins>& histogram, std::uint64_t total,
                  double fraction) {
  if (total == 0) return 0;
  const double wanted = std::ceil(fraction * static_cast<double>(total));
  const std::uint64_t rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(wanted));
  std::uint64_t seen = 0;
  for (std::size_t bin = 0; bin < kLatencyBins; ++bin) {
    seen = saturating_add(seen, histogram[bin]);
    if (seen >= rank) return static_cast<double>(kBinValues[bin]);
  }
  return 0;
}

std::uint64_t now_millis() {
  return common::clock::now_unix_millis_unsigned();
}

void fold_query(TelemetryState& state, std::uint64_t now_ms, const QueryEvent& event) {
  const std::uint64_t start = now_ms / kBucketMillis * kBucketMillis;
  // Only the newest bucket is compared: an event stamped earlier (the clock went back) opens a
  // new bucket at the end instead of searching the window.
  if (state.buckets.empty() || state.buckets.back().start_ms != start) {
    QueryBucket fresh;
    fresh.start_ms = start;
    state.buckets.push_back(fresh);
    if (state.buckets.size() > kMaxBuckets) {
      state.buckets.erase(
          state.buckets.begin(),
          state.buckets.begin() + static_cast<std::ptrdiff_t>(state.buckets.size() - kMaxBuckets));
    }
  }
  QueryBucket& bucket = state.buckets.back();
  bump(bucket.requests);
  if (event.error) bump(bucket.errors);
  if (event.empty_result) bump(bucket.empty_results);
  bump(bucket.latency_counts[latency_bin(event.latency_ms)]);
}

void record_query_in_state(std::mutex& mutex, TelemetryState& state, std::uint64_t latency_ms,
                           bool error, bool empty_result) {
  // The clock is read when the event is folded, not when it was offered.
  const std::uint64_t now = now_millis();
  std::lock_guard<std::mutex> lock(mutex);
  fold_query(state, now, QueryEvent{latency_ms, error, empty_result});
}

TelemetrySnapshot snapshot_of(std::uint64_t started_at_ms,
                              const std::vector<QueryBucket>& buckets) {
  TelemetrySnapshot snapshot;
  snapshot.started_at_ms = started_at_ms;
  snapshot.query_series.reserve(buckets.size());
  std::array<std::uint64_t, kLatencyBins> histogram{};
  QuerySummary& summary = snapshot.query_summary;
  for (const QueryBucket& bucket : buckets) {
    snapshot.query_series.push_back(series_point(bucket));
    summary.requests = saturating_add(summary.requests, bucket.requests);
    summary.errors = saturating_add(summary.errors, bucket.errors);
    summary.empty_results = saturating_add(summary.empty_results, bucket.empty_results);
    for (std::size_t bin = 0; bin < kLatencyBins; ++bin) {
      histogram[bin] = saturating_add(histogram[bin], bucket.latency_counts[bin]);
    }
  }
  snapshot.window_seconds = static_cast<std::uint64_t>(buckets.size()) * kBucketSeconds;
  summary.requests_per_second =
      static_cast<double>(summary.requests) /
      static_cast<double>(std::max<std::uint64_t>(1, snapshot.window_seconds));
  if (summary.requests > 0) {
    const auto requests = static_cast<double>(summary.requests);
    summary.error_rate = static_cast<double>(summary.errors) / requests;
    summary.empty_result_rate = static_cast<double>(summary.empty_results) / requests;
    summary.p50_ms = percentile(histogram, summary.requests, 0.5);
    summary.p95_ms = percentile(histogram, summary.requests, 0.95);
  }
  return snapshot;
}

void write_json(common::json::Writer& w, const QueryBucket& bucket) {
  w.begin_object()
      .field("start_ms", bucket.start_ms)
      .field("requests", bucket.requests)
      .field("errors", bucket.errors)
      .field("empty_results", bucket.empty_results)
      .key("latency_counts")
      .begin_array();
  for (std::uint64_t count : bucket.latency_counts)
    w.u64(count);
  w.end_array().end_object();
}

Status read_json(const common::json::Value& v, QueryBucket& out) {
  using common::json::field;
  return common::json::read_struct(
      v, "QueryBucket", field("start_ms", out.start_ms), field("requests", out.requests),
      field("errors", out.errors), field("empty_results", out.empty_results),
      common::json::field_with("latency_counts", common::json::Presence::kRequired,
                               [&out](const common::json::Value& counts) {
                                 return read_latency_counts(counts, out.latency_counts);
                               }));
}

void write_json(common::json::Writer& w, const QuerySummary& s) {
  w.begin_object()
      .field("requests", s.requests)
      .field("errors", s.errors)
      .field("empty_results", s.empty_results)
      .field("requests_per_second", s.requests_per_second)
      .field("error_rate", s.error_rate)
      .field("empty_result_rate", s.empty_result_rate)
      .field("p50_ms", s.p50_ms)
      .field("p95_ms", s.p95_ms)
      .end_object();
}

void write_json(common::json::Writer& w, const QuerySeriesPoint& p) {
  w.begin_object()
      .field("start_ms", p.start_ms)
      .field("requests", p.requests)
      .field("errors", p.errors)
      .field("empty_results", p.empty_results)
      .field("requests_per_second", p.requests_per_second)
      .field("p50_ms", p.p50_ms)
      .field("p95_ms", p.p95_ms)
      .end_object();
}

void write_json(common::json::Writer& w, const TelemetrySnapshot& s) {
  w.begin_object()
      .field("started_at_ms", s.started_at_ms)
      .field("window_seconds", s.window_seconds)
      .field("query_summary", s.query_summary)
      .field("query_series", s.query_series)
      .end_object();
}

}  // namespace kelvarin::services::telemetry
