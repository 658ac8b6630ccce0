// Query telemetry shared by the resident service's in-process window (operational.hpp) and the
// per-project file of hook retrievals (project.hpp): five-second buckets of answered searches with
// a 13-bin latency histogram, the 120 most recent buckets that saw traffic, and the snapshot the
// dashboard, status and metrics routes show.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::common::json {
class Writer;
class Value;
}  // namespace kelvarin::common::json

namespace kelvarin::services::telemetry {

inline constexpr std::size_t kLatencyBins = 13;
inline constexpr std::uint64_t kBucketMillis = 5000;
inline constexpr std::uint64_t kBucketSeconds = kBucketMillis / 1000;
// Ten minutes of busy time; quiet intervals leave no empty buckets behind.
inline constexpr std::size_t kMaxBuckets = 120;

// One answered search.
struct QueryEvent {
  std::uint64_t latency_ms = 0;  // whole milliseconds, truncated
  bool error = false;            // the search failed
  bool empty_result = false;     // the search succeeded with no hits
};

// The events of one five-second slot. Every counter saturates at the largest u64.
struct QueryBucket {
  std::uint64_t start_ms = 0;  // milliseconds since the Unix epoch, a multiple of 5,000
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;
  std::uint64_t empty_results = 0;
  std::array<std::uint64_t, kLatencyBins> latency_counts{};

  bool operator==(const QueryBucket&) const = default;
};

// The buckets, oldest first; only buckets that received events exist.
struct TelemetryState {
  std::vector<QueryBucket> buckets;
};

struct QuerySummary {
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;
  std::uint64_t empty_results = 0;
  double requests_per_second = 0;
  double error_rate = 0;
  double empty_result_rate = 0;
  double p50_ms = 0;
  double p95_ms = 0;

  bool operator==(const QuerySummary&) const = default;
};

struct QuerySeriesPoint {
  std::uint64_t start_ms = 0;
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;
  std::uint64_t empty_results = 0;
  double requests_per_second = 0;
  double p50_ms = 0;
  double p95_ms = 0;

  bool operator==(const QuerySeriesPoint&) const = default;
};

struct TelemetrySnapshot {
  std::uint64_t started_at_ms = 0;
  std::uint64_t window_seconds = 0;  // buckets times 5: only slots that saw traffic count
  QuerySummary query_summary;
  std::vector<QuerySeriesPoint> query_series;  // one per bucket, oldest first

  bool operator==(const TelemetrySnapshot&) const = default;
};

// The histogram bin of a latency: 0-1 ms bin 0, 2 bin 1, 3-5 bin 2, 6-10, 11-20, 21-50, 51-100,
// 101-250, 251-500, 501-1,000, 1,001-5,000, 5,001-30,000 (bin 11), above 30,000 bin 12.
std::size_t latency_bin(std::uint64_t latency_ms);

// The latency a bin stands for in percentiles: its upper end, 60,000 for bin 12.
std::uint64_t latency_bin_value(std::size_t bin);

// The value of the first bin at which the running count reaches rank = ceil(fraction x total)
// (at least 1); 0 for a total of 0 or a histogram holding fewer events than the total.
double percentile(const std::array<std::uint64_t, kLatencyBins>& histogram, std::uint64_t total,
                  double fraction);

// Milliseconds since the Unix epoch by the process clock (common/clock), 0 before the epoch.
std::uint64_t now_millis();

// Folds one event stamped `now_ms` into the buckets: the newest bucket when it has the same
// five-second start, else a new one at the end (also when the clock went back), keeping the 120
// newest.
void fold_query(TelemetryState& state, std::uint64_t now_ms, const QueryEvent& event);

// Reads the clock and folds one event into `state` under `mutex`.
void record_query_in_state(std::mutex& mutex, TelemetryState& state, std::uint64_t latency_ms,
                           bool error, bool empty_result);

// The snapshot of `buckets` (oldest first): a series point per bucket, sums, rates over the
// buckets' own seconds and percentiles of the summed histogram.
TelemetrySnapshot snapshot_of(std::uint64_t started_at_ms, const std::vector<QueryBucket>& buckets);

// JSON forms, keys in declaration order; rates as shortest doubles.
void write_json(common::json::Writer& w, const QueryBucket& bucket);
Status read_json(const common::json::Value& v, QueryBucket& out);
void write_json(common::json::Writer& w, const QuerySummary& summary);
void write_json(common::json::Writer& w, const QuerySeriesPoint& point);
void write_json(common::json::Writer& w, const TelemetrySnapshot& snapshot);

}  // namespace kelvarin::services::telemetry
