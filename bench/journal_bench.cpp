// The staged write path: journaled batches and publications of a file-backed memory store.
//
//   build/journal_bench [MEMORIES...]   (default: 10000 100000)
//
// In a store directory under the temporary folder (segmented layout):
//   - stage: stage_add_batch with batches of 1, 8, 64 and 512 requests of 2 messages; staged
//     requests per second, the median of 5 runs (each run a few hundred requests at least; the
//     store is flushed between runs, untimed);
//   - bare: one write and fsync of an O_APPEND file in the same directory, of the bytes of a
//     1-request journal line, beside the batch of 1 (median latency of each, and their ratio);
//   - publication: for each size, a store of that many stored memories (requests of 2 messages
//     applied with add_unpublished, flushed every 5,000 requests); then, in each of 9 rounds, 100
//     new memories staged (one batch of 50 requests) and the time from begin_publication to the
//     view, polled every 100 µs; the p50, and its growth from the first size to the last.
// Targets: at least 10,000 staged requests/s at 64 per batch; a batch of 1 within 1.5x of the bare
// write and fsync; publication p50 under 100 ms and at most 2x from 10,000 to 100,000 memories.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pipeline/store/journal.hpp"
#include "pipeline/store/open_options.hpp"
#include "records/memory_api/write.hpp"
#include "services/memory_service.hpp"
#include "support/check.hpp"
#include "support/usage.hpp"

namespace {

namespace fs = std::filesystem;
namespace memory_api = kelvarin::records::memory_api;
using kelvarin::services::MemoryService;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr int kPublicationRounds = 9;
constexpr uint64_t kFillChunk = 5000;
constexpr uint64_t kNewRequests = 50;  // 100 memories

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Request `n` under `tag`: 2 messages of the shape a chat turn has, no two requests alike.
memory_api::AddRequest request(uint64_t n, std::string_view tag) {
  memory_api::AddRequest r;
  r.user_id = fmt::format("user-{}", n % 10);
  r.request_id = fmt::format("{}-{}", tag, n);
  r.session_id = fmt::format("session-{}-{}", n % 10, n / 200);
  r.messages.push_back({"user", 1'700'000'000'000 + static_cast<int64_t>(n) * 1000,
                        fmt::format("Note {}: I moved the {} meeting to the afternoon.", n, tag),
                        std::nullopt, std::nullopt});
  r.messages.push_back({"assistant", std::nullopt,
                        fmt::format("Understood, the {} meeting is in the afternoon ({}).", tag, n),
                        std::nullopt, std::nullopt});
  return r;
}

using kelvarin::bench::check;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

MemoryService open_store(const fs::path& dir) {
  auto opened = MemoryService::at_path(dir, kelvarin::pipeline::store::segmented_store_options());
  check(opened, "open");
  return std::move(opened).value();
}

// Median latency in ms of a write and an fsync of `line` to an O_APPEND file in `dir`.
double bare_append_ms(const fs::path& dir, const std::string& line, int count) {
  const fs::path path = dir / "bare-append.jsonl";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("bare append");
    std::exit(1);
  }
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(fd) != 0) {
      std::perror("bare append");
      std::exit(1);
    }
    ms.push_back(ms_since(start));
  }
  ::close(fd);
  fs::remove(path);
  return median(ms);
}

