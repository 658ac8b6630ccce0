// The resident service's staged writer over a real store: how soon writes are answered, and
// whether searches of the published view slow down while the writer is busy.
//
//   build/writer_bench [DISK_DIR]   (default: the current folder for the disk figures)
//
// In a store directory on tmpfs (/dev/shm) and on the disk:
//   (a) add without wait (one request of 2 messages) until its answer, from 1 and from 8 clients
//       at once: p50 and p99;
//   (b) add with wait (answered once a checkpoint covers it): p50 and p99;
// then, on tmpfs, in a store of 10,000 memories:
//   (c) searches of the published view (search_cached), idle and during a burst of 5,000 adds
//       from 4 clients: p50 and p99, and the ratio of the p99s.
// Targets: (a) p50 under 1 ms on tmpfs; (c) the p99 during the burst within 1.5x of idle.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "pipeline/store/open_options.hpp"
#include "records/memory_api/search.hpp"
#include "records/memory_api/write.hpp"
#include "server/server_writer.hpp"
#include "services/memory_service.hpp"
#include "support/check.hpp"
#include "support/usage.hpp"

namespace {

namespace fs = std::filesystem;
namespace memory_api = kelvarin::records::memory_api;
namespace writer = kelvarin::server::server_writer;
using kelvarin::bench::check;
using kelvarin::services::MemoryService;
using Clock = std::chrono::steady_clock;

const char* const kTopics[] = {"harbour", "lighthouse", "ferry",  "tide",  "gulls",
                               "anchor",  "beacon",     "jetty",  "sails", "buoy",
                               "compass", "pier",       "dinghy", "keel",  "rudder"};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
}

memory_api::AddRequest request(const std::string& tag, uint64_t n) {
  memory_api::AddRequest r;
  r.user_id = fmt::format("user-{}", n % 4);
  r.request_id = fmt::format("{}-{}", tag, n);
  r.session_id = fmt::format("session-{}-{}", n % 4, n / 100);
  const char* topic = kTopics[n % std::size(kTopics)];
  r.messages.push_back(
      {"user", std::nullopt,
       fmt::format("Note {}: the {} schedule moved to {} o'clock.", n, topic, n % 12), std::nullopt,
       std::nullopt});
  r.messages.push_back({"assistant", std::nullopt,
                        fmt::format("Noted: the {} schedule is at {} ({}).", topic, n % 12, tag),
                        std::nullopt, std::nullopt});
  return r;
}

// One add through the writer, waited for; its latency in milliseconds.
double timed_add(const writer::StagedWriter& handle, memory_api::AddRequest r, bool wait) {
  std::promise<writer::WriterAnswer> answered;
  auto future = answered.get_future();
  const auto start = Clock::now();
  handle.add({std::move(r)}, wait,
             [&](writer::WriterAnswer answer) { answered.set_value(std::move(answer)); });
  const writer::WriterAnswer answer = future.get();
  const double ms = ms_since(start);
  if (answer.status != 0) {
    std::fprintf(stderr, "add failed with status %u\n", answer.status);
    std::exit(1);
  }
  return ms;
}

void flush(const writer::StagedWriter& handle) {
  std::promise<writer::WriterAnswer> answered;
  auto future = answered.get_future();
  handle.flush([&](writer::WriterAnswer answer) { answered.set_value(std::move(answer)); });
  if (future.get().status != 0) {
    std::fprintf(stderr, "flush failed\n");
    std::exit(1);
  }
}

// The thread before the handle: the handle goes first, then the thread is joined.
struct Running {
  writer::WriterThread thread;
  writer::StagedWriter handle;
};

Running start(const fs::path& dir) {
  fs::remove_all(dir);
  auto opened = MemoryService::at_path(dir, kelvarin::pipeline::store::segmented_store_options());
  check(opened, "open the store");
  auto shared = std::make_shared<kelvarin::server::LockedMemoryService>(std::move(opened).value());
  auto started = writer::StagedWriter::start_with_schedule(shared, writer::WriteSchedule{});
  check(started, "start the writer");
  return Running{std::move(started->thread), std::move(started->writer)};
}

