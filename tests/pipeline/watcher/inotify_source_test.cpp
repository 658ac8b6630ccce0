// The real file-system watch, end to end. Each test waits for the events it needs with a generous
// bound and asserts nothing about how long they took.
#include "pipeline/watcher/inotify_source.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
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
