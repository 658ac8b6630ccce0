// The MCP health check as a user runs it: the whole program `kelvarin --claude-code-verify-mcp
// ROOT`, which starts its own MCP server as a child, shakes hands, lists the tools, stops the
// child and prints the report.
//
//   build/health_bench [--quick] [--runs=N] [--keep]
//
// Defaults: 40 timed runs after 3 untimed ones; --quick: 10 timed runs. --keep leaves the
// workspace (a fresh folder on /dev/shm when there is one, with one page of a team's notes).
//
//  1. The check end to end: the time from spawning the program to its end, p50 and p90 (target:
//     the check under 300 ms at p50). Every run must exit 0 and print a healthy report listing
//     18 tools; the report's own startup_ms is reported beside it.
//  2. Draining a child's pipe with the bounded reader that replays and checks use: a child writes
//     100 MiB to its standard output, the reader keeps 8 MiB and drains the rest (target: at
//     least 500 MB/s at p50 over 5 runs). Every run must keep exactly 8 MiB and the notice.
//
// The run fails (exit 1) on a run that does not exit 0 or whose report is not healthy. Missed
// targets are printed, not failed. Run it under `taskset -c 0,1` for the 2-core figures.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/child_process.hpp"
#include "integrations/session_recording.hpp"
#include "support/figures.hpp"
#include "support/resident.hpp"
#include "support/usage.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kelvarin::bench::quantile;
using kelvarin::bench::verdict;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr double kHbTargetMs = 300.0;

struct HbConfig {
  int runs = 40;
  int warmup = 3;
  bool quick = false;
  bool keep = false;
};

kelvarin::bench::RunFolder g_hb_folder;
std::atomic<pid_t> g_hb_program{-1};

[[noreturn]] void hb_fail(const std::string& what) {
  kelvarin::bench::end_failed_run("health_bench", what, g_hb_folder, {&g_hb_program});
}

// One run of the check: its wall time in milliseconds and what it printed.
struct HbRun {
  double ms = 0;
  std::string out;
};

HbRun hb_check(const fs::path& root) {
  const fs::path out_path = g_hb_folder.path / "out.json";
  const fs::path err_path = g_hb_folder.path / "err.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::string program = KELVARIN_BINARY;
  std::string flag = "--claude-code-verify-mcp";
  std::string where = root.string();
  std::string limit_flag = "--mcp-timeout-ms";
  std::string limit = "10000";
  char* argv[] = {program.data(),    flag.data(),  where.data(),
                  limit_flag.data(), limit.data(), nullptr};
  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) hb_fail(fmt::format("cannot start {}: {}", program, std::strerror(spawned)));
  g_hb_program = pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  g_hb_program = -1;
  HbRun run;
  run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  run.out = kelvarin::bench::read_file_from(out_path, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    hb_fail(fmt::format("the check failed: {}{}", run.out,
                        kelvarin::bench::read_file_from(err_path, 0)));
  }
  return run;
}

// The report, which must be healthy with the 18 tools.
json hb_healthy_report(const HbRun& run) {
  const json report = json::parse(run.out, nullptr, false);
  if (report.is_discarded() || !report.is_object() || report.value("status", "") != "healthy" ||
      report.value("tools_count", 0) != 18) {
    hb_fail(fmt::format("not a healthy report: {}", run.out));
  }
  return report;
}

bool hb_check_end_to_end(const fs::path& root, const HbConfig& config) {
  for (int i = 0; i < config.warmup; ++i)
    hb_healthy_report(hb_check(root));
  std::vector<double> wall;
  std::vector<double> startup;
  for (int i = 0; i < config.runs; ++i) {
    const HbRun run = hb_check(root);
    startup.push_back(hb_healthy_report(run).at("startup_ms").get<double>());
    wall.push_back(run.ms);
  }
  const double p50 = quantile(wall, 0.5);
  const bool met = p50 < kHbTargetMs;
  std::printf(
      "check end to end (%d runs): p50 %.1f ms, p90 %.1f ms; report startup_ms p50 %.1f "
      "ms, p90 %.1f ms; target: the check under %.0f ms: %s\n",
      config.runs, p50, quantile(wall, 0.9), quantile(startup, 0.5), quantile(startup, 0.9),
      kHbTargetMs, verdict(met));
  return met;
}

constexpr double kHbDrainTargetMbPerS = 500.0;
constexpr std::size_t kHbDrainBytes = std::size_t{100} << 20;
constexpr std::size_t kHbKeptBytes = std::size_t{8} << 20;

bool hb_drain(int runs) {
  namespace child_process = kelvarin::common::child_process;
  std::vector<double> rates;
  for (int i = 0; i < runs; ++i) {
    child_process::SpawnOptions options;
    options.argv = {"head", "-c", std::to_string(kHbDrainBytes), "/dev/zero"};
    options.stdin_mode = child_process::Stdio::kNull;
    options.stderr_mode = child_process::Stdio::kNull;
    auto child = child_process::Child::spawn(options);
    if (!child.ok()) hb_fail("starting the writer: " + child.error().to_string());
    const auto start = Clock::now();
    auto kept = kelvarin::integrations::session_recording::bounded_reader(child->stdout_fd());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!kept.ok()) hb_fail("draining: " + kept.error().to_string());
    if (kept->size() != kHbKeptBytes + std::strlen("\n[output truncated]")) {
      hb_fail(fmt::format("the reader kept {} bytes", kept->size()));
    }
    auto status = child->wait();
    if (!status.ok() || !status->success()) hb_fail("the writer did not end well");
    rates.push_back(static_cast<double>(kHbDrainBytes) / 1e6 / seconds);
  }
  const double p50 = quantile(rates, 0.5);
  const bool met = p50 >= kHbDrainTargetMbPerS;
  std::printf(
      "bounded reader draining 100 MiB from a child (%d runs): p50 %.0f MB/s, worst %.0f "
      "MB/s; target: at least %.0f MB/s: %s\n",
      runs, p50, *std::min_element(rates.begin(), rates.end()), kHbDrainTargetMbPerS, verdict(met));
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: health_bench [--quick] [--runs=N] [--keep]\n"
      "  The MCP health check as a user runs it, the whole program end to end.\n"
      "  --runs=N  timed runs (default 40; --quick: 10)\n"
      "  --keep    leave the workspace\n");
  usage.answer_help(argc, argv);
  HbConfig config;
  for (int i = 1; i < argc; ++i) {
    const auto [name, value] = kelvarin::bench::bench_argument(argv[i]);
    if (name == "--quick") {
      config.quick = true;
      config.runs = 10;
    } else if (name == "--keep") {
      config.keep = true;
    } else if (name == "--runs" && value >= 1) {
      config.runs = static_cast<int>(value);
    } else {
      usage.fail();
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  g_hb_folder.keep = config.keep;
  std::printf("%d cores, %s mode\n", kelvarin::bench::usable_cores(),
              config.quick ? "quick" : "full");
  const fs::path root = kelvarin::bench::team_notes_workspace(
      g_hb_folder, "health-bench", [](const std::string& what) { hb_fail(what); });

  const auto start = Clock::now();
  bool met = hb_check_end_to_end(root, config);
  met = hb_drain(5) && met;
  std::printf("all checks passed in %.0f s; targets %s (%d cores)\n",
              kelvarin::bench::seconds_since(start), met ? "all met" : "NOT all met",
              kelvarin::bench::usable_cores());
  if (config.keep) {
    std::printf("the run's folder is kept in %s\n", g_hb_folder.path.c_str());
  } else {
    std::error_code ignored;
    fs::remove_all(g_hb_folder.path, ignored);
  }
  return 0;
}
