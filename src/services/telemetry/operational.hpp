// The resident service's in-process record of its own query traffic. Request threads offer one
// small event per answered search to a bounded queue without waiting; one worker thread folds the
// events into the five-second buckets of query.hpp, and the dashboard, status and metrics routes
// read snapshots. Nothing leaves the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/error.hpp"
#include "services/telemetry/query.hpp"

namespace kelvarin::services::telemetry {

// Replaceable parts of OperationalTelemetry, for tests.
struct OperationalTelemetrySeams {
  // Runs on the worker thread before it takes its first event; a test holds the worker there to
  // fill the queue.
  std::function<void()> before_worker_loop;
  // Makes the worker thread fail to start, as the system would when out of threads.
  bool refuse_worker_start = false;
};

// A handle; copies share the queue, the buckets and the worker. The worker is joined when the
// last handle goes, after folding what is still queued.
class OperationalTelemetry {
 public:
  static constexpr std::size_t kQueueCapacity = 1024;
  // The worker's name as the system shows it: the first 15 bytes of "kelvarin-query-telemetry"
  // (the longest thread name the kernel keeps).
  static constexpr const char* kWorkerThreadName = "kelvarin-query-telemetry";

  // Creates the empty state, the queue and the worker thread, and reads the clock for
  // started_at_ms. A worker that cannot start fails with "query telemetry worker should start".
  static Result<OperationalTelemetry> create();
  static Result<OperationalTelemetry> create(OperationalTelemetrySeams seams);

  // Offers one event without waiting: no lock, no allocation, no system call. A full queue drops
  // it silently, so telemetry never delays or fails a request. The worker folds it within about
  // 10 ms (at once when the queue is half full).
  void record_query(std::uint64_t latency_ms, bool error, bool empty_result) const noexcept;

  // The current window. The buckets are copied under the state's mutex and computed outside it.
  TelemetrySnapshot snapshot() const;

  std::uint64_t started_at_ms() const;

  // Test seam: returns once every event offered before the call has been folded.
  void wait_until_folded() const;

 private:
  struct Shared;
  explicit OperationalTelemetry(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;  // never null
};

}  // namespace kelvarin::services::telemetry