void run_stage(const fs::path& dir) {
  MemoryService service = open_store(dir);
  uint64_t next = 0;
  double single_ms = 0;
  for (const uint64_t batch_size : {1, 8, 64, 512}) {
    const uint64_t batches = std::max<uint64_t>(4, 256 / batch_size);
    std::vector<double> rates;
    std::vector<double> batch_ms;
    for (int run = 0; run < kRuns; ++run) {
      std::vector<std::vector<memory_api::AddRequest>> work(batches);
      for (auto& batch : work) {
        for (uint64_t i = 0; i < batch_size; ++i)
          batch.push_back(request(next++, "stage"));
      }
      const auto start = Clock::now();
      for (const auto& batch : work) {
        const auto one = Clock::now();
        check(service.stage_add_batch(batch), "stage_add_batch");
        batch_ms.push_back(ms_since(one));
      }
      rates.push_back(static_cast<double>(batches * batch_size) / (ms_since(start) / 1000.0));
      check(service.flush(), "flush");
    }
    if (batch_size == 1) single_ms = median(batch_ms);
    std::printf(
        "stage  batch %4llu  %9.0f requests/s  (median of %d runs of %llu requests; "
        "%.3f ms a batch)\n",
        static_cast<unsigned long long>(batch_size), median(rates), kRuns,
        static_cast<unsigned long long>(batches * batch_size), median(batch_ms));
    std::fflush(stdout);
  }

  std::string line;
  kelvarin::pipeline::store::append_journal_adds(line, std::vector{request(next, "stage")});
  line.push_back('\n');
  const double bare_ms = bare_append_ms(dir, line, 256);
  std::printf("bare   write+fsync of %zu bytes %.3f ms; batch of 1 %.3f ms (%.2fx)\n", line.size(),
              bare_ms, single_ms, single_ms / bare_ms);
  std::fflush(stdout);
}

// The p50 in ms from begin_publication to the view, over a store of `memories` stored memories.
double run_publication(const fs::path& dir, uint64_t memories) {
  MemoryService service = open_store(dir);
  const auto fill_start = Clock::now();
  const uint64_t fill_requests = memories / 2;
  for (uint64_t n = 0; n < fill_requests; ++n) {
    check(service.add_unpublished(request(n, "fill")), "fill");
    if ((n + 1) % kFillChunk == 0 || n + 1 == fill_requests) check(service.flush(), "fill flush");
  }
  const double fill_ms = ms_since(fill_start);
  const size_t base = service.reads().docs_count();

  std::vector<double> ms;
  std::vector<double> begin_ms;  // of which the writer spent in begin_publication
  uint64_t next = 0;
  for (int round = 0; round < kPublicationRounds; ++round) {
    std::vector<memory_api::AddRequest> batch;
    for (uint64_t i = 0; i < kNewRequests; ++i)
      batch.push_back(request(next++, "new"));
    check(service.stage_add_batch(batch), "stage_add_batch");
    const auto start = Clock::now();
    check(service.begin_publication(), "begin_publication");
    begin_ms.push_back(ms_since(start));
    for (;;) {
      auto view = service.poll_publication();
      check(view, "poll_publication");
      if (*view) break;
      if (!service.publication_in_flight()) {
        std::fprintf(stderr, "the publication ended without a view\n");
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ms.push_back(ms_since(start));
  }
  const double p50 = median(ms);
  std::printf(
      "publish %8llu memories  fill %8.0f ms  100 new: p50 %7.2f ms  (min %.2f, max "
      "%.2f; %d rounds; begin_publication p50 %.2f ms)\n",
      static_cast<unsigned long long>(base), fill_ms, p50, *std::min_element(ms.begin(), ms.end()),
      *std::max_element(ms.begin(), ms.end()), kPublicationRounds, median(begin_ms));
  std::fflush(stdout);
  return p50;
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: journal_bench [MEMORIES...]\n"
      "  The staged write path of a file-backed memory store: journaled batches, then the\n"
      "  publication of stores of MEMORIES memories each (default: 10000 100000).\n");
  usage.answer_help(argc, argv);
  std::vector<uint64_t> sizes;
  for (int i = 1; i < argc; ++i)
    sizes.push_back(usage.count(argv[i], "MEMORIES", 1));
  if (sizes.empty()) sizes = {10000, 100000};
  const fs::path root =
      fs::temp_directory_path() / fmt::format("kelvarin-journal-bench-{}", ::getpid());
  fs::remove_all(root);
  run_stage(root / "stage");
  std::vector<double> p50s;
  for (uint64_t size : sizes)
    p50s.push_back(run_publication(root / fmt::format("publish-{}", size), size));
  if (p50s.size() > 1) {
    std::printf("publish growth %llu -> %llu memories: %.2fx\n",
                static_cast<unsigned long long>(sizes.front()),
                static_cast<unsigned long long>(sizes.back()), p50s.back() / p50s.front());
  }
  fs::remove_all(root);
  return 0;
}
