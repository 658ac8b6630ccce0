/*
 * Exercises a lock on a file, taken either by a single try or by a wait with a time limit. Three
 * outcomes are kept apart: an error result, a successful try whose optional is empty because the
 * lock is taken, and a lock object that holds it until release or destruction. Competing holders
 * are a second open in the same process or a forked child, whose death must free the lock too. The
 * lock files live in a temporary directory made per test or per case.
 */
#include "common/lock_file.hpp"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/lock_holder.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kelvarin::common::lock_file {
namespace {

using kelvarin::testing::TempDir;

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST(LockFileTest, TwoOpensInOneProcessExcludeEachOther) {
  TempDir dir;
  const std::string path = dir / ".idx.writer.lock";
  auto first = LockFile::try_acquire(path);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->held());
  EXPECT_EQ((*first)->path(), path);

  auto second = LockFile::try_acquire(path);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());

  // Moving the lock keeps it held; only the last owner's release frees it.
  LockFile moved = std::move(**first);
  // Destroys the moved-from object. Its destructor must leave the lock alone, or the next try
  // would succeed while `moved` still holds it.
  first->reset();
  second = LockFile::try_acquire(path);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());

  moved.release();
  EXPECT_FALSE(moved.held());
  second = LockFile::try_acquire(path);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->has_value());
}

TEST(LockFileTest, ReleasedOnDestruction) {
  TempDir dir;
  const std::string path = dir / "lock";
  {
    auto held = LockFile::acquire(path, milliseconds(10), milliseconds(0));
    ASSERT_TRUE(held.ok()) << held.error().to_string();
  }
  // Works with a last argument of zero because the inner scope has already destroyed the first
  // holder.
  auto again = LockFile::acquire(path, milliseconds(10), milliseconds(0));
  EXPECT_TRUE(again.ok());
  EXPECT_TRUE(fs::exists(path));  // the file stays; only the lock goes
}

TEST(LockFileTest, TimesOutWhileAnotherHolderKeepsIt) {
  TempDir dir;
  const std::string path = dir / "lock";
  auto held = LockFile::acquire(path, milliseconds(10), milliseconds(0));
  ASSERT_TRUE(held.ok());

  // `held` lives to the end of the test, so this wait can end only by running out of time.
  auto waited = LockFile::acquire(path, milliseconds(5), milliseconds(30));
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(is_timeout(waited.error()));
  EXPECT_EQ(waited.error().code(), ErrorCode::kTimedOut);
  EXPECT_EQ(waited.error().message(), "timed out waiting for lock file " + path);
}

// A child holding the lock file at `path` (see fork_lock_holder).
pid_t fork_lock_holder(const std::string& path, int hold_ms) {
  // The child runs the lambda and reports through its return value whether it got the lock.
  return kelvarin::testing::fork_lock_holder(
      [&] {
        static std::optional<LockFile> held;  // the child's, kept until it exits
        auto lock = LockFile::acquire(path, milliseconds(10), milliseconds(0));
        if (!lock.ok()) return false;
        // Moved into the static because the local result dies when the lambda returns, and would
        // free the lock with it.
        held.emplace(std::move(lock).value());
        return true;
      },
      hold_ms);
}

TEST(LockFileTest, WaiterGetsTheLockOnceReleased) {
  TempDir dir;
  const std::string path = dir / "lock";
  const pid_t child = fork_lock_holder(path, 150);
  ASSERT_GT(child, 0);
  // The limit is far above the child's 150 ms, so a slow machine doesn't turn the wait into a
  // timeout.
  auto waited = LockFile::acquire(path, milliseconds(10), milliseconds(10000));
  EXPECT_TRUE(waited.ok()) << waited.error().to_string();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

TEST(LockFileTest, KilledHolderBlocksNobody) {
  TempDir dir;
  const std::string path = dir / "lock";
  const pid_t child = fork_lock_holder(path, -1);
  // Also guards the kill below: a pid of 0 or -1 would signal a whole group of processes instead
  // of one child.
  ASSERT_GT(child, 0);

  auto while_alive = LockFile::try_acquire(path);
  ASSERT_TRUE(while_alive.ok());
  EXPECT_FALSE(while_alive->has_value());

  // SIGKILL can't be caught, so no destructor runs in the child; the lock has to go with the
  // process itself.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Reaping first makes sure the child is gone before the next try, which would otherwise race
  // with its exit.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));

  // No waiting: the left-behind file is free at once.
  auto after = LockFile::try_acquire(path);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->has_value());
}

TEST(LockFileTest, OpeningKeepsContentAndRefusesSymlinks) {
  TempDir dir;
  const std::string path = dir / "lock";
  std::ofstream(path) << "keep";
  {
    auto held = LockFile::try_acquire(path);
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(held->has_value());
  }
  // Read back after locking and unlocking: an open that truncated the file would leave an empty
  // string here.
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  EXPECT_EQ(content.str(), "keep");

  // The link's target exists and is free, so the ELOOP below comes from refusing the link, not
  // from a broken path.
  fs::create_symlink(path, dir / "link");
  auto linked = LockFile::try_acquire(dir / "link");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().os_error(), ELOOP);

  // A missing directory is reported as its own error, distinct from a timeout, even by the call
  // that can wait.
  auto missing_dir = LockFile::acquire(dir / "no/such/lock", milliseconds(1), milliseconds(0));
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error().os_error(), ENOENT);
  EXPECT_FALSE(is_timeout(missing_dir.error()));
}

TEST(LockFileTest, ANewLockFileIsTheOwnersOnlyAndAnExistingOneKeepsItsMode) {
  struct Case {
    mode_t umask;
    std::optional<mode_t> existing;  // the lock file's mode before; none: no file yet
    mode_t expected;
  };
  // Umask 0 is the telling case: a file created with 0666 would stay open to everyone, while 0600
  // must come from the lock code itself. The last case starts from 0644 and expects it unchanged.
  for (const Case& c : std::vector<Case>{{022, std::nullopt, 0600},
                                         {027, std::nullopt, 0600},
                                         {0, std::nullopt, 0600},
                                         {022, 0644, 0644}}) {
    TempDir dir;
    const std::string path = dir / "lock";
    if (c.existing) {
      std::ofstream(path).flush();
      // chmod ignores the umask, so the starting mode is exact whatever the test process runs
      // with.
      ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
    }
    // The umask belongs to the whole process, so it is put back right after the call, before an
    // assertion can leave the test.
    mode_t old = ::umask(c.umask);
    auto held = LockFile::try_acquire(path);
    ::umask(old);
    ASSERT_TRUE(held.ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.expected) << "umask " << std::oct << c.umask;
  }
}

}  // namespace
}  // namespace kelvarin::common::lock_file
