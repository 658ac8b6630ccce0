// Opening a project as a workspace: its pages re-indexed into the page store, the open of a
// project whose pages did not change, and the swap of rebuilt pages that the resident's watcher
// makes after one page changed.
//
//   build/workspace_open_bench [PAGES] [MEMORIES] [DIR]
//       (default: 5000 pages of 5 KB, 10000 memories, in a temporary folder removed at the end;
//       with DIR the project is made there and kept)
//
// In a generated project under the temporary folder, whose shared store ".kelvarin/memory" holds
// the memories (segmented layout):
//   - full re-index: open_workspace of the project with an empty page store (the builder's walk
//     and conversion printed apart);
//   - open when current: open_workspace again, the median of 5, with the share of the same
//     fingerprint walk (walk_workspace over the page store's record, timed alone);
//   - replacement: the page store opened as the resident's writer holds it, the rebuilt pages
//     with one page changed, then replace_workspace_documents; beside it, the store's own upsert
//     of the pages that the replacement upserts, into a second copy of the same store. The
//     medians of 5.
//   - peak memory of an open: this program started again on the kept project (a fresh process,
//     `--open-peak DIR`) opens it when current, and again the page store alone; the peak resident
//     memory of each (VmHWM) beside the size on disk of what it opened (".kelvarin", and the page
//     store "workspace-memory").
// Targets: the open when current under 300 ms at up to 5,000 pages, under 1 s at 20,000 (in
// between, the line through the two), dominated by the fingerprint walk; the replacement under
// 50 ms plus the store's upsert of the pages it re-upserts; the peak memory of an open at most 2x
// the size on disk of what it opens. The machine's load is printed at the start and the end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "memory_api/workspace.hpp"
#include "pipeline/store/open_options.hpp"
#include "records/memory_api/write.hpp"
#include "services/memory_service.hpp"
#include "support/check.hpp"
#include "support/figures.hpp"
#include "support/markdown_workspace.hpp"
#include "support/usage.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace memory_api = kelvarin::records::memory_api;
using kelvarin::bench::check;
using kelvarin::bench::directory_bytes;
using kelvarin::services::MemoryService;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
const std::vector<std::string> kIgnore = {"node_modules"};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

memory_api::AddRequest memory_request(uint64_t n) {
  memory_api::AddRequest r;
  r.user_id = fmt::format("user-{}", n % 10);
  r.request_id = fmt::format("memory-{}", n);
  r.session_id = fmt::format("session-{}-{}", n % 10, n / 200);
  r.messages.push_back({"user", 1'700'000'000'000 + static_cast<int64_t>(n) * 1000,
                        fmt::format("Note {}: the release train leaves on Thursday.", n),
                        std::nullopt, std::nullopt});
  return r;
}

// The open when current's target at `pages` pages: 300 ms up to 5,000, 1 s at 20,000.
double open_target_ms(size_t pages) {
  if (pages <= 5000) return 300;
  return 300 + (static_cast<double>(pages) - 5000) * 700 / 15000;
}

// The hidden mode, in a fresh process: opens the project at `root` when current (or its page
// store alone, `what` "page-store") and prints the resident memory before the open and its peak
// after it, in bytes: "before peak".
int open_peak_main(const fs::path& root, std::string_view what) {
  const uint64_t before = kelvarin::bench::status_bytes(0, "VmRSS");
  if (what == "page-store") {
    check(MemoryService::at_path(root / ".kelvarin" / "workspace-memory",
                                 kelvarin::pipeline::store::segmented_store_options()),
          "open the page store");
  } else {
    check(MemoryService::open_workspace(root, "memory", kIgnore,
                                        kelvarin::services::markdown_page_builder(), kIgnore),
          "open_workspace (current)");
  }
  std::printf("%llu %llu\n", static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(kelvarin::bench::status_bytes(0, "VmHWM")));
  return 0;
}

struct OpenPeak {
  uint64_t before = 0;
  uint64_t peak = 0;
};

