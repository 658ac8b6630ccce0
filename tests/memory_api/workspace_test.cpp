/*
 * Checks who may hold a workspace's locks and when its stored index state still matches its
 * Markdown files, using real temporary folders, files and forked processes. In the lock tests a
 * child takes a lock and keeps it while the parent tries the same path, then the child is killed
 * or runs out. The state tests build a small tree, persist or fingerprint it, edit it and compare
 * again. Order matters there: a file's time is set after its content, since writing moves it, and
 * a page record vouches only for pages last changed in an earlier second than the recording. The
 * last tests cover the trace file and the not-found check.
 */
#include "memory_api/workspace.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "support/file_modes.hpp"
#include "support/lock_holder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/adapters/recorded_pages.hpp"

namespace kelvarin::memory_api::workspace {
namespace {

namespace fs = std::filesystem;
namespace recorded_pages = kelvarin::workspace::adapters::recorded_pages;
using kelvarin::testing::fork_lock_holder;
using kelvarin::testing::kill_lock_holder;
using kelvarin::testing::mode_of;
using kelvarin::testing::ScopedEnv;
using kelvarin::testing::ScopedUmask;
using kelvarin::testing::TempDir;

// A file that cannot be opened gives an empty string, the same as an empty file, so a check
// against "" shows only that no content is left.
std::string ws_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void ws_write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  // Replaces the old content and gives the file the present time; a test that needs a known time
  // calls ws_set_mtime afterwards. Opening follows a link, so the target would be written.
  std::ofstream(path, std::ios::binary) << text;
}

// Sets a file's modification time exactly (a link itself, never its target).
void ws_set_mtime(const fs::path& path, int64_t seconds, long nanos) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time alone, and the seconds set above are then ignored.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = nanos;
  // A fatal assertion returns from this helper only; the calling test is marked as failed but runs
  // on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string ws_fingerprint(const fs::path& root, const std::vector<std::string>& ignore) {
  auto state = workspace_state(root, ignore);
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and an
  // empty string goes back to the caller.
  EXPECT_TRUE(state.ok()) << state.error().to_string();
  return state.ok() ? (*state)["filesystem_fingerprint"].get<std::string>() : std::string();
}

// ---- locks ----------------------------------------------------------------------------------

TEST(WorkspaceOwnerLockTest, AnotherProcessHoldingItRefusesAtOnce) {
  TempDir dir;
  const fs::path root = dir.path() / "project";
  const fs::path lock_path = workspace_owner_lock_path(root);
  ASSERT_EQ(lock_path, root / ".kelvarin/runtime/workspace-owner.lock");
  // Fixes the mask so that the 0700 checked below cannot come from the environment: a folder made
  // with default permissions would be 0755 under 022.
  ScopedUmask umask(022);

  const pid_t child = fork_lock_holder(
      [&] {
        static std::optional<WorkspaceOwnerLock> held;  // the child's, kept until it dies
        auto lock = WorkspaceOwnerLock::acquire(root);
        // The child has its own copy of the test's memory, so an assertion failing there would not
        // be seen here. The setup answers with a bool, and the parent checks the pid instead.
        if (!lock.ok()) return false;
        held.emplace(std::move(lock).value());
        return true;
      },
      -1);
  ASSERT_GT(child, 0);
  EXPECT_EQ(mode_of(root / ".kelvarin/runtime"), 0700u);

  // The child still holds the lock, so this refusal has its own code, kLocked, and names the
  // child's pid.
  auto refused = WorkspaceOwnerLock::acquire(root);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), ErrorCode::kLocked);
  EXPECT_EQ(refused.error().message(),
            "a resident Kelvarin service already owns this workspace (pid " +
                std::to_string(child) + ")");
  EXPECT_FALSE(WorkspaceOwnerLock::owned_by_this_process(lock_path));
  // A lock held elsewhere is not an error for a try: the result is ok and the optional inside it
  // is empty.
  auto tried = try_workspace_owner_lock(lock_path);
  ASSERT_TRUE(tried.ok()) << tried.error().to_string();
  EXPECT_FALSE(tried->has_value());

  // The kernel drops a file lock when its holder dies, however it dies. The lock file stays
  // behind, so the next acquire also has to get past what the child left in it.
  kill_lock_holder(child);

  auto owner = WorkspaceOwnerLock::acquire(root);
  ASSERT_TRUE(owner.ok()) << owner.error().to_string();
  EXPECT_EQ(owner->path(), lock_path);
  EXPECT_TRUE(WorkspaceOwnerLock::owned_by_this_process(lock_path));
  // Another spelling of the same file, relative to the working directory and with "..".
  const fs::path old_cwd = fs::current_path();
  // The working directory belongs to the whole process. Only a non-fatal check stands between this
  // change and the one back, so the old directory is restored even when that check fails.
  fs::current_path(dir.path());
  EXPECT_TRUE(WorkspaceOwnerLock::owned_by_this_process(
      "project/.kelvarin/runtime/../runtime/workspace-owner.lock"));
  fs::current_path(old_cwd);
  // The lock path of another root: owning one workspace must not answer for its parent folder.
  EXPECT_FALSE(WorkspaceOwnerLock::owned_by_this_process(workspace_owner_lock_path(dir.path())));

  // A try by the same process still sees the lock held: callers ask owned_by_this_process first.
  tried = try_workspace_owner_lock(lock_path);
  ASSERT_TRUE(tried.ok());
  EXPECT_FALSE(tried->has_value());

  {
    // The lock is released when this value leaves the block, while owner lives on outside it. The
    // false that follows therefore also shows that a moved-from value keeps no claim.
    WorkspaceOwnerLock moved = std::move(owner).value();
    EXPECT_TRUE(WorkspaceOwnerLock::owned_by_this_process(lock_path));
  }
  EXPECT_FALSE(WorkspaceOwnerLock::owned_by_this_process(lock_path));
  tried = try_workspace_owner_lock(lock_path);
  ASSERT_TRUE(tried.ok());
  EXPECT_TRUE(tried->has_value());
}

