// The resident service's refresh of a workspace after one page changed, measured end to end with
// the service's own parts, and the registry's answer for an open workspace.
//
//   build/resident_refresh_bench [PAGES=5000] [ROUNDS=10] [SECONDARY_PAGES=1000] [--corpora DIR]
//
// A temporary workspace of PAGES real Markdown pages (copied from the corpora in DIR, by default
// ../shared/corpora beside the checkout, recycled with a number suffix when they hold fewer) is
// opened as the service opens its primary workspace: owner lock, owner service over the shared
// store with the page store retained inside it, the staged writer on the default schedule, a seeded
// watcher and the refresh task on a task run time. A second watcher of the same folder, drained
// every 2 ms by this program, tells when a change became visible.
//
// Each round rewrites one page and waits for the refresh task to report it (and for the
// workspace state file to be written again). The time from the write to the state on disk is
// split into the watcher's quiet window, the wait for the task's next tick, the rebuild of the
// pages, the writer's replacement and checkpoint, and the state write. Beside it, the time from
// the write until the published read view, which searches read, holds the new text.
//   target: p50 write -> searchable < 1.5 s
// Then a registry with the primary registered and a second allowed workspace of SECONDARY_PAGES
// pages: the first resolve of the second root (its opening) and 10,000 resolves of the open
// primary root.
//   target: resolve of an open root p50 < 20 us
// The last page text must be in the published page store, else the program fails.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "memory_api/workspace.hpp"
#include "pipeline/watcher/watcher.hpp"
#include "records/source.hpp"
#include "server/app_state.hpp"
#include "server/refresh.hpp"
#include "server/server_writer.hpp"
#include "server/task_runtime.hpp"
#include "server/workspaces.hpp"
#include "services/memory_service.hpp"
#include "support/check.hpp"
#include "support/checkout.hpp"
#include "support/usage.hpp"

namespace {

namespace fs = std::filesystem;
namespace server = kelvarin::server;
namespace server_writer = kelvarin::server::server_writer;
using kelvarin::bench::check;
using kelvarin::pipeline::watcher::WorkspaceWatcher;
using Clock = std::chrono::steady_clock;

constexpr size_t kResolves = 10'000;
constexpr double kSearchableTargetMs = 1500.0;
constexpr double kResolveTargetUs = 20.0;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double ms_since(Clock::time_point start) {
  return ms_between(start, Clock::now());
}

// The nearest-rank percentile `q` (0..1] of `values`.
double percentile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The Markdown pages under the corpora folder, relative to it, in a stable order; none when the
// folder cannot be read.
std::vector<fs::path> refresh_bench_corpus_pages(const fs::path& corpora) {
  std::vector<fs::path> pages;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(corpora, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == ".md") {
      pages.push_back(fs::relative(it->path(), corpora));
    }
  }
  if (ec) return {};
  std::sort(pages.begin(), pages.end());
  return pages;
}

// Copies `count` corpus pages under `root`; the k-th reuse of a page gets "-k" after its stem.
// Returns the relative paths written.
std::vector<fs::path> refresh_bench_fill(const fs::path& root, const fs::path& corpora,
                                         const std::vector<fs::path>& corpus, size_t count) {
  std::vector<fs::path> written;
  written.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const fs::path& page = corpus[i % corpus.size()];
    const size_t reuse = i / corpus.size();
    fs::path target = page;
    if (reuse > 0) {
      target.replace_filename(page.stem().string() + "-" + std::to_string(reuse) + ".md");
    }
    fs::create_directories((root / target).parent_path());
    fs::copy_file(corpora / page, root / target, fs::copy_options::overwrite_existing);
    written.push_back(target);
  }
  return written;
}

fs::path make_folder(const std::string& name) {
  fs::path folder = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return fs::canonical(folder);
}

// The page that the rounds rewrite: a mid-sized page that neither the watcher nor the page walk
// leaves out.
std::optional<fs::path> pick_edited_page(const fs::path& root, const std::vector<fs::path>& pages,
                                         const std::vector<std::string>& ignore) {
  for (const fs::path& page : pages) {
    std::error_code error;
    const uintmax_t size = fs::file_size(root / page, error);
    if (error || size < 2'000 || size > 30'000) continue;
    if (kelvarin::pipeline::watcher::pipeline_workspace_path_is_ignored(page.generic_string(),
                                                                        ignore) ||
        kelvarin::memory_api::workspace::workspace_path_is_ignored(page, ignore)) {
      continue;
    }
    return page;
  }
  return std::nullopt;
}

// The refresh task's reports, as they come.
struct RefreshReports {
  std::mutex mutex;
  std::condition_variable reported;
  std::vector<server::RefreshTimings> timings;
};

