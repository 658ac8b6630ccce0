#include "index/write_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/lock_file.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::index::write_lock {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Whether somebody holds the lock on the file now at `path` (a try that does not wait).
bool file_at_path_is_locked(const std::string& path) {
  auto tried = common::lock_file::LockFile::try_acquire(path);
  EXPECT_TRUE(tried.ok()) << tried.error().to_string();
  return tried.ok() && !tried->has_value();
}

// A lock taken on a lock file that is no longer the one at its path (a sweep that removed the
// directory unlinked it meanwhile) is dropped, and the file at the path is locked instead, so
// that the next writer is excluded.
TEST(WriteLockTest, LockTakenOnAFileNoLongerAtThePathIsTakenAgain) {
  struct Case {
    std::string name;
    // Done to the lock file once, between its first open and the lock.
    std::function<void(const std::string& path)> meanwhile;
    int opens;  // of the lock file, in all
  };
  const std::vector<Case> cases = {
      {"left alone", [](const std::string&) {}, 1},
      {"unlinked", [](const std::string& path) { fs::remove(path); }, 2},
      {"replaced by a new file",
       [](const std::string& path) {
         fs::remove(path);
         std::ofstream(path) << "";
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvarin::testing::TempDir tmp("write-lock");
    const std::string dir = tmp / "segment";
    int opens = 0;
    LockSeams seams;
    seams.after_open = [&](const std::string& path) {
      if (opens++ == 0) c.meanwhile(path);
    };
    auto lock =
        PersistentIndexWriteLock::acquire(dir, LockTiming{milliseconds(1), milliseconds(0)}, seams);
    ASSERT_TRUE(lock.ok()) << lock.error().to_string();
    EXPECT_EQ(opens, c.opens);
    EXPECT_EQ(lock->path(), lock_file_path(dir));
    ASSERT_TRUE(fs::is_regular_file(lock->path()));
    EXPECT_TRUE(file_at_path_is_locked(lock->path()));
    lock->release();
    EXPECT_FALSE(file_at_path_is_locked(lock_file_path(dir)));
  }
}

// A writer waiting for the lock while its holder removes the directory and unlinks the lock file
// ends up holding the lock file that is at the path, where the next writer looks.
TEST(WriteLockTest, WaiterOutlastingAnUnlinkHoldsTheFileAtThePath) {
  kelvarin::testing::TempDir tmp("write-lock");
  const std::string dir = tmp / "segment";
  auto holder = PersistentIndexWriteLock::acquire(dir);
  ASSERT_TRUE(holder.ok()) << holder.error().to_string();
  const std::string path = holder->path();

  std::atomic<bool> waiting = false;
  std::optional<Result<PersistentIndexWriteLock>> waiter;
  LockSeams seams;
  seams.after_open = [&](const std::string&) { waiting = true; };
  std::thread thread([&] {
    waiter.emplace(PersistentIndexWriteLock::acquire(
        dir, LockTiming{milliseconds(2), milliseconds(10'000)}, seams));
  });
  while (!waiting)
    std::this_thread::sleep_for(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(20));
  fs::remove(path);  // as the sweep does, while holding the lock
  holder->release();
  thread.join();

  ASSERT_TRUE(waiter.has_value());
  ASSERT_TRUE(waiter->ok()) << waiter->error().to_string();
  ASSERT_TRUE(fs::is_regular_file(path));
  EXPECT_TRUE(file_at_path_is_locked(path));
  auto next = PersistentIndexWriteLock::acquire(dir, LockTiming{milliseconds(1), milliseconds(0)});
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().code(), ErrorCode::kTimedOut);
  EXPECT_EQ(next.error().message(),
            "timed out waiting for the full-text index writer lock " + path);
}

}  // namespace
}  // namespace kelvarin::index::write_lock
