// The real file-system watch, end to end. Each test waits for the events it needs with a generous
// bound and asserts nothing about how long they took.
#include "pipeline/watcher/inotify_source.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pipeline/watcher/watcher.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::pipeline::watcher {
namespace {

namespace fs = std::filesystem;

size_t thread_count() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Drains until every path in `wanted` has been reported (the last event per path kept), or a
// generous bound passes.
std::map<std::string, WorkspaceChangeEvent> drain_until(WorkspaceWatcher& watcher,
                                                        const std::vector<std::string>& wanted) {
  std::map<std::string, WorkspaceChangeEvent> seen;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    for (auto& change : watcher.take_file_changes())
      seen[change.path] = change;
    bool all = true;
    for (const std::string& path : wanted)
      all = all && seen.contains(path);
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return seen;
}

TEST(InotifySourceTest, ReportsFilesInFoldersMadeAfterTheWatchStarted) {
  kelvarin::testing::TempDir dir("watch");
  fs::create_directories(dir / "docs");
  write(dir / "docs/old.md", "old");
  auto made = WorkspaceWatcher::create(dir.path().string(), {});
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  WorkspaceWatcher& watcher = **made;

  write(dir / "docs/old.md", "edited");
  fs::create_directories(dir / "later/deeper");
  write(dir / "later/deeper/new.md", "fresh");
  write(dir / ".git/ignored", "x");
  auto seen = drain_until(watcher, {"docs/old.md", "later/deeper/new.md"});
  ASSERT_TRUE(seen.contains("docs/old.md"));
  EXPECT_EQ(seen["docs/old.md"].current_text, "edited");
  ASSERT_TRUE(seen.contains("later/deeper/new.md"));
  EXPECT_EQ(seen["later/deeper/new.md"].current_text, "fresh");
  EXPECT_FALSE(seen.contains(".git/ignored"));

  // Removal, and a folder moved in with its files.
  fs::path outside = dir.path().parent_path() / (dir.path().filename().string() + "-out");
  fs::create_directories(outside / "moved");
  write((outside / "moved/inside.md").string(), "carried");
  fs::rename(outside / "moved", dir.path() / "moved");
  fs::remove(dir / "docs/old.md");
  seen = drain_until(watcher, {"docs/old.md", "moved/inside.md"});
  fs::remove_all(outside);
  ASSERT_TRUE(seen.contains("docs/old.md"));
  EXPECT_EQ(seen["docs/old.md"].kind, "file_remove(file)");
  EXPECT_EQ(seen["docs/old.md"].current_text, std::nullopt);
  ASSERT_TRUE(seen.contains("moved/inside.md"));
  EXPECT_EQ(seen["moved/inside.md"].current_text, "carried");
}

// What a source sent, gathered from its channel.
struct InotifyTestReceived {
  std::vector<std::string> paths;  // of every event, in arrival order
  std::vector<Error> errors;
  bool has_path(const std::string& path) const {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }
};

// Receives batches into `received` until `done(received)` holds or a generous bound passes.
void inotify_receive_until(BatchChannel& channel, InotifyTestReceived& received,
                           const std::function<bool(const InotifyTestReceived&)>& done) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done(received) && std::chrono::steady_clock::now() < give_up) {
    EventBatch batch;
    if (channel.try_receive(batch) != BatchChannel::Receive::kBatch) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (const DebouncedEvent& event : batch.events)
      received.paths.insert(received.paths.end(), event.paths.begin(), event.paths.end());
    for (Error& error : batch.errors)
      received.errors.push_back(std::move(error));
  }
}

// Events lost in a full kernel queue may include the creation of a folder, which then has no
// watch. The overflow's rescan must watch it (and what is below it) before the overflow is
// reported, so that everything written there after the report is seen.
TEST(InotifySourceTest, WatchesFoldersMadeWhileEventsWereLostBeforeReportingTheOverflow) {
  using Action = InotifyEventSource::RawEventAction;
  kelvarin::testing::TempDir dir("watch");
  fs::create_directories(dir / "kept");
  InotifyEventSource source(std::chrono::milliseconds(20));
  // Every event is lost until the creation of "overflow" in the root, which stands for the
  // overflow; from then on events are handled.
  source.set_raw_event_filter_for_testing(
      [losing = true](std::uint32_t mask, std::string_view name) mutable {
        if (!losing) return Action::kHandle;
        if (name != "overflow" || !(mask & IN_CREATE)) return Action::kDrop;
        losing = false;
        return Action::kOverflow;
      });
  auto channel = std::make_shared<BatchChannel>();
  auto started = source.start(dir.path().string(), channel);
  ASSERT_TRUE(started.ok()) << started.error().to_string();

  fs::create_directories(dir / "lost/sub");
  write(dir / "lost/sub/early.md", "made unwatched");
  write(dir / "overflow", "");
  InotifyTestReceived received;
  inotify_receive_until(*channel, received,
                        [](const InotifyTestReceived& r) { return !r.errors.empty(); });
  ASSERT_EQ(received.errors.size(), 1u);
  EXPECT_EQ(received.errors[0].message(), "file watcher event queue overflowed");

  std::vector<std::string> wanted = {dir / "lost/after.md", dir / "lost/sub/deep.md",
                                     dir / "lost/sub/newer/deepest.md", dir / "kept/after.md"};
  write(dir / "lost/after.md", "seen");
  write(dir / "lost/sub/deep.md", "seen");
  fs::create_directories(dir / "lost/sub/newer");
  write(dir / "lost/sub/newer/deepest.md", "seen");
  write(dir / "kept/after.md", "seen");
  inotify_receive_until(*channel, received, [&](const InotifyTestReceived& r) {
    return std::all_of(wanted.begin(), wanted.end(),
                       [&](const std::string& path) { return r.has_path(path); });
  });
  for (const std::string& path : wanted)
    EXPECT_TRUE(received.has_path(path)) << path;
  EXPECT_EQ(received.errors.size(), 1u);
}

TEST(InotifySourceTest, NoThreadOutlivesTheWatcher) {
  kelvarin::testing::TempDir dir("watch");
  size_t before = thread_count();
  {
    auto made = WorkspaceWatcher::create(dir.path().string(), {});
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    EXPECT_EQ(thread_count(), before + 1);
    write(dir / "pending.md", "still in its quiet window when the watcher goes");
  }
  EXPECT_EQ(thread_count(), before);
}

TEST(InotifySourceTest, StartFailsForAFile) {
  kelvarin::testing::TempDir dir("watch");
  write(dir / "file.md", "text");
  InotifyEventSource source;
  auto started = source.start(dir / "file.md", std::make_shared<BatchChannel>());
  EXPECT_FALSE(started.ok());
}

}  // namespace
}  // namespace kelvarin::pipeline::watcher