// When the bench's own watcher saw the edited page change.
struct SeenChanges {
  std::mutex mutex;
  std::vector<Clock::time_point> seen;
};

// Whether the published page store holds `page` with `marker` in its text.
bool page_published(const server_writer::StagedWriter& writer, const std::string& page,
                    const std::string& marker) {
  std::shared_ptr<const kelvarin::services::MemoryReadView> pages = writer.read_view();
  if (!pages) return false;
  // A page's doc id is its path.
  const kelvarin::records::source::SourceDocument* document =
      pages->store().source_document_by_id(page);
  return document != nullptr && document->source == page &&
         document->content.find(marker) != std::string::npos;
}

struct Split {
  std::vector<double> debounce, tick_wait, rebuild, checkpoint, state, total, rebuild_checkpoint,
      searchable;
};

void print_row(const char* name, const std::vector<double>& values) {
  std::printf("  %-26s p50 %8.1f ms   max %8.1f ms\n", name, percentile(values, 0.5),
              *std::max_element(values.begin(), values.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const kelvarin::bench::Usage usage(
      "usage: resident_refresh_bench [PAGES [ROUNDS [SECONDARY_PAGES]]] [--corpora DIR]\n"
      "  The resident service's refresh of a workspace of PAGES real Markdown pages (default\n"
      "  5000) after one page changed, over ROUNDS rounds (default 10), then the registry's\n"
      "  answer with a second workspace of SECONDARY_PAGES pages (default 1000).\n"
      "  --corpora DIR  the folder the pages are copied from (default: ../shared/corpora beside\n"
      "                 the checkout)\n");
  usage.answer_help(argc, argv);
  fs::path corpora = kelvarin::bench::default_corpora_dir(fs::read_symlink("/proc/self/exe"));
  std::vector<std::string_view> counts;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--corpora") {
      if (i + 1 == argc) usage.fail("--corpora needs a value");
      corpora = argv[++i];
    } else {
      counts.push_back(arg);
    }
  }
  if (counts.size() > 3) usage.fail();
  const size_t pages = counts.size() > 0 ? usage.count(counts[0], "PAGES", 1) : 5000;
  const int rounds = counts.size() > 1 ? usage.count_int(counts[1], "ROUNDS", 1) : 10;
  const size_t secondary_pages =
      counts.size() > 2 ? usage.count(counts[2], "SECONDARY_PAGES", 1) : 1000;

  const std::vector<fs::path> corpus = refresh_bench_corpus_pages(corpora);
  if (corpus.empty()) {
    std::fprintf(stderr, "no Markdown pages under %s (--corpora names another folder)\n",
                 corpora.c_str());
    return 1;
  }
  const fs::path root = make_folder("kelvarin-resident-refresh-bench");
  const fs::path secondary_root = make_folder("kelvarin-resident-refresh-bench-secondary");
  const std::vector<fs::path> written = refresh_bench_fill(root, corpora, corpus, pages);
  refresh_bench_fill(secondary_root, corpora, corpus, secondary_pages);
  std::printf("workspace: %zu pages (from %zu corpus pages), second workspace: %zu pages\n", pages,
              corpus.size(), secondary_pages);

  const std::vector<std::string> ignore = server::provider_memory_ignore_paths();
  const std::optional<fs::path> edited = pick_edited_page(root, written, ignore);
  if (!edited) {
    std::fprintf(stderr, "no page of 2-30 KB outside the ignore list to edit\n");
    return 1;
  }
  const std::string edited_page = edited->generic_string();
  const std::string original_text = read_text(root / *edited);

  // The primary workspace, opened as the service opens it.
  auto acquired = kelvarin::memory_api::workspace::WorkspaceOwnerLock::acquire(root);
  check(acquired, "acquire the owner lock");
  auto owner = std::make_shared<kelvarin::memory_api::workspace::WorkspaceOwnerLock>(
      std::move(acquired).value());
  kelvarin::pipeline::config::PipelineOptions options = server::memory_pipeline_options(
      std::nullopt, false, false, false, true,
      kelvarin::segments::routing::SegmentRoutingStrategy::CoverageLocal);
  const fs::path store_path = root / ".kelvarin" / "workspace-memory";
  const fs::path state_file = store_path / "workspace-state.json";
  auto start = Clock::now();
  auto opened = server::open_workspace_owner_at(root, store_path, options);
  check(opened, "open the workspace");
  std::printf("workspace opened (pages indexed): %.0f ms\n", ms_since(start));

  auto created = WorkspaceWatcher::create(root.string(), ignore);
  check(created, "start the service's watcher");
  std::shared_ptr<WorkspaceWatcher> watcher = std::move(created).value();
  server::seed_watcher_baseline(*watcher, *opened);
  auto memory = std::make_shared<server::LockedMemoryService>(std::move(opened).value());

  auto started = server_writer::StagedWriter::start_with_schedule(memory, {});
  check(started, "start the writer");
  std::optional<server_writer::StagedWriter::Started> primary(std::move(started).value());

  // The bench's own watcher, drained every 2 ms.
  auto own_created = WorkspaceWatcher::create(root.string(), ignore);
  check(own_created, "start the bench's watcher");
  std::unique_ptr<WorkspaceWatcher> own_watcher = std::move(own_created).value();
  SeenChanges seen;
  std::atomic<bool> draining{true};
  std::thread drainer([&] {
    while (draining.load()) {
      std::vector<kelvarin::pipeline::watcher::WorkspaceChangeEvent> changes =
          own_watcher->take_file_changes();
      const Clock::time_point now = Clock::now();
      for (const auto& change : changes) {
        if (change.path == edited_page) {
          std::lock_guard lock(seen.mutex);
          seen.seen.push_back(now);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  server::TaskRuntime tasks;
  RefreshReports reports;
  server::RefreshOptions refresh_options;
  refresh_options.role = server::RefreshRole::kPrimary;
  refresh_options.on_refreshed = [&reports](const server::RefreshTimings& timings) {
    std::lock_guard lock(reports.mutex);
    reports.timings.push_back(timings);
    reports.reported.notify_all();
  };
  server::spawn_refresh_task(tasks, primary->writer.for_workspace(),
                             server::RefreshTarget{root, store_path, ignore, watcher},
                             std::move(refresh_options));
  watcher.reset();  // the task holds it now

  // Nothing changed since the opening: the task stays quiet until the first round.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  bool failed = false;
  Split split;
  std::string last_marker;
  std::printf("\nrounds (write -> state on disk), %d rounds of one page (%s, %zu bytes):\n", rounds,
              edited_page.c_str(), original_text.size());
  for (int round = 1; round <= rounds; ++round) {
    std::error_code error;
    const fs::file_time_type state_before = fs::last_write_time(state_file, error);
    last_marker = "refreshmarker" + std::to_string(::getpid()) + "r" + std::to_string(round);
    const std::string text = original_text + "\n\nRound " + std::to_string(round) +
                             " of the refresh benchmark: " + last_marker + "\n";
    write_text(root / *edited, text);
    const Clock::time_point write_at = Clock::now();
    // When the published read view first holds the new text: what a search sees.
    std::optional<Clock::time_point> searchable_at;
    std::thread searchable_probe([&] {
      while (Clock::now() - write_at < std::chrono::seconds(60)) {
        if (page_published(primary->writer, edited_page, last_marker)) {
          searchable_at = Clock::now();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });

    // The first report of a refresh that began after the write.
    std::optional<server::RefreshTimings> timings;
    {
      std::unique_lock lock(reports.mutex);
      const bool reported = reports.reported.wait_for(lock, std::chrono::seconds(60), [&] {
        return std::any_of(reports.timings.begin(), reports.timings.end(),
                           [&](const auto& t) { return t.tick >= write_at; });
      });
      if (reported) {
        for (const auto& t : reports.timings) {
          if (t.tick >= write_at) {
            timings = t;
            break;
          }
        }
      }
      reports.timings.clear();
    }
    searchable_probe.join();
    if (!timings) {
      std::fprintf(stderr, "round %d: no refresh reported within 60 s\n", round);
      failed = true;
      break;
    }
    const fs::file_time_type state_after = fs::last_write_time(state_file, error);
    if (error || state_after == state_before) {
      std::fprintf(stderr, "round %d: %s was not written again\n", round, state_file.c_str());
      failed = true;
    }
    if (!page_published(primary->writer, edited_page, last_marker)) {
      std::fprintf(stderr, "round %d: the published page store lacks the new page text\n", round);
      failed = true;
    }

    // Wait briefly for the bench's own watcher when it lags behind the service's.
    std::optional<Clock::time_point> visible;
    for (int attempt = 0; attempt < 500 && !visible; ++attempt) {
      {
        std::lock_guard lock(seen.mutex);
        for (Clock::time_point at : seen.seen) {
          if (at >= write_at) {
            visible = at;
            break;
          }
        }
      }
      if (!visible) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!visible) {
      std::fprintf(stderr, "round %d: the bench's watcher never saw the change\n", round);
      failed = true;
      break;
    }
    {
      std::lock_guard lock(seen.mutex);
      seen.seen.clear();
    }

    const double debounce = ms_between(write_at, *visible);
    const double tick_wait = std::max(0.0, ms_between(write_at, timings->tick) - debounce);
    const double rebuild = ms_between(timings->tick, timings->built);
    const double checkpoint = ms_between(timings->built, timings->written);
    const double state = ms_between(timings->written, timings->persisted);
    const double total = ms_between(write_at, timings->persisted);
    if (!searchable_at) {
      std::fprintf(stderr, "round %d: the published view never held the new text\n", round);
      failed = true;
      break;
    }
    const double searchable = ms_between(write_at, *searchable_at);
    split.searchable.push_back(searchable);
    split.debounce.push_back(debounce);
    split.tick_wait.push_back(tick_wait);
    split.rebuild.push_back(rebuild);
    split.checkpoint.push_back(checkpoint);
    split.state.push_back(state);
    split.total.push_back(total);
    split.rebuild_checkpoint.push_back(rebuild + checkpoint);
    std::printf(
        "  round %2d: searchable %7.1f ms; total %7.1f ms = debounce %6.1f + tick wait %6.1f + "
        "rebuild %6.1f + checkpoint %6.1f + state %5.1f\n",
        round, searchable, total, debounce, tick_wait, rebuild, checkpoint, state);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  if (!split.total.empty()) {
    std::printf("\nsplit over %zu rounds:\n", split.total.size());
    print_row("watcher debounce", split.debounce);
    print_row("tick wait", split.tick_wait);
    print_row("rebuild", split.rebuild);
    print_row("writer checkpoint", split.checkpoint);
    print_row("state write", split.state);
    print_row("rebuild + checkpoint", split.rebuild_checkpoint);
    print_row("total (write -> persisted)", split.total);
    print_row("write -> searchable", split.searchable);
    const double searchable_p50 = percentile(split.searchable, 0.5);
    std::printf("target: p50 write -> searchable < 1.5 s: p50 %.1f ms: %s\n", searchable_p50,
                searchable_p50 < kSearchableTargetMs ? "met" : "NOT met");
  }

  // The last text must be what the published page store holds.
  if (!failed && !page_published(primary->writer, edited_page, last_marker)) {
    std::fprintf(stderr, "the published page store lacks the last text of %s\n",
                 edited_page.c_str());
    failed = true;
  }

  // The registry: the primary registered, a second allowed workspace opened on its first resolve.
  const std::set<fs::path> allowed_roots{root, secondary_root};
  std::shared_ptr<server::WorkspaceRegistry> registry = server::WorkspaceRegistry::create(
      options, server_writer::WriteSchedule{}, allowed_roots, 8, &tasks);
  registry->register_primary(server::WorkspaceRuntime{primary->writer, root, store_path, memory,
                                                      std::make_shared<server::DirectWriteLock>(),
                                                      owner});
  std::printf("\nregistry:\n");
  start = Clock::now();
  {
    auto secondary = registry->resolve(secondary_root);
    const double open_ms = ms_since(start);
    if (!std::holds_alternative<std::shared_ptr<server::WorkspaceRuntime>>(secondary)) {
      std::fprintf(stderr, "the second workspace was not opened: %s\n",
                   std::string(server::resolve_error_detail(
                                   std::get<server::WorkspaceResolveError>(secondary)))
                       .c_str());
      failed = true;
    } else {
      std::printf("  first resolve of the second root (opens %zu pages): %.0f ms\n",
                  secondary_pages, open_ms);
    }
  }
  std::vector<double> resolves;
  resolves.reserve(kResolves);
  for (size_t i = 0; i < kResolves; ++i) {
    const Clock::time_point at = Clock::now();
    auto resolved = registry->resolve(root);
    const Clock::time_point done = Clock::now();
    if (!std::holds_alternative<std::shared_ptr<server::WorkspaceRuntime>>(resolved)) {
      std::fprintf(stderr, "resolve of the primary root failed\n");
      failed = true;
      break;
    }
    resolves.push_back(std::chrono::duration<double, std::micro>(done - at).count());
  }
  if (!resolves.empty()) {
    const double p50 = percentile(resolves, 0.5);
    std::printf("  %zu resolves of the open primary root: p50 %.1f us, p99 %.1f us\n",
                resolves.size(), p50, percentile(resolves, 0.99));
    std::printf("target: resolve of an open root p50 < 20 us: %s\n",
                p50 < kResolveTargetUs ? "met" : "NOT met");
  }

  // Shutdown in the service's order.
  start = Clock::now();
  tasks.shutdown();  // the refresh tasks go, with their writer handles and watchers
  draining = false;
  drainer.join();
  own_watcher.reset();
  memory.reset();
  registry->close();  // the second workspace's writer ends, then its owner lock goes
  registry.reset();
  primary.reset();  // the last primary writer handle: final checkpoint, then the thread ends
  owner.reset();
  std::printf("\nshutdown: %.0f ms\n", ms_since(start));

  fs::remove_all(root);
  fs::remove_all(secondary_root);
  if (failed) {
    std::fprintf(stderr, "resident_refresh_bench: FAILED\n");
    return 1;
  }
  return 0;
}