TEST(WorkspaceOwnerLockTest, TheOwnerRecordNamesTheHolderAndWhereItListens) {
  TempDir dir;
  const fs::path root = dir.path() / "project";
  const fs::path lock_path = workspace_owner_lock_path(root);
  const std::string socket = (root / ".kelvarin/runtime/kl-0123.sock").string();
  const pid_t child = fork_lock_holder(
      [&] {
        static std::optional<WorkspaceOwnerLock> held;
        auto lock = WorkspaceOwnerLock::acquire(root);
        if (!lock.ok()) return false;
        held.emplace(std::move(lock).value());
        // Called after the lock is taken and in the process that holds it; the same call made by
        // the parent further down changes nothing.
        record_workspace_owner_listeners(root, {socket, "http://127.0.0.1:8465"});
        return true;
      },
      -1);
  ASSERT_GT(child, 0);
  // With exceptions turned off, bad JSON becomes a discarded value, which fails the comparison
  // instead of ending the test with a throw.
  const nlohmann::json record = nlohmann::json::parse(ws_read(lock_path), nullptr, false);
  EXPECT_EQ(record,
            nlohmann::json({{"pid", child}, {"listeners", {socket, "http://127.0.0.1:8465"}}}));

  auto refused = WorkspaceOwnerLock::acquire(root);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), ErrorCode::kLocked);
  EXPECT_EQ(refused.error().message(),
            fmt::format("a resident Kelvarin service already owns this workspace (pid {}, "
                        "listening on {} and http://127.0.0.1:8465)",
                        child, socket));
  // Another process's lock is not this one's to describe.
  record_workspace_owner_listeners(root, {"/elsewhere.sock"});
  EXPECT_EQ(nlohmann::json::parse(ws_read(lock_path), nullptr, false), record);
  kill_lock_holder(child);

  // Held here, the lock's record is this process's, and it goes with the lock.
  {
    auto owner = WorkspaceOwnerLock::acquire(root);
    ASSERT_TRUE(owner.ok()) << owner.error().to_string();
    // The new owner's record replaces the killed child's whole text: its pid is this process's and
    // the listeners are gone until they are recorded again.
    EXPECT_EQ(ws_read(lock_path), fmt::format("{{\"pid\":{}}}\n", ::getpid()));
  }
  EXPECT_EQ(ws_read(lock_path), "");
}

TEST(WorkspaceOwnerLockTest, AHolderWithoutALiveRecordIsACommandLineRun) {
  struct Case {
    const char* name;
    std::string left_behind;  // the lock file's content before the borrower takes it
  };
  // Makes a pid that belongs to no running process: the child ends at once and waitpid reaps it.
  // _exit skips the exit handlers and buffers copied from the test process.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::vector<Case> cases = {
      {"an empty file", ""},
      {"a record of a service that died", fmt::format("{{\"pid\":{}}}\n", dead)},
      // A live process's record is emptied by the borrower: it holds the lock, so that
      // process does not.
      {"a record left behind under a live pid", fmt::format("{{\"pid\":{}}}\n", ::getpid())},
      {"a torn record", "{\"pid\":12"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path root = dir.path() / "project";
    const fs::path lock_path = workspace_owner_lock_path(root);
    // Written before the fork, so the borrower finds the old content in place when it takes the
    // lock. This also makes the runtime folder.
    ws_write(lock_path, c.left_behind);
    const pid_t child = fork_lock_holder(
        [&] {
          static std::optional<common::lock_file::LockFile> held;
          // The borrower takes the lock by a try, which writes no owner record, where
          // WorkspaceOwnerLock::acquire would. The two stars below unwrap the result and then the
          // optional.
          auto lock = try_workspace_owner_lock(lock_path);
          if (!lock.ok() || !lock->has_value()) return false;
          held.emplace(std::move(**lock));
          return true;
        },
        -1);
    ASSERT_GT(child, 0) << c.name;
    auto refused = WorkspaceOwnerLock::acquire(root);
    ASSERT_FALSE(refused.ok()) << c.name;
    // With no record to name a service, the holder is taken for a short run: acquire ends in
    // kTimedOut, where a recorded owner gives kLocked.
    EXPECT_EQ(refused.error().code(), ErrorCode::kTimedOut) << c.name;
    EXPECT_EQ(refused.error().message(),
              "timed out waiting for workspace resident owner at " + lock_path.string())
        << c.name;
    // Read while the child is still alive, so the old record was emptied when the lock was taken
    // and not when it was released.
    EXPECT_EQ(ws_read(lock_path), "") << c.name;
    kill_lock_holder(child);
  }
}

TEST(WorkspaceOwnerLockTest, MoveAssignmentDropsTheLockItHeld) {
  TempDir dir;
  const fs::path first_root = dir.path() / "one";
  const fs::path second_root = dir.path() / "two";
  auto first = WorkspaceOwnerLock::acquire(first_root);
  auto second = WorkspaceOwnerLock::acquire(second_root);
  ASSERT_TRUE(first.ok() && second.ok());

  *first = std::move(second).value();
  // The assignment has to do two things at once: let go of the first root's lock and take over the
  // second's without a gap in its ownership.
  EXPECT_FALSE(WorkspaceOwnerLock::owned_by_this_process(workspace_owner_lock_path(first_root)));
  EXPECT_TRUE(WorkspaceOwnerLock::owned_by_this_process(workspace_owner_lock_path(second_root)));
  EXPECT_EQ(first->path(), workspace_owner_lock_path(second_root));
  // Locks on separately opened files exclude each other even within one process, so this succeeds
  // only if the first descriptor was really closed.
  auto again = WorkspaceOwnerLock::acquire(first_root);
  EXPECT_TRUE(again.ok()) << "the overwritten value's file is closed";
}

