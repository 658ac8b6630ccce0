/*
 * Exercises the in-memory query telemetry, in which callers put events on a bounded queue and a
 * worker thread folds them into time buckets. Copies of a handle share that queue and worker, and
 * the worker is joined when the last handle goes. Since recording only queues an event, the tests
 * call wait_until_folded before they read totals from a snapshot. The seams passed to create let a
 * test hold the worker, run code on its thread or make its start fail.
 */
#include "services/telemetry/operational.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"

namespace kelvarin::services::telemetry {
namespace {

TEST(OperationalTelemetryTest, FoldsOfferedEventsIntoTheWindow) {
  // Clock and override are declared before the telemetry, so its worker has been joined by the
  // time they are destroyed.
  common::clock::FixedClock clock(common::clock::from_unix_millis(1'700'000'001'234));
  common::clock::ScopedClockOverride use(clock);
  Result<OperationalTelemetry> telemetry = OperationalTelemetry::create();
  ASSERT_TRUE(telemetry.ok()) << telemetry.error().to_string();
  EXPECT_EQ(telemetry->started_at_ms(), 1'700'000'001'234u);

  const TelemetrySnapshot before = telemetry->snapshot();
  EXPECT_EQ(before.window_seconds, 0u);
  EXPECT_EQ(before.started_at_ms, 1'700'000'001'234u);

  for (int i = 0; i < 10; ++i)
    telemetry->record_query(1, false, false);
  // A copy shares the queue and the buckets.
  const OperationalTelemetry copy = *telemetry;
  copy.record_query(40, true, true);
  // Without this wait the snapshot could be taken while some of the eleven events are still
  // queued.
  copy.wait_until_folded();

  const TelemetrySnapshot snapshot = telemetry->snapshot();
  ASSERT_EQ(snapshot.query_series.size(), 1u);
  // The bucket starts on a round boundary, 1,234 ms before the events' own time.
  EXPECT_EQ(snapshot.query_series[0].start_ms, 1'700'000'000'000u);
  EXPECT_EQ(snapshot.query_summary.requests, 11u);
  EXPECT_EQ(snapshot.query_summary.errors, 1u);
  EXPECT_EQ(snapshot.query_summary.empty_results, 1u);
  EXPECT_EQ(snapshot.query_summary.p50_ms, 1);
  // Of eleven samples, ten are 1 ms and one is 40 ms, so the 95th percentile falls on the slowest.
  // It reads 50 rather than 40, so the summary reports a bound above the sample, not the sample
  // itself.
  EXPECT_EQ(snapshot.query_summary.p95_ms, 50);
  EXPECT_EQ(snapshot.window_seconds, 5u);
}

TEST(OperationalTelemetryTest, AFullQueueDropsTheExcess) {
  std::promise<void> release;
  // A shared future can be copied along with the lambda that captures it; a plain future can only
  // be moved.
  std::shared_future<void> released = release.get_future().share();
  OperationalTelemetrySeams seams;
  seams.before_worker_loop = [released] { released.wait(); };
  Result<OperationalTelemetry> telemetry = OperationalTelemetry::create(seams);
  ASSERT_TRUE(telemetry.ok()) << telemetry.error().to_string();

  // The worker is held, so nothing leaves the queue: 1,024 offers fit, the rest are dropped
  // without waiting.
  for (int i = 0; i < 2000; ++i)
    telemetry->record_query(1, false, false);
  // Must come before the wait below: a worker still held would never empty the queue. Of the 2,000
  // offers, 976 have been dropped by now.
  release.set_value();
  telemetry->wait_until_folded();
  EXPECT_EQ(telemetry->snapshot().query_summary.requests, OperationalTelemetry::kQueueCapacity);

  // Drained, the queue takes events again.
  telemetry->record_query(1, false, false);
  telemetry->wait_until_folded();
  EXPECT_EQ(telemetry->snapshot().query_summary.requests, OperationalTelemetry::kQueueCapacity + 1);
}

TEST(OperationalTelemetryTest, ManyThreadsLoseNothingWhileTheWorkerKeepsUp) {
  Result<OperationalTelemetry> telemetry = OperationalTelemetry::create();
  ASSERT_TRUE(telemetry.ok());
  // 8 x 100 events never fill a queue of 1,024, so every one is folded.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread owns a copy of the handle, and its even values of i mark 50 of its 100 events as
    // errors, 400 over the eight threads.
    threads.emplace_back([handle = *telemetry, t] {
      for (int i = 0; i < 100; ++i)
        handle.record_query(static_cast<std::uint64_t>(t), i % 2 == 0, false);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // Joining first ensures that every event has been offered before the wait begins.
  telemetry->wait_until_folded();
  const QuerySummary summary = telemetry->snapshot().query_summary;
  EXPECT_EQ(summary.requests, 800u);
  EXPECT_EQ(summary.errors, 400u);
}

TEST(OperationalTelemetryTest, WorkerThreadIsNamed) {
  // Declared before the telemetry because the worker writes to it by reference.
  std::promise<std::string> name;
  OperationalTelemetrySeams seams;
  // Runs on the worker thread, so pthread_self names the worker and not the test. The get() below
  // blocks until the name has been set.
  seams.before_worker_loop = [&name] {
    char buffer[32] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
    name.set_value(buffer);
  };
  Result<OperationalTelemetry> telemetry = OperationalTelemetry::create(seams);
  ASSERT_TRUE(telemetry.ok());
  // The kernel keeps the first 15 bytes of "kelvarin-query-telemetry".
  EXPECT_EQ(name.get_future().get(), "kelvarin-query-");
}

TEST(OperationalTelemetryTest, AWorkerThatCannotStartFailsCreation) {
  OperationalTelemetrySeams seams;
  seams.refuse_worker_start = true;
  Result<OperationalTelemetry> telemetry = OperationalTelemetry::create(seams);
  ASSERT_FALSE(telemetry.ok());
  EXPECT_EQ(telemetry.error().message(), "query telemetry worker should start");
}

TEST(OperationalTelemetryTest, LastHandleJoinsTheWorker) {
  // Dropping every handle while events are queued ends and joins the worker; a hang here would
  // be a worker that missed its stop.
  for (int round = 0; round < 50; ++round) {
    Result<OperationalTelemetry> telemetry = OperationalTelemetry::create();
    ASSERT_TRUE(telemetry.ok());
    for (int i = 0; i < round; ++i)
      telemetry->record_query(1, false, false);
  }
}

}  // namespace
}  // namespace kelvarin::services::telemetry
