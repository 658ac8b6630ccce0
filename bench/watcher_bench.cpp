// Seed a workspace watcher with a generated workspace, edit some of its files and drain the
// changes; prints the seed time and, per number of edits, the drain time, wall and processor
// (least of the repeats).
//
//   watcher_bench [files=5000] [repeats=3]
//
// The files are watched for real: after the edits the program waits for the quiet window to pass
// before draining, and only the drains themselves are timed. The drain reads every changed file
// once, so 1,000 edits should cost at most about 5 times 200.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/watcher/watcher.hpp"
#include "records/source.hpp"
#include "support/rng.hpp"
#include "support/usage.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kelvarin::pipeline::watcher::WorkspaceWatcher;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// This thread's processor time: on a busy machine a steadier figure than the wall time.
double thread_cpu_ms() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string page_text(size_t index, size_t version) {
  std::string text = "# Page " + std::to_string(index) + "\n\nversion " + std::to_string(version);
  text += "\n\n";
  while (text.size() < 2000)
    text += "Notes on the design of the module and its decisions. ";
  return text;
}

std::string relative_path(size_t index) {
  return "docs/section-" + std::to_string(index % 50) + "/page-" + std::to_string(index) + ".md";
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: watcher_bench [FILES [REPEATS]]\n"
      "  A workspace watcher seeded with FILES generated files (default 5000), some edited and\n"
      "  the changes drained, the least of REPEATS (default 3) per number of edits.\n");
  usage.answer_help(argc, argv);
  if (argc > 3) usage.fail();
  const size_t files = argc > 1 ? usage.count(argv[1], "FILES", 1) : 5000;
  const int repeats = argc > 2 ? usage.count_int(argv[2], "REPEATS", 1) : 3;
  const fs::path root =
      fs::temp_directory_path() / ("kelvarin-watcher-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);

  std::vector<kelvarin::records::source::SourceDocument> documents(files);
  for (size_t i = 0; i < files; ++i) {
    documents[i].source = relative_path(i);
    documents[i].content = page_text(i, 0);
    fs::create_directories((root / documents[i].source).parent_path());
    write_file(root / documents[i].source, documents[i].content);
  }

  auto made = WorkspaceWatcher::create(root.string(), {});
  if (!made.ok()) {
    std::fprintf(stderr, "watcher: %s\n", made.error().to_string().c_str());
    fs::remove_all(root);
    return 1;
  }
  WorkspaceWatcher& watcher = **made;
  auto seed_start = Clock::now();
  watcher.seed_baseline(documents);
  std::printf("seed   files=%zu  %.2f ms  baseline=%llu bytes\n", files, ms_since(seed_start),
              static_cast<unsigned long long>(watcher.baseline_bytes()));

  kelvarin::bench::Rng rng(24);
  size_t version = 1;
  for (size_t edits : {size_t{200}, size_t{1000}}) {
    double best = 0;
    double best_cpu = 0;
    size_t reported = 0;
    for (int r = 0; r < repeats; ++r, ++version) {
      // Distinct files (while edits <= files): a prime stride from a random start.
      const size_t first = rng.below(files);
      for (size_t e = 0; e < edits; ++e) {
        size_t index = (first + e * 7919) % files;
        write_file(root / relative_path(index), page_text(index, version));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      double drain = 0;
      double drain_cpu = 0;
      reported = 0;
      for (int attempt = 0; attempt < 20 && reported < edits; ++attempt) {
        auto start = Clock::now();
        double start_cpu = thread_cpu_ms();
        reported += watcher.take_file_changes().size();
        drain += ms_since(start);
        drain_cpu += thread_cpu_ms() - start_cpu;
        if (reported < edits) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (r == 0 || drain < best) best = drain;
      if (r == 0 || drain_cpu < best_cpu) best_cpu = drain_cpu;
    }
    std::printf("drain  edits=%zu  reported=%zu  %.2f ms  cpu %.2f ms  (%.1f us cpu per change)\n",
                edits, reported, best, best_cpu, best_cpu * 1000.0 / static_cast<double>(edits));
  }
  fs::remove_all(root);
  return 0;
}
