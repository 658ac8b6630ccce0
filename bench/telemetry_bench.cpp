// Costs of the telemetry writes, printed as median and 99th percentile per call:
//   - OperationalTelemetry::record_query offered from 8 threads at once (the request path: one
//     non-blocking queue offer; the worker folds behind it);
//   - one record_provider_lifecycle_event on a status file already holding 500 typical events
//     (read, parse, fold, rewrite through the crash-safe writer with its file sync);
//   - record_mcp_call (lock, one append) and record_project_query (lock, read, fold, rewrite).
//
//   build/telemetry_bench [directory]
//
// The files go to a fresh folder under the directory (the system's temporary folder by default);
// measure on the disk the agents' projects live on.
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "services/telemetry/lifecycle.hpp"
#include "services/telemetry/mcp.hpp"
#include "services/telemetry/operational.hpp"
#include "services/telemetry/project.hpp"
#include "support/usage.hpp"

namespace {

namespace fs = std::filesystem;
namespace telemetry = kelvarin::services::telemetry;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

void print(const char* what, std::vector<double> nanos) {
  std::sort(nanos.begin(), nanos.end());
  const double median = nanos[nanos.size() / 2];
  const double p99 = nanos[std::min(nanos.size() - 1, nanos.size() * 99 / 100)];
  auto show = [](double ns) {
    char text[32];
    if (ns >= 1e6) {
      std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
    } else if (ns >= 1e3) {
      std::snprintf(text, sizeof text, "%.2f us", ns / 1e3);
    } else {
      std::snprintf(text, sizeof text, "%.0f ns", ns);
    }
    return std::string(text);
  };
  std::printf("%-58s median %10s   p99 %10s   (%zu calls)\n", what, show(median).c_str(),
              show(p99).c_str(), nanos.size());
}

std::vector<double> time_calls(int calls, const std::function<void(int)>& call) {
  std::vector<double> nanos;
  nanos.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    call(i);
    nanos.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  return nanos;
}

// Offers from 8 threads at once, timed in batches of 16 (one call is close to the clock's own
// cost). With `pause`, each thread rests between batches, so the worker keeps up and the offers
// succeed; without, the threads outrun the worker and most offers find the queue full.
void bench_record_query(const char* what, std::chrono::microseconds pause) {
  auto telemetry = telemetry::OperationalTelemetry::create();
  if (!telemetry.ok()) {
    std::fprintf(stderr, "%s\n", telemetry.error().to_string().c_str());
    std::exit(1);
  }
  constexpr int kThreads = 8;
  constexpr int kBatches = 2000;
  constexpr int kPerBatch = 16;
  std::vector<std::vector<double>> per_thread(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const telemetry::OperationalTelemetry handle = *telemetry;
      for (int b = 0; b < kBatches; ++b) {
        const auto start = Clock::now();
        for (int i = 0; i < kPerBatch; ++i)
          handle.record_query(static_cast<std::uint64_t>(i), false, i % 7 == 0);
        per_thread[t].push_back(
            std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPerBatch);
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  telemetry->wait_until_folded();
  std::vector<double> all;
  for (const auto& nanos : per_thread)
    all.insert(all.end(), nanos.begin(), nanos.end());
  print(what, all);
  const auto summary = telemetry->snapshot().query_summary;
  std::printf("  folded %llu of %d offers (the rest found the queue full)\n",
              static_cast<unsigned long long>(summary.requests), kThreads * kBatches * kPerBatch);
}

json typical_payload(int i) {
  return {{"session_id", "0f8c2f9e-6a34-4a4e-9d65-1c1d2f3e4a5b"},
          {"tool_name", "Bash"},
          {"tool_input", {{"command", "git status --short"}, {"description", "Show changes"}}},
          {"tool_response",
           {{"stdout", std::string(400, 'o')}, {"stderr", ""}, {"interrupted", false}}},
          {"turn_id", "turn-" + std::to_string(i)},
          {"usage", {{"input_tokens", 1200 + i}, {"output_tokens", 80}}}};
}

void check(const kelvarin::Status& status) {
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.error().to_string().c_str());
    std::exit(1);
  }
}

void bench_files(const fs::path& root) {
  for (int i = 0; i < 500; ++i) {
    check(telemetry::record_provider_lifecycle_event(root, "claude", "session-1", "PostToolUse",
                                                     typical_payload(i)));
  }
  const auto status_file = root / ".kelvarin" / "provider-telemetry" / "claude.json";
  std::printf("status file with 500 events: %ju bytes\n",
              static_cast<std::uintmax_t>(fs::file_size(status_file)));
  print("record_provider_lifecycle_event (500 events held)", time_calls(200, [&](int i) {
          check(telemetry::record_provider_lifecycle_event(root, "claude", "session-1",
                                                           "PostToolUse", typical_payload(i)));
        }));
  print("record_mcp_call", time_calls(1000, [&](int i) {
          check(telemetry::record_mcp_call(
              root, {.provider = "claude", .tool = "memory_search", .duration_ms = 12}, json(i),
              json{{"query", "deploy steps"}, {"limit", 8}},
              json{{"result", {{"hits", json::array()}}}}));
        }));
  print("record_project_query", time_calls(500, [&](int i) {
          check(telemetry::record_project_query(root, static_cast<std::uint64_t>(i % 40), false,
                                                i % 9 == 0));
        }));
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: telemetry_bench [DIRECTORY]\n"
      "  Costs of the telemetry writes; the files go to a fresh folder under DIRECTORY (default:\n"
      "  the system's temporary folder).\n");
  usage.answer_help(argc, argv);
  if (argc > 2) usage.fail();
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  std::string pattern = (base / "kelvarin-telemetry-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  bench_record_query("record_query, 8 threads paced (per call)", std::chrono::microseconds(200));
  bench_record_query("record_query, 8 threads flat out (per call)", std::chrono::microseconds(0));
  bench_files(root);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
