// Times the command engine's project commands on the generated Markdown workspace against the
// walk and graph build alone. --show-headings and --tier0-index-out only add output to that
// build, so each should take at most 1.1 times as long.
//
//   engine_bench [pages=5000] [bytes_per_page=10000] [repeats=5]
//
// Each repeat runs the three in turn (so a busy machine slows all of them alike); the least wall
// and processor time of each is reported. The commands run through engine::run::run as the
// program would, with standard output sent to /dev/null.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "cli/args.hpp"
#include "engine/run.hpp"
#include "graph/graph.hpp"
#include "support/markdown_workspace.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double process_cpu_seconds() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Best {
  double wall = 1e300;
  double cpu = 1e300;
};

// Runs `body` once and keeps the least times in `best`; false when it failed.
bool measure(Best& best, const std::function<bool()>& body) {
  const auto wall_start = Clock::now();
  const double cpu_start = process_cpu_seconds();
  const bool ok = body();
  best.wall = std::min(best.wall, std::chrono::duration<double>(Clock::now() - wall_start).count());
  best.cpu = std::min(best.cpu, process_cpu_seconds() - cpu_start);
  return ok;
}

// Sends standard output to /dev/null for its lifetime.
class SilencedStdout {
 public:
  SilencedStdout() : saved_(::dup(1)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::close(null);
  }
  ~SilencedStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  SilencedStdout(const SilencedStdout&) = delete;
  SilencedStdout& operator=(const SilencedStdout&) = delete;

 private:
  int saved_;
};

// Runs one command line through the engine as the program does, its output silenced.
bool run_engine(kelvarin::cli::Args args) {
  SilencedStdout silenced;
  const kelvarin::Status status = kelvarin::engine::run::run(std::move(args));
  if (!status.ok())
    std::fprintf(stderr, "command failed: %s\n", status.error().to_string().c_str());
  return status.ok();
}

void report(const char* what, const Best& best, const Best& base) {
  std::printf("%-22s wall %7.3f s  cpu %7.3f s  %5.3fx wall  %5.3fx cpu\n", what, best.wall,
              best.cpu, best.wall / base.wall, best.cpu / base.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t pages = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000;
  const size_t bytes_per_page = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  const size_t repeats = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 5;

  char tmpl[] = "/tmp/kelvarin-engine-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  const fs::path root = dir / "workspace";
  fs::create_directories(root);
  const size_t total_bytes = kelvarin::bench::write_markdown_workspace(root, pages, bytes_per_page);
  std::printf("workspace: %zu pages, %.1f MB, %zu repeats\n", pages + 1,
              static_cast<double>(total_bytes) / 1e6, repeats);

  kelvarin::cli::Args defaults;
  defaults.path = root.string();
  Best build, headings, tier0;
  size_t records = 0;
  bool ok = true;
  for (size_t r = 0; r < repeats && ok; ++r) {
    ok = measure(build, [&] {
      auto graph = kelvarin::graph::Graph::build(root, defaults.max_bytes, defaults.max_files,
                                                 defaults.max_depth, defaults.max_total_bytes);
      if (graph.ok()) records = graph->tier0_records.size();
      return graph.ok();
    });
    ok = ok && measure(headings, [&] {
           kelvarin::cli::Args args = defaults;
           args.show_headings = true;
           return run_engine(std::move(args));
         });
    ok = ok && measure(tier0, [&] {
           kelvarin::cli::Args args = defaults;
           args.tier0_index_out = (dir / "out" / "tier0-index").string();
           args.tier0_index_out_given = true;
           return run_engine(std::move(args));
         });
  }
  if (!ok) return 1;

  std::printf("%zu tier-0 records, index file %.1f MB\n", records,
              static_cast<double>(fs::file_size(dir / "out" / "tier0-index.json")) / 1e6);
  report("walk + graph build", build, build);
  report("--show-headings", headings, build);
  report("--tier0-index-out", tier0, build);
  const bool met = headings.wall <= 1.1 * build.wall && tier0.wall <= 1.1 * build.wall;
  std::printf("target (each command at most 1.1x the build, wall): %s\n", met ? "met" : "not met");

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