// (a) and (b) in `dir`.
void answer_latencies(const fs::path& dir, const char* where) {
  Running running = start(dir);
  for (const int clients : {1, 8}) {
    const int per_client = clients == 1 ? 400 : 100;
    std::vector<std::vector<double>> latencies(clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < per_client; ++i) {
          latencies[c].push_back(
              timed_add(running.handle, request(fmt::format("a{}-{}", clients, c), i), false));
        }
      });
    }
    for (auto& thread : threads)
      thread.join();
    std::vector<double> all;
    for (const auto& each : latencies)
      all.insert(all.end(), each.begin(), each.end());
    std::printf("(a) %s, add without wait, %d client%s: p50 %.3f ms, p99 %.3f ms%s\n", where,
                clients, clients == 1 ? "" : "s", quantile(all, 0.5), quantile(all, 0.99),
                clients == 1 && std::string(where) == "tmpfs" ? " (target p50 < 1 ms)" : "");
  }
  std::vector<double> waits;
  for (int i = 0; i < 20; ++i)
    waits.push_back(timed_add(running.handle, request("wait", i), true));
  std::printf("(b) %s, add with wait: p50 %.1f ms, p99 %.1f ms\n", where, quantile(waits, 0.5),
              quantile(waits, 0.99));
  flush(running.handle);
}

// Search latencies, and apart those of the first search on each newly published view.
struct Searches {
  std::vector<double> all;
  std::vector<double> first_on_view;
};

Searches search_latencies(const writer::StagedWriter& handle, int count,
                          const std::atomic<bool>* until_done) {
  Searches latencies;
  const kelvarin::services::MemoryReadView* last_view = nullptr;
  for (int i = 0; i < count || (until_done != nullptr && !until_done->load()); ++i) {
    memory_api::SearchRequest query;
    query.query = fmt::format("{} schedule {}", kTopics[i % std::size(kTopics)], i % 12);
    query.user_id = fmt::format("user-{}", i % 4);
    query.top_k = 10;
    const auto start = Clock::now();
    auto view = handle.read_view();
    auto hits = view->search_cached(query);
    const double ms = ms_since(start);
    latencies.all.push_back(ms);
    if (view.get() != last_view) latencies.first_on_view.push_back(ms);
    last_view = view.get();
    check(hits, "search");
  }
  return latencies;
}

// (c) on tmpfs.
void search_during_burst(const fs::path& dir) {
  Running running = start(dir);
  constexpr int kStored = 5000;  // requests of 2 messages: 10,000 memories
  std::vector<std::thread> fillers;
  for (int c = 0; c < 8; ++c) {
    fillers.emplace_back([&, c] {
      for (int i = c; i < kStored; i += 8)
        timed_add(running.handle, request("stored", i), false);
    });
  }
  for (auto& thread : fillers)
    thread.join();
  flush(running.handle);

  const std::vector<double> idle = search_latencies(running.handle, 2000, nullptr).all;
  std::atomic<bool> done{false};
  std::vector<std::thread> burst;
  for (int c = 0; c < 4; ++c) {
    burst.emplace_back([&, c] {
      for (int i = c; i < 5000; i += 4)
        timed_add(running.handle, request("burst", i), false);
    });
  }
  std::thread closer([&] {
    for (auto& thread : burst)
      thread.join();
    done = true;
  });
  const Searches during = search_latencies(running.handle, 2000, &done);
  const std::vector<double>& busy = during.all;
  closer.join();
  const double idle_p99 = quantile(idle, 0.99);
  const double busy_p99 = quantile(busy, 0.99);
  std::printf(
      "(c) tmpfs, %d memories: search idle p50 %.3f ms p99 %.3f ms; during 5,000 adds (%zu "
      "searches) p50 %.3f ms p99 %.3f ms; p99 ratio %.2fx (target <= 1.5x)\n",
      2 * kStored, quantile(idle, 0.5), idle_p99, busy.size(), quantile(busy, 0.5), busy_p99,
      busy_p99 / idle_p99);
  std::printf("    the first search on each of the %zu views published meanwhile: p50 %.3f ms\n",
              during.first_on_view.size(), quantile(during.first_on_view, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: writer_bench [DISK_DIR]\n"
      "  The resident service's staged writer over a real store on tmpfs and on the disk: how\n"
      "  soon writes are answered, and searches during a burst of writes. The disk figures are\n"
      "  taken in DISK_DIR (default: the current folder).\n");
  usage.answer_help(argc, argv);
  if (argc > 2) usage.fail();
  const fs::path disk_root = argc > 1 ? fs::path(argv[1]) : fs::current_path();
  const fs::path tmpfs = fs::path("/dev/shm") / fmt::format("writer-bench-{}", ::getpid());
  const fs::path disk = disk_root / fmt::format("writer-bench-{}", ::getpid());
  answer_latencies(tmpfs / "a", "tmpfs");
  answer_latencies(disk / "a", "disk");
  fs::remove_all(disk);
  search_during_burst(tmpfs / "c");
  fs::remove_all(tmpfs);
  return 0;
}