// This program run as `--open-peak ROOT WHAT`; its two figures.
OpenPeak measure_open_peak(const fs::path& root, const std::string& what) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path out = root / ".kelvarin" / "open-peak.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string program = self.string();
  std::string flag = "--open-peak";
  std::string at = root.string();
  std::string which = what;
  char* argv[] = {program.data(), flag.data(), at.data(), which.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 1;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  OpenPeak peak;
  std::FILE* file = std::fopen(out.c_str(), "r");
  unsigned long long before = 0, high = 0;
  if (file != nullptr && std::fscanf(file, "%llu %llu", &before, &high) == 2) {
    peak.before = before;
    peak.peak = high;
  }
  if (file != nullptr) std::fclose(file);
  fs::remove(out);
  if (spawned != 0 || status != 0 || peak.peak == 0) {
    std::fprintf(stderr, "the open in a fresh process failed (%s)\n", what.c_str());
    std::exit(1);
  }
  return peak;
}

void fill_memories(const fs::path& store_dir, uint64_t memories) {
  auto opened =
      MemoryService::at_path(store_dir, kelvarin::pipeline::store::segmented_store_options());
  check(opened, "open the shared store");
  MemoryService& service = *opened;
  for (uint64_t n = 0; n < memories; ++n) {
    check(service.add_unpublished(memory_request(n)), "add");
    if ((n + 1) % 5000 == 0) check(service.flush(), "flush");
  }
  check(service.flush(), "flush");
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: workspace_open_bench [PAGES [MEMORIES [DIR]]]\n"
      "  Opening a project as a workspace: a full re-index, the open of an unchanged project and\n"
      "  the swap after one page changed, over PAGES pages of 5 KB (default 5000) and MEMORIES\n"
      "  memories (default 10000). With DIR the project is made there (anything in it is\n"
      "  removed first) and kept; else in a temporary folder removed at the end.\n");
  usage.answer_help(argc, argv);
  if (argc == 4 && std::string_view(argv[1]) == "--open-peak")
    return open_peak_main(argv[2], argv[3]);
  if (argc > 4) usage.fail();
  const size_t pages = argc > 1 ? usage.count(argv[1], "PAGES", 1) : 5000;
  const uint64_t memories = argc > 2 ? usage.count(argv[2], "MEMORIES", 1) : 10000;
  // With DIR the project is made there and kept, so that a profiler can open it again.
  const bool keep = argc > 3;
  const fs::path root =
      keep ? fs::path(argv[3])
           : fs::temp_directory_path() / fmt::format("workspace-open-bench-{}", ::getpid());
  fs::remove_all(root);
  fs::create_directories(root);
  const size_t bytes = kelvarin::bench::write_markdown_workspace(root, pages, 5000);
  fill_memories(root / ".kelvarin" / "memory", memories);
  std::printf("load average at start: %s\n", kelvarin::bench::load_average().c_str());
  std::printf("project: %zu pages (%.1f MB), %llu memories\n", pages, bytes / 1e6,
              static_cast<unsigned long long>(memories));

  const kelvarin::services::DocumentBuilder pages_of = kelvarin::services::markdown_page_builder();
  double build_ms = 0;
  const kelvarin::services::DocumentBuilder timed_builder =
      [&](const fs::path& at, const std::vector<std::string>& ignore) {
        const auto start = Clock::now();
        auto documents = pages_of(at, ignore);
        build_ms += ms_since(start);
        return documents;
      };

  // Full re-index.
  auto start = Clock::now();
  check(MemoryService::open_workspace(root, "memory", kIgnore, timed_builder, kIgnore),
        "open_workspace (re-index)");
  const double reindex_ms = ms_since(start);
  std::printf("full re-index: %.0f ms (walk and conversion %.0f ms, %.0f%%)\n", reindex_ms,
              build_ms, 100 * build_ms / reindex_ms);

  // Open when current.
  std::vector<double> opens, walks;
  for (int run = 0; run < kRuns; ++run) {
    build_ms = 0;
    start = Clock::now();
    check(MemoryService::open_workspace(root, "memory", kIgnore, timed_builder, kIgnore),
          "open_workspace (current)");
    opens.push_back(ms_since(start));
    if (build_ms != 0) {
      std::fprintf(stderr, "open_workspace re-indexed a current workspace\n");
      return 1;
    }
    start = Clock::now();
    check(kelvarin::memory_api::workspace::walk_workspace(root, kIgnore,
                                                          root / ".kelvarin" / "workspace-memory"),
          "walk_workspace");
    walks.push_back(ms_since(start));
  }
  // Where an open goes: the two stores opened alone, and the read view over both.
  std::vector<double> page_opens, memory_opens, views;
  for (int run = 0; run < kRuns; ++run) {
    start = Clock::now();
    auto page_store = MemoryService::at_path(root / ".kelvarin" / "workspace-memory",
                                             kelvarin::pipeline::store::segmented_store_options());
    check(page_store, "open the page store");
    page_opens.push_back(ms_since(start));
    start = Clock::now();
    auto memory = MemoryService::at_path(root / ".kelvarin" / "memory",
                                         kelvarin::pipeline::store::segmented_store_options());
    check(memory, "open the shared store");
    memory_opens.push_back(ms_since(start));
    start = Clock::now();
    memory->retain_workspace_store(std::move(page_store).value());
    check(memory->published_read_view(), "read view");
    views.push_back(ms_since(start));
  }
  const double open_ms = median(opens);
  const double walk_ms = median(walks);
  const double target_ms = open_target_ms(pages);
  std::printf(
      "open when current: p50 %.1f ms (target < %.0f at %zu pages: %s), fingerprint walk %.1f ms "
      "(%.0f%%)\n",
      open_ms, target_ms, pages, kelvarin::bench::verdict(open_ms < target_ms), walk_ms,
      100 * walk_ms / open_ms);
  std::printf("  page store open %.1f ms, shared store open %.1f ms, read view %.1f ms\n",
              median(page_opens), median(memory_opens), median(views));

  // Peak memory of an open, each in a fresh process.
  for (const std::string what : {"workspace", "page-store"}) {
    const uint64_t disk = directory_bytes(
        what == "workspace" ? root / ".kelvarin" : root / ".kelvarin" / "workspace-memory");
    const OpenPeak peak = measure_open_peak(root, what);
    const double factor = static_cast<double>(peak.peak) / static_cast<double>(disk);
    std::printf(
        "peak memory of an open (%s, fresh process): %.1f MB (%.1f MB before the open) against "
        "%.1f MB on disk = %.2fx (target <= 2x: %s)\n",
        what == "workspace" ? "open_workspace when current" : "the page store alone",
        peak.peak / 1e6, peak.before / 1e6, disk / 1e6, factor,
        kelvarin::bench::verdict(factor <= 2.0));
  }

  // Replacement with one changed page.
  const fs::path page_store = root / ".kelvarin" / "workspace-memory";
  auto rebuilt = pages_of(root, kIgnore);
  check(rebuilt, "build the pages");
  std::vector<kelvarin::records::source::SourceDocument> documents = std::move(rebuilt).value();
  documents.front().content += "\nOne more line after the edit.\n";
  std::vector<double> replaces, upserts;
  size_t changed = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto writer =
        MemoryService::at_path(page_store, kelvarin::pipeline::store::segmented_store_options());
    check(writer, "open the page store");
    start = Clock::now();
    const bool any = writer->replace_workspace_documents(documents);
    replaces.push_back(ms_since(start));
    if (!any) {
      std::fprintf(stderr, "the replacement reported no change\n");
      return 1;
    }
    changed = writer->store().inspection().store_revision;

    auto copy =
        MemoryService::at_path(page_store, kelvarin::pipeline::store::segmented_store_options());
    check(copy, "open the page store");
    const uint64_t before = copy->store().inspection().store_revision;
    changed -= before;
    std::vector<kelvarin::records::source::SourceDocument> same = documents;
    start = Clock::now();
    for (auto& document : same)
      copy->upsert(std::move(document));
    upserts.push_back(ms_since(start));
  }
  const double replace_ms = median(replaces);
  const double upsert_ms = median(upserts);
  std::printf(
      "replace_workspace_documents, one page changed: p50 %.1f ms; the store's upsert of the %zu "
      "pages it re-upserts %.1f ms; the rest %.1f ms (target < 50)\n",
      replace_ms, changed, upsert_ms, replace_ms - upsert_ms);

  std::printf("load average at end: %s\n", kelvarin::bench::load_average().c_str());
  if (!keep) fs::remove_all(root);
  return 0;
}