TEST(WorkspaceOwnerLockTest, RuntimeFolderMode) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // the runtime folder's mode before, none when missing
    bool through_try;                // try_workspace_owner_lock instead of acquire
    mode_t expected;
  };
  const std::vector<Case> cases = {
      {"made by acquire", std::nullopt, false, 0700},
      {"made by a try", std::nullopt, true, 0700},
      {"an existing folder is left as it is", 0755, false, 0755},
      {"also by a try", 0750, true, 0750},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ScopedUmask umask(022);
    const fs::path runtime = dir.path() / ".kelvarin/runtime";
    // Only .kelvarin is made here. The runtime folder is left to the code under test unless the
    // row gives it a mode.
    fs::create_directories(runtime.parent_path());
    if (c.existing) {
      ASSERT_EQ(::mkdir(runtime.c_str(), *c.existing), 0);
      // mkdir applies the umask to the mode it is given and chmod does not, so the row's mode
      // holds whatever the mask is.
      ASSERT_EQ(::chmod(runtime.c_str(), *c.existing), 0);
    }
    if (c.through_try) {
      auto lock = try_workspace_owner_lock(workspace_owner_lock_path(dir.path()));
      ASSERT_TRUE(lock.ok()) << c.name << ": " << lock.error().to_string();
      // An ok result alone would also cover a lock held by someone else; the value shows that this
      // try got it.
      EXPECT_TRUE(lock->has_value()) << c.name;
    } else {
      auto lock = WorkspaceOwnerLock::acquire(dir.path());
      ASSERT_TRUE(lock.ok()) << c.name << ": " << lock.error().to_string();
    }
    EXPECT_EQ(mode_of(runtime), c.expected) << c.name;
  }
}

TEST(StoreInitLockTest, WaitsForAnotherProcessToRelease) {
  TempDir dir;
  const fs::path store_dir = dir.path() / "a/b/store";
  const fs::path lock_path = store_dir / ".initialization.lock";
  // This child is not killed: the time given as the last argument runs out and it ends by itself,
  // which frees the lock. Its acquire also makes the store folder with its parents.
  const pid_t child = fork_lock_holder(
      [&] {
        static std::optional<StoreInitLock> held;
        auto lock = StoreInitLock::acquire(store_dir);
        if (!lock.ok()) return false;
        held.emplace(std::move(lock).value());
        return true;
      },
      300);
  ASSERT_GT(child, 0);

  // Unlike the owner lock, which refuses at once, this lock is waited for, so the call returns a
  // lock although the child had it first.
  auto lock = StoreInitLock::acquire(store_dir);
  ASSERT_TRUE(lock.ok()) << lock.error().to_string();
  EXPECT_EQ(lock->path(), lock_path.string());
  int status = 0;
  // A clean exit with status 0 shows that the child reached its own end; one killed by a signal
  // would fail WIFEXITED.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child held it to its end";
}

TEST(AcquireFileLockTest, Failures) {
  TempDir dir;
  const fs::path held_path = dir.path() / "held/x.lock";
  // The last argument describes the lock for people and comes back in the time-out message, as
  // "timed out waiting for the thing at ...".
  auto held = acquire_file_lock(held_path, std::chrono::seconds(0), std::chrono::milliseconds(10),
                                "the thing");
  ASSERT_TRUE(held.ok()) << held.error().to_string();
  // A regular file where a parent folder is needed makes the second row fail for a reason that
  // waiting cannot cure.
  ws_write(dir.path() / "file", "not a directory");

  struct Case {
    const char* name;
    fs::path path;
    bool timed_out;
    std::string message;  // the timed-out message
  };
  const std::vector<Case> cases = {
      // Another open file of this process: flock excludes it as it would another process.
      {"held elsewhere", held_path, true,
       "timed out waiting for the thing at " + held_path.string()},
      {"parent is a file", dir.path() / "file/sub/x.lock", false, ""},
  };
  for (const Case& c : cases) {
    auto lock = acquire_file_lock(c.path, std::chrono::seconds(0), std::chrono::milliseconds(10),
                                  "the thing");
    ASSERT_FALSE(lock.ok()) << c.name;
    // Callers tell a busy lock from a broken path by is_timeout; the broken path carries the
    // system's error number instead.
    EXPECT_EQ(common::lock_file::is_timeout(lock.error()), c.timed_out) << c.name;
    if (c.timed_out) {
      EXPECT_EQ(lock.error().message(), c.message) << c.name;
    } else {
      EXPECT_NE(lock.error().os_error(), 0) << c.name << ": the operating system's error";
    }
  }

  // Missing parents are made, and the lock file is made beside them.
  const fs::path deep = dir.path() / "x/y/z/deep.lock";
  auto made = acquire_file_lock(deep, std::chrono::seconds(0), std::chrono::milliseconds(10), "l");
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  EXPECT_TRUE(fs::is_regular_file(deep));
}

// ---- workspace state ------------------------------------------------------------------------

// A small project whose every file has a known modification time.
void ws_make_project(const fs::path& root) {
  // With the ignore list of the next test only README.md, notes/a.md and src/main.md count. Each
  // other file is left out for one reason: its extension, .git, .kelvarin, or an entry of the
  // list.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"README.md", "# readme"}, {"notes/a.md", "alpha"},      {"notes/b.txt", "text"},
      {".git/x.md", "git"},      {".kelvarin/y.md", "state"},  {"src/vendor/x.md", "dep"},
      {"src/main.md", "main"},   {"docs/Build-Out/z.md", "z"},
  };
  for (const auto& [name, text] : files) {
    ws_write(root / name, text);
    // Comes after the write, which would otherwise leave the present time. The 123 nanoseconds
    // leave room for a touch within the same second.
    ws_set_mtime(root / name, 1'700'000'000, 123);
  }
}

TEST(WorkspaceStateTest, WhatChangesTheFingerprint) {
  // The case differs from the tree in both directions, "Vendor" against src/vendor and "build-out"
  // against docs/Build-Out, so both entries match only if entries and paths are lowered.
  const std::vector<std::string> ignore = {"Vendor", "build-out"};
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;
    bool changes;
  };
  const std::vector<Case> cases = {
      // The page's document carries its modification second as its date, not finer.
      {"touching a Markdown file within its second",
       [](const fs::path& r) { ws_set_mtime(r / "README.md", 1'700'000'000, 124); }, false},
      {"touching a Markdown file into another second",
       [](const fs::path& r) { ws_set_mtime(r / "README.md", 1'700'000'001, 123); }, true},
      {"new content of the same size at the same time",
       [](const fs::path& r) {
         // Both texts have five bytes and the old time is put back, so path, size and second are
         // equal and only the content hash can tell them apart.
         ws_write(r / "notes/a.md", "ALPHA");
         ws_set_mtime(r / "notes/a.md", 1'700'000'000, 123);
       },
       true},
      {"a new Markdown file", [](const fs::path& r) { ws_write(r / "notes/c.md", ""); }, true},
      {"a new size at the same time",
       [](const fs::path& r) {
         // Size goes from five bytes to six; with the time restored, the change does not rest on
         // the clock.
         ws_write(r / "notes/a.md", "alpha!");
         ws_set_mtime(r / "notes/a.md", 1'700'000'000, 123);
       },
       true},
      {"a renamed Markdown file",
       [](const fs::path& r) { fs::rename(r / "notes/a.md", r / "notes/A.md"); }, true},
      {"touching a text file", [](const fs::path& r) { ws_set_mtime(r / "notes/b.txt", 5, 0); },
       false},
      {"a file under .git", [](const fs::path& r) { ws_set_mtime(r / ".git/x.md", 5, 0); }, false},
      {"a file under .kelvarin", [](const fs::path& r) { ws_write(r / ".kelvarin/new.md", "n"); },
       false},
      {"a path holding an ignore entry",
       [](const fs::path& r) { ws_set_mtime(r / "src/vendor/x.md", 5, 0); }, false},
      {"an ignore entry inside a folder name",
       [](const fs::path& r) { ws_write(r / "docs/Build-Out/new.md", "n"); }, false},
      {"an upper-case extension", [](const fs::path& r) { ws_write(r / "notes/c.MD", "c"); },
       false},
      {"a link to a Markdown file",
       [](const fs::path& r) { fs::create_symlink(r / "notes/a.md", r / "link.md"); }, false},
      {"a link to a folder of Markdown files",
       [](const fs::path& r) { fs::create_directory_symlink(r / "notes", r / "linked"); }, false},
      {"a file named only .md", [](const fs::path& r) { ws_write(r / "notes/.md", "x"); }, false},
  };
  for (const Case& c : cases) {
    // A new tree for each row, so that one edit cannot hide or cause the change seen by the next.
    TempDir dir;
    ws_make_project(dir.path());
    const std::string before = ws_fingerprint(dir.path(), ignore);
    c.edit(dir.path());
    // Compares "did it change" with the row's expectation, so a fingerprint that changes without
    // need fails as well as one that stays the same.
    EXPECT_EQ(ws_fingerprint(dir.path(), ignore) != before, c.changes) << c.name;
  }
}

// The hashed record of one file: path, a zero byte, size and seconds, a one byte (the file was
// read), the content hash, little-endian.
std::string ws_record(std::string_view path, std::string_view content, uint64_t seconds) {
  std::string out(path);
  // A path cannot contain a zero byte, so this marks its end and the numbers after it cannot be
  // read as part of the name.
  out.push_back('\0');
  // Writes eight bytes, lowest first, whatever the machine's own order: 0x0102030405 becomes 05 04
  // 03 02 01 00 00 00.
  const auto put = [&](uint64_t value) {
    for (int i = 0; i < 8; ++i)
      out.push_back(static_cast<char>(value >> (8 * i)));
  };
  put(content.size());
  put(seconds);
  out.push_back('\1');
  put(recorded_pages::content_hash(content));
  return out;
}

TEST(WorkspaceStateTest, FingerprintBytes) {
  TempDir dir;
  const fs::path root = dir.path();
  // Components compare one by one: "a/b.md" comes before "a-b.md" although '-' < '/'.
  ws_write(root / "a-b.md", "xyz");
  // One nanosecond short of the next second: the expected record holds 1'700'000'000, so the time
  // is cut off and not rounded.
  ws_set_mtime(root / "a-b.md", 1'700'000'000, 999'999'999);
  ws_write(root / "a/b.md", "hi");
  // Five different bytes, more than 32 bits hold, so a swapped byte order or a shortened number
  // would change the hash.
  ws_set_mtime(root / "a/b.md", 0x0102030405, 7);
  ws_write(root / "old.md", "");
  ws_set_mtime(root / "old.md", -5, 500);  // before the epoch: hashed as zero

  // The records are joined with nothing between them and hashed once, so their order counts.
  // Component by component, "a" sorts before "a-b.md" because it is a prefix of it.
  const std::string expected = common::hash::sha256_hex(ws_record("a/b.md", "hi", 0x0102030405) +
                                                        ws_record("a-b.md", "xyz", 1'700'000'000) +
                                                        ws_record("old.md", "", 0));
  auto state = workspace_state(root, {"B", "", "a"});
  ASSERT_TRUE(state.ok());
  // An empty entry occurs in every path: nothing is hashed.
  EXPECT_EQ((*state)["filesystem_fingerprint"], common::hash::sha256_hex(""));
  // The entries come back lowered and sorted, so {"B", "", "a"} is stored as "", "a", "b"; the
  // empty one is kept.
  EXPECT_EQ((*state)["ignore_paths"], nlohmann::json::array({"", "a", "b"}));

  state = workspace_state(root, {});
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, nlohmann::json({{"filesystem_fingerprint", expected},
                                    {"ignore_paths", nlohmann::json::array()},
                                    {"version", 4}}));
}

TEST(WorkspaceStateTest, IgnoreList) {
  TempDir dir;
  const fs::path root = dir.path();
  ws_write(root / "src/vendor/x.md", "dep");
  ws_write(root / "src/main.md", "main");
  ws_write(root / "Ärger/n.md", "n");

  auto vendored = workspace_state(root, {"Vendor", "ÄRGER"});
  ASSERT_TRUE(vendored.ok());
  // Lowering reaches beyond ASCII, so "ÄRGER" becomes "ärger". It sorts after "vendor" because the
  // first byte of ä in UTF-8 is above that of any ASCII letter.
  EXPECT_EQ((*vendored)["ignore_paths"], nlohmann::json::array({"vendor", "ärger"}));
  // The same as a tree that never had the ignored files.
  TempDir bare;
  fs::create_directories(bare.path() / "src");
  fs::copy_file(root / "src/main.md", bare.path() / "src/main.md");
  // The modification second is part of the hashed record and copy_file gives the copy a new one,
  // so the time has to be carried over for the two trees to match.
  fs::last_write_time(bare.path() / "src/main.md", fs::last_write_time(root / "src/main.md"));
  EXPECT_EQ((*vendored)["filesystem_fingerprint"], ws_fingerprint(bare.path(), {}));

  // The list's order and case do not matter.
  auto reordered = workspace_state(root, {"ärger", "VENDOR"});
  ASSERT_TRUE(reordered.ok());
  EXPECT_EQ(*reordered, *vendored);

  // A missing root has no files.
  EXPECT_EQ(ws_fingerprint(root / "missing", {}), common::hash::sha256_hex(""));
}

TEST(WorkspaceStateTest, PathIsIgnored) {
  struct Case {
    const char* path;
    std::vector<std::string> patterns;
    bool ignored;
  };
  // The path is lowered and its backslashes become slashes before matching, but the patterns are
  // not touched, so "Vendor" misses src/vendor. A caller has to lower its entries first, as
  // workspace_state does. The rule for .git and .kelvarin needs no pattern and looks at whole
  // components, while patterns match any part of the path.
  const std::vector<Case> cases = {
      {"notes/a.md", {}, false},
      {".git", {}, true},
      {"src/.git/config", {}, true},
      {".kelvarin/memory/x.md", {}, true},
      {"docs\\.KELVARIN\\x.md", {}, true},  // backslashes and case
      {"src/.github/x.md", {}, false},      // a whole component, not a part of one
      {"my.git/x.md", {}, false},
      {"src/Vendor/x.md", {"vendor"}, true},
      {"src/vendor/x.md", {"Vendor"}, false},  // patterns are used as given
      {"src/vendorish.md", {"vendor"}, true},  // a substring anywhere
      {"notes/a.md", {"vendor", "tmp"}, false},
      {"notes/a.md", {""}, true},
      {"Ärger/x.md", {"ärger"}, true},
      {"a\\b/c.md", {"a/b"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workspace_path_is_ignored(c.path, c.patterns), c.ignored) << c.path;
  }
}

TEST(WorkspaceStateTest, StateFileBytesAndCurrency) {
  TempDir dir;
  const fs::path store_dir = dir.path() / "store/nested";
  // The two strings under ignore_paths stay an array: nlohmann::json makes an object of a braced
  // list only when each element is itself a pair that starts with a string.
  const nlohmann::json state = {
      {"filesystem_fingerprint", "ab12"}, {"ignore_paths", {"build", "vendor"}}, {"version", 3}};
  EXPECT_FALSE(index_is_current(store_dir, state)) << "no file yet";
  // Neither store nor nested exists yet, so the write has to make the folders too.
  ASSERT_TRUE(write_index_state(store_dir, state).ok());
  const fs::path file = store_dir / "workspace-state.json";
  // Pins the exact bytes: two spaces of indentation, sorted keys and no line break at the end.
  EXPECT_EQ(ws_read(file),
            "{\n"
            "  \"filesystem_fingerprint\": \"ab12\",\n"
            "  \"ignore_paths\": [\n"
            "    \"build\",\n"
            "    \"vendor\"\n"
            "  ],\n"
            "  \"version\": 3\n"
            "}");
  EXPECT_TRUE(index_is_current(store_dir, state));

  struct Case {
    const char* name;
    std::function<void()> edit;
    bool current;
  };
  // The stored state is compared as a JSON value, so layout does not matter, but one more key or
  // another value does. Text that does not parse, or no file at all, answers false and is not an
  // error.
  const std::vector<Case> cases = {
      {"compact, same values", [&] { ws_write(file, state.dump()); }, true},
      {"another version",
       [&] {
         nlohmann::json other = state;
         other["version"] = 2;
         ws_write(file, other.dump());
       },
       false},
      {"another fingerprint",
       [&] {
         nlohmann::json other = state;
         other["filesystem_fingerprint"] = "ab13";
         ws_write(file, other.dump());
       },
       false},
      {"an extra key",
       [&] {
         nlohmann::json other = state;
         other["extra"] = true;
         ws_write(file, other.dump());
       },
       false},
      {"garbage", [&] { ws_write(file, "{\"version\": 3"); }, false},
      {"empty", [&] { ws_write(file, ""); }, false},
      {"missing", [&] { fs::remove(file); }, false},
      {"a link to a current file",
       [&] {
         // The target holds exactly the current state, so the false answer comes from the link
         // alone: the state file must be a regular file.
         ws_write(dir.path() / "elsewhere.json", state.dump(2));
         fs::remove(file);
         fs::create_symlink(dir.path() / "elsewhere.json", file);
       },
       false},
      {"a folder",
       [&] {
         fs::remove(file);
         fs::create_directory(file);
       },
       false},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove(file, ec);
    // Each row starts from a current state file, so a false answer comes from that row's edit.
    ASSERT_TRUE(write_index_state(store_dir, state).ok()) << c.name;
    c.edit();
    EXPECT_EQ(index_is_current(store_dir, state), c.current) << c.name;
    // The rows leave a file, a link, a folder or nothing. remove_all clears each of them and
    // deletes a link without its target, which frees the name for the next write.
    fs::remove_all(file, ec);
  }
}

TEST(WorkspaceStateTest, PersistWritesTheCurrentState) {
  TempDir dir;
  const fs::path root = dir.path() / "project";
  ws_write(root / "notes/a.md", "alpha");
  ws_write(root / "vendor/b.md", "beta");
  // The store lies under .kelvarin, which the fingerprint leaves out, so writing the state cannot
  // make that same state out of date.
  const fs::path store_dir = shared_memory_root(root);
  EXPECT_EQ(store_dir, root / ".kelvarin/memory");

  // Stored with "VENDOR" and compared with a state built from "vendor": the two agree because the
  // list is lowered before it is saved.
  ASSERT_TRUE(persist_workspace_index_state(root, store_dir, {"VENDOR"}).ok());
  auto state = workspace_state(root, {"vendor"});
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(index_is_current(store_dir, *state));
  // The same file that StoreInitLock uses. It remains after the call, so its presence does not
  // mean that someone holds the lock.
  EXPECT_TRUE(fs::exists(store_dir / ".initialization.lock"));

  // Once a Markdown file changes, the stored state is no longer current.
  ws_write(root / "notes/c.md", "new");
  state = workspace_state(root, {"vendor"});
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(index_is_current(store_dir, *state));

  // The store's parent is a regular file, so its folder cannot be made and the call has to return
  // an error.
  ws_write(dir.path() / "file", "x");
  EXPECT_FALSE(persist_workspace_index_state(root, dir.path() / "file/store", {}).ok());
}

// ---- reading only the pages that changed ------------------------------------------------------

recorded_pages::FileStamp ws_stamp(const fs::path& path) {
  struct stat st {};
  // lstat describes a link itself and not its target.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return recorded_pages::stamp_of(st);
}

// Waits until the clock that file times come from has left the second of `stamp`'s change time,
// so that a recording made next vouches for the file.
void ws_leave_second_of(const recorded_pages::FileStamp& stamp) {
  // The change time is set by the system and utimensat cannot turn it back, so it shows the real
  // moment of the last edit even when the modification time is an old one. Equal seconds still
  // wait: with a change in second 100 the loop ends when the clock reads 101.
  while (recorded_pages::file_clock_seconds() <= stamp.ctime_seconds)
    ::usleep(5000);
}

WorkspaceWalk ws_walk(const fs::path& root, const fs::path& store_dir) {
  auto walked = walk_workspace(root, {}, store_dir);
  EXPECT_TRUE(walked.ok()) << walked.error().to_string();
  // After a failure the caller gets an empty walk and goes on; the expectation above has already
  // marked the test as failed.
  return walked.ok() ? std::move(walked).value() : WorkspaceWalk{};
}

// Three pages, each last modified at 1'700'000'000.25 s.
void ws_make_pages(const fs::path& root) {
  ws_write(root / "a.md", "# A\nalpha\n");
  ws_write(root / "b.md", "# B\nbeta\n");
  ws_write(root / "sub/c.md", "# C\ngamma\n");
  // A quarter into the second, so that a test can move the time to 0.9 without leaving the second
  // that the fingerprint holds.
  for (const char* name : {"a.md", "b.md", "sub/c.md"})
    ws_set_mtime(root / name, 1'700'000'000, 250'000'000);
}

TEST(WorkspaceStateTest, AWalkReadsOnlyThePagesItsRecordDoesNotVouchFor) {
  TempDir dir;
  const fs::path root = dir.path() / "project";
  const fs::path store_dir = root / ".kelvarin/workspace-memory";
  ws_make_pages(root);

  // Without a record every page is read; the walk writes nothing.
  const WorkspaceWalk first = ws_walk(root, store_dir);
  EXPECT_EQ(first.pages_read, 3u);
  EXPECT_TRUE(first.pages_changed);
  // The walk and workspace_state have to agree, because a state persisted by one way is compared
  // with the other.
  EXPECT_EQ(first.state(), *workspace_state(root, {}));
  EXPECT_FALSE(fs::exists(root / ".kelvarin"));

  // Recorded once the second the pages were changed in is over: nothing is read.
  ws_leave_second_of(ws_stamp(root / "sub/c.md"));
  ASSERT_TRUE(persist_workspace_index_state(root, store_dir, {}).ok());
  EXPECT_EQ(mode_of(store_dir / "workspace-pages.bin"), 0600u);
  const WorkspaceWalk unchanged = ws_walk(root, store_dir);
  EXPECT_EQ(unchanged.pages_read, 0u);
  EXPECT_FALSE(unchanged.pages_changed);
  EXPECT_EQ(unchanged.state(), first.state());
  EXPECT_TRUE(index_is_current(store_dir, unchanged));

  // Touched within its second: read again, and still current.
  ws_set_mtime(root / "b.md", 1'700'000'000, 900'000'000);
  const WorkspaceWalk touched = ws_walk(root, store_dir);
  EXPECT_EQ(touched.pages_read, 1u);
  EXPECT_TRUE(index_is_current(store_dir, touched));

  // Rewritten with the same size and given its modification time back: read, and not current.
  ws_write(root / "sub/c.md", "# C\nGAMMA\n");
  ws_set_mtime(root / "sub/c.md", 1'700'000'000, 250'000'000);
  const WorkspaceWalk rewritten = ws_walk(root, store_dir);
  // Two, not one: a walk writes no record, so b.md still differs from the recorded stamp after its
  // touch and is read along with sub/c.md.
  EXPECT_EQ(rewritten.pages_read, 2u);
  EXPECT_FALSE(index_is_current(store_dir, rewritten));
  EXPECT_EQ(rewritten.state(), *workspace_state(root, {}));

  // Persisted again (the record follows), then a page removed and one added: only that one read.
  ws_leave_second_of(ws_stamp(root / "sub/c.md"));
  ASSERT_TRUE(persist_workspace_index_state(root, store_dir, {}).ok());
  EXPECT_EQ(ws_walk(root, store_dir).pages_read, 0u);
  // A removed page needs no reading but still changes the set of pages, so pages_changed is true
  // on two counts here while pages_read counts d.md alone.
  fs::remove(root / "a.md");
  ws_write(root / "d.md", "# D\n");
  const WorkspaceWalk moved = ws_walk(root, store_dir);
  EXPECT_EQ(moved.pages_read, 1u);
  EXPECT_TRUE(moved.pages_changed);
  EXPECT_EQ(moved.state(), *workspace_state(root, {}));
  EXPECT_FALSE(index_is_current(store_dir, moved));
}

TEST(WorkspaceStateTest, APageChangedInTheSecondItWasRecordedInIsReadAgain) {
  TempDir dir;
  const fs::path root = dir.path() / "project";
  const fs::path store_dir = root / ".kelvarin/workspace-memory";
  ws_make_pages(root);
  // No wait for the next second is needed here, because the recorded time is overwritten by hand
  // below.
  ASSERT_TRUE(persist_workspace_index_state(root, store_dir, {}).ok());
  const fs::path record_file = store_dir / "workspace-pages.bin";
  std::optional<recorded_pages::CorpusPages> recorded =
      recorded_pages::CorpusPages::decode(ws_read(record_file));
  ASSERT_TRUE(recorded.has_value());
  ASSERT_EQ(recorded->pages.size(), 3u);
  // The steps below edit the record at index 2, so the page order, a.md, b.md, sub/c.md, is made
  // certain first.
  ASSERT_EQ(recorded->pages[2].rel_path, "sub/c.md");

  // A rewrite of the same size with the old modification time, made within one tick of the file
  // system's clock, can keep even the change time: the record then holds the page's stamp with
  // its old bytes' hash. Recorded in that second, the page is read again all the same.
  ws_write(root / "sub/c.md", "# C\ndelta\n");
  ws_set_mtime(root / "sub/c.md", 1'700'000'000, 250'000'000);
  // Only the stamp is replaced. The content hash kept in the record is still the one of "gamma",
  // so trusting this entry would give the old fingerprint.
  recorded->pages[2].stamp = ws_stamp(root / "sub/c.md");
  recorded->recorded_at_seconds = recorded->pages[2].stamp.ctime_seconds;
  ws_write(record_file, recorded->encode());
  const WorkspaceWalk racy = ws_walk(root, store_dir);
  // At least one and not exactly one: a.md and b.md may have been changed in the same second as
  // sub/c.md, and then they are read again too.
  EXPECT_GE(racy.pages_read, 1u);
  EXPECT_FALSE(index_is_current(store_dir, racy));
  EXPECT_EQ(racy.state(), *workspace_state(root, {}));

  // Recorded after that second, the same stamp is trusted: why the rule is needed.
  recorded->recorded_at_seconds = recorded->pages[2].stamp.ctime_seconds + 1;
  ws_write(record_file, recorded->encode());
  // Each page's change second is now below the recorded one, so none is read. The walk takes the
  // hash of "gamma" from the record, which matches the persisted state although the file says
  // "delta".
  const WorkspaceWalk trusted = ws_walk(root, store_dir);
  EXPECT_EQ(trusted.pages_read, 0u);
  EXPECT_TRUE(index_is_current(store_dir, trusted));
}

TEST(WorkspaceStateTest, AnOlderStateOrAnUnusableRecordIsNeverAFailure) {
  TempDir dir;
  const fs::path root = dir.path() / "project";
  const fs::path store_dir = root / ".kelvarin/workspace-memory";
  ws_make_pages(root);
  const fs::path state_file = store_dir / "workspace-state.json";
  const fs::path record_file = store_dir / "workspace-pages.bin";

  // What a store written before held: the state of version 3 (size and time), no record.
  ws_write(state_file, nlohmann::json({{"filesystem_fingerprint", ws_fingerprint(root, {})},
                                       {"ignore_paths", nlohmann::json::array()},
                                       {"version", 3}})
                           .dump(2));
  const WorkspaceWalk old = ws_walk(root, store_dir);
  EXPECT_EQ(old.pages_read, 3u);
  EXPECT_FALSE(index_is_current(store_dir, old)) << "indexed again, once";
  // One persist replaces the old state and adds the page record, after which the same tree counts
  // as current.
  ASSERT_TRUE(persist_workspace_index_state(root, store_dir, {}).ok());
  EXPECT_TRUE(index_is_current(store_dir, ws_walk(root, store_dir)));

  // A record that is damaged, of another root or not a file: every page read, the same state.
  const std::string good = ws_read(record_file);
  std::optional<recorded_pages::CorpusPages> other_root = recorded_pages::CorpusPages::decode(good);
  ASSERT_TRUE(other_root.has_value());
  other_root->root += "/elsewhere";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"a flipped byte",
       [&] {
         // The length stays the same and one bit differs, so the damage shows only by checking the
         // content. The row after it loses the last three bytes instead.
         std::string bytes = good;
         bytes[bytes.size() / 2] ^= 0x20;
         ws_write(record_file, bytes);
       }},
      {"cut short", [&] { ws_write(record_file, good.substr(0, good.size() - 3)); }},
      {"another root", [&] { ws_write(record_file, other_root->encode()); }},
      {"a folder", [&] { fs::create_directory(record_file); }},
  };
  for (const Case& c : cases) {
    // An earlier row may have left a file or a folder here, and both must go before the next is
    // made.
    fs::remove_all(record_file);
    c.make();
    const WorkspaceWalk walked = ws_walk(root, store_dir);
    EXPECT_EQ(walked.pages_read, 3u) << c.name;
    // The state file is untouched by these rows. Losing the record costs three reads but does not
    // change the answer.
    EXPECT_TRUE(index_is_current(store_dir, walked)) << c.name;
  }
}

TEST(WorkspaceStateTest, AFreshWorkspacesStateIsTheOwnersOnly) {
  TempDir dir;
  // Under this mask default modes would give 0755 for folders and 0644 for files, so the checks
  // below hold only if the narrower modes are asked for.
  ScopedUmask umask(022);
  const fs::path root = dir.path() / "project";
  ws_write(root / "notes/a.md", "alpha");
  // Taken before the state is persisted, so .kelvarin is first made on the way to the runtime
  // folder, and the store is added to it afterwards.
  auto owner = WorkspaceOwnerLock::acquire(root);
  ASSERT_TRUE(owner.ok()) << owner.error().to_string();
  const fs::path store_dir = shared_memory_root(root);
  ASSERT_TRUE(persist_workspace_index_state(root, store_dir, {}).ok());

  EXPECT_EQ(mode_of(root / ".kelvarin"), 0700u);
  EXPECT_EQ(mode_of(root / ".kelvarin/runtime"), 0700u);
  EXPECT_EQ(mode_of(store_dir), 0700u);
  EXPECT_EQ(mode_of(store_dir / "workspace-state.json"), 0600u);
  EXPECT_EQ(mode_of(store_dir / ".initialization.lock"), 0600u);
}

// ---- small helpers ----------------------------------------------------------------------------

TEST(TraceEventTest, AppendsLinesOnlyWhenAsked) {
  TempDir dir;
  const fs::path trace = dir.path() / "trace.log";
  {
    ScopedEnv unset("KELVARIN_MCP_TRACE_PATH", nullptr);
    trace_event("nothing");
    // The folder is still empty, so an unset variable means that no file is made at all.
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  {
    ScopedEnv set("KELVARIN_MCP_TRACE_PATH", trace.c_str());
    trace_event("first event");
    // An empty event still gives its line break, seen as the blank line in the expected text.
    trace_event("");
    // The braces arrive unchanged, so the event is written as plain text and not used as a format
    // string.
    trace_event("second {event}");
  }
  EXPECT_EQ(ws_read(trace), "first event\n\nsecond {event}\n");
  {
    // The path is the user's: a link to the trace (as /dev/stderr is one) is followed.
    fs::create_symlink(trace, dir.path() / "linked.log");
    ScopedEnv linked("KELVARIN_MCP_TRACE_PATH", (dir.path() / "linked.log").c_str());
    trace_event("via link");
  }
  EXPECT_EQ(ws_read(trace), "first event\n\nsecond {event}\nvia link\n");
  {
    // Failures are ignored.
    ScopedEnv missing_dir("KELVARIN_MCP_TRACE_PATH", (dir.path() / "no/such/trace").c_str());
    // Nothing can be opened below a folder that does not exist. The call returns as usual, and the
    // check at the end shows that the folder was not made for it.
    trace_event("lost");
    // An empty value behaves like an unset one: no trace and no error.
    ScopedEnv empty("KELVARIN_MCP_TRACE_PATH", "");
    trace_event("lost");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

TEST(IsNotFoundTest, Codes) {
  TempDir dir;
  // Takes an error from a real open, so that one row does not rest on an Error built by hand.
  auto missing = common::files::open_regular_file(dir / "missing");
  ASSERT_FALSE(missing.ok());
  struct Case {
    const char* name;
    Error error;
    bool not_found;
  };
  // The answer comes from the error's code, which also survives added context. The wording does
  // not count: an error that only says "No such file or directory" is not a not-found error.
  const std::vector<Case> cases = {
      {"ENOENT", Error::from_errno(ENOENT), true},
      {"ENOENT under context", Error::from_errno(ENOENT, "opening x").context("reading y"), true},
      {"the code alone", Error(ErrorCode::kNotFound, "no such entry"), true},
      {"a real open", missing.error(), true},
      {"EACCES", Error::from_errno(EACCES), false},
      {"a message that says so", Error("No such file or directory"), false},
      {"a lock time-out", Error(ErrorCode::kTimedOut, "timed out"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_not_found(c.error), c.not_found) << c.name;
  }
}

}  // namespace
}  // namespace kelvarin::memory_api::workspace
