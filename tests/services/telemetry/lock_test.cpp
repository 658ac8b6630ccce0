#include "services/telemetry/lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "services/telemetry/files.hpp"
#include "services/telemetry/lifecycle.hpp"
#include "services/telemetry/mcp.hpp"
#include "services/telemetry/project.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::services::telemetry {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::TempDir;
using test::read_file;
using test::write_file;

// Sets the modification time of `path` to `seconds_ago` before now.
void age(const fs::path& path, int seconds_ago) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {now, now};
  times[0].tv_sec -= seconds_ago;
  times[1].tv_sec -= seconds_ago;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

struct Writer {
  std::string name;
  std::string data_file;  // relative to .kelvarin
  std::string lock_file;  // relative to .kelvarin
  std::function<Status(const fs::path& root)> write;
};

// The writers of files that are rewritten whole, under their lock.
std::vector<Writer> writers() {
  return {
      {"project query telemetry", "query-telemetry.json", "query-telemetry.lock",
       [](const fs::path& root) { return record_project_query(root, 1, false, false); }},
      {"provider lifecycle", "provider-telemetry/codex.json", "provider-telemetry/codex.lock",
       [](const fs::path& root) {
         return record_provider_lifecycle_event(root, "codex", "s", "Stop", nlohmann::json());
       }},
  };
}

// How many events the data file of `writer` holds (0 when it does not parse).
std::uint64_t events_in(const Writer& writer, const fs::path& root) {
  if (writer.data_file == "query-telemetry.json") {
    auto snapshot = project_query_snapshot(root);
    return snapshot.ok() && snapshot->has_value() ? (*snapshot)->query_summary.requests : 0;
  }
  auto status = provider_lifecycle_status(root, "codex");
  return status.ok() && status->has_value() ? (*status)->events_total : 0;
}

// `names` and, for the state folder itself, the ignore file made with it.
std::set<std::string> lock_test_with_ignore_file(const fs::path& dir, std::set<std::string> names) {
  if (dir.filename() == ".kelvarin") names.insert(".gitignore");
  return names;
}

// The queue files beside a data file "<stem>.json".
fs::path queue_of(const fs::path& data_file) {
  return fs::path(data_file).replace_extension("pending");
}
fs::path taken_queue_of(const fs::path& data_file) {
  return fs::path(data_file).replace_extension("folding");
}

TEST(TelemetryLockTest, AHeldLockTimesOutAndLeavesTheFilesAlone) {
  const test::FoldEveryEvent every;
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.name);
    TempDir dir;
    const fs::path state = dir.path() / ".kelvarin";
    write_file(state / writer.data_file, "before");
    write_file(state / writer.lock_file, "");

    Status written = writer.write(dir.path());
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message(), "timed out waiting for provider telemetry lock");
    EXPECT_EQ(written.error().code(), ErrorCode::kTimedOut);
    EXPECT_EQ(read_file(state / writer.data_file), "before");
    EXPECT_TRUE(fs::exists(state / writer.lock_file));
  }
}

TEST(TelemetryLockTest, AnEventThatTimedOutWaitsForTheNextWriter) {
  const test::FoldEveryEvent every;
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.name);
    TempDir dir;
    const fs::path state = dir.path() / ".kelvarin";
    const fs::path lock = state / writer.lock_file;
    ASSERT_TRUE(writer.write(dir.path()).ok());
    write_file(lock, "");

    Status written = writer.write(dir.path());
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().code(), ErrorCode::kTimedOut);
    EXPECT_EQ(events_in(writer, dir.path()), 1u);
    EXPECT_TRUE(fs::exists(queue_of(state / writer.data_file)));

    // Once the lock is free, the next writer folds the waiting event with its own.
    fs::remove(lock);
    ASSERT_TRUE(writer.write(dir.path()).ok());
    EXPECT_EQ(events_in(writer, dir.path()), 3u);
    EXPECT_EQ(test::names_in(lock.parent_path()),
              lock_test_with_ignore_file(
                  lock.parent_path(),
                  std::set<std::string>{fs::path(writer.data_file).filename().string()}));
  }
}

TEST(TelemetryLockTest, AQueueTakenByAWriterThatDiedIsFoldedFirst) {
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.name);
    TempDir dir;
    const fs::path state = dir.path() / ".kelvarin";
    const fs::path data = state / writer.data_file;
    const fs::path lock = state / writer.lock_file;
    // Two events queued while the lock was held; a holder took the queue and died before folding.
    write_file(lock, "");
    set_telemetry_lock_attempts(3);
    EXPECT_FALSE(writer.write(dir.path()).ok());
    EXPECT_FALSE(writer.write(dir.path()).ok());
    set_telemetry_lock_attempts(kTelemetryLockAttempts);
    fs::rename(queue_of(data), taken_queue_of(data));
    fs::remove(lock);

    ASSERT_TRUE(writer.write(dir.path()).ok());
    EXPECT_EQ(events_in(writer, dir.path()), 3u);
    EXPECT_EQ(test::names_in(lock.parent_path()),
              lock_test_with_ignore_file(lock.parent_path(),
                                         std::set<std::string>{data.filename().string()}));
  }
}

// A holder marks the taken queue with the data file it read before it replaces that file. Dying
// after the mark, it leaves a queue whose fold landed when the data file is another one now, and
// one to fold again when it is still the one marked.
TEST(TelemetryLockTest, AQueueLeftAfterItsMarkIsFoldedOnlyWhenItsFoldDidNotLand) {
  const test::FoldEveryEvent every;
  for (const Writer& writer : writers()) {
    for (const bool landed : {true, false}) {
      SCOPED_TRACE(writer.name + (landed ? ", fold landed" : ", fold not landed"));
      TempDir dir;
      const fs::path state = dir.path() / ".kelvarin";
      const fs::path data = state / writer.data_file;
      const fs::path lock = state / writer.lock_file;
      ASSERT_TRUE(writer.write(dir.path()).ok());
      write_file(lock, "");
      set_telemetry_lock_attempts(3);
      EXPECT_FALSE(writer.write(dir.path()).ok());
      EXPECT_FALSE(writer.write(dir.path()).ok());
      set_telemetry_lock_attempts(kTelemetryLockAttempts);
      fs::rename(queue_of(data), taken_queue_of(data));
      struct stat st {};
      ASSERT_EQ(::stat(data.c_str(), &st), 0);
      const std::string mark =
          landed ? "#data none"
                 : "#data " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
      write_file(taken_queue_of(data), read_file(taken_queue_of(data)) + "\n" + mark + "\n");
      fs::remove(lock);

      ASSERT_TRUE(writer.write(dir.path()).ok());
      EXPECT_EQ(events_in(writer, dir.path()), landed ? 2u : 4u);
      EXPECT_EQ(test::names_in(lock.parent_path()),
                lock_test_with_ignore_file(lock.parent_path(),
                                           std::set<std::string>{data.filename().string()}));
    }
  }
}

// A fold that cannot replace the data file fails the writer that tried it, and keeps every taken
// event, its own and those of writers that already returned, for the next holder.
TEST(TelemetryLockTest, AFailedFoldKeepsTheTakenEvents) {
  const test::FoldEveryEvent every;
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.name);
    TempDir dir;
    const fs::path state = dir.path() / ".kelvarin";
    const fs::path data = state / writer.data_file;
    const fs::path lock = state / writer.lock_file;
    write_file(lock, "");
    set_telemetry_lock_attempts(3);
    EXPECT_FALSE(writer.write(dir.path()).ok());
    set_telemetry_lock_attempts(kTelemetryLockAttempts);
    fs::remove(lock);
    // A directory in the data file's place: the rewrite cannot rename over it.
    fs::create_directories(data / "blocked");

    EXPECT_FALSE(writer.write(dir.path()).ok());
    EXPECT_TRUE(fs::exists(taken_queue_of(data)));

    fs::remove_all(data);
    ASSERT_TRUE(writer.write(dir.path()).ok());
    EXPECT_EQ(events_in(writer, dir.path()), 3u);
    EXPECT_EQ(test::names_in(lock.parent_path()),
              lock_test_with_ignore_file(lock.parent_path(),
                                         std::set<std::string>{data.filename().string()}));
  }
}

TEST(TelemetryLockTest, UnreadableQueuedLinesAreSkipped) {
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.name);
    TempDir dir;
    const fs::path data = dir.path() / ".kelvarin" / writer.data_file;
    // Not an event, a record of another kind, and a last line cut short by a writer that died.
    write_file(queue_of(data), "not json\n{\"timestamp_ms\":1}\n{\"timestamp_ms\":");
    ASSERT_TRUE(writer.write(dir.path()).ok());
    EXPECT_EQ(events_in(writer, dir.path()), 1u);
    EXPECT_EQ(test::names_in(data.parent_path()),
              lock_test_with_ignore_file(data.parent_path(),
                                         std::set<std::string>{data.filename().string()}));
  }
}

// The call history is only appended to: each call is one write of one line, and no lock file
// holds it up or is touched.
TEST(TelemetryLockTest, CallHistoryAppendsWithoutTheLock) {
  TempDir dir;
  const fs::path state = dir.path() / ".kelvarin";
  write_file(state / "mcp-call-history.jsonl", "before\n");
  write_file(state / "mcp-call-history.lock", "");
  Status written =
      record_mcp_call(dir.path(), {.provider = "claude", .tool = "search", .duration_ms = 1},
                      nlohmann::json(1), nlohmann::json::object(), nlohmann::json());
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  const std::string history = read_file(state / "mcp-call-history.jsonl");
  EXPECT_EQ(history.substr(0, 7), "before\n");
  EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 2);
  EXPECT_TRUE(fs::exists(state / "mcp-call-history.lock"));
}

TEST(TelemetryLockTest, ALockLeftBehindIsBrokenAfter30Seconds) {
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.name);
    TempDir dir;
    const fs::path lock = dir.path() / ".kelvarin" / writer.lock_file;
    write_file(lock, "");
    age(lock, 60);

    Status written = writer.write(dir.path());
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    EXPECT_TRUE(fs::exists(dir.path() / ".kelvarin" / writer.data_file));
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
    // Only the data file remains: no lock, no file moved aside.
    EXPECT_EQ(test::names_in(lock.parent_path()),
              lock_test_with_ignore_file(
                  lock.parent_path(),
                  std::set<std::string>{fs::path(writer.data_file).filename().string()}));
  }
}

TEST(TelemetryLockTest, AcquireAndRelease) {
  TempDir dir;
  const fs::path path = dir.path() / "x.lock";
  Result<TelemetryLock> lock = acquire_telemetry_lock(path);
  ASSERT_TRUE(lock.ok()) << lock.error().to_string();
  EXPECT_TRUE(lock->held());
  EXPECT_EQ(lock->path(), path);
  EXPECT_TRUE(fs::exists(path));

  set_telemetry_lock_attempts(3);
  Result<TelemetryLock> second = acquire_telemetry_lock(path);
  set_telemetry_lock_attempts(kTelemetryLockAttempts);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), kTelemetryLockTimeoutMessage);

  // A lock file 29 seconds old is not broken.
  age(path, 29);
  set_telemetry_lock_attempts(3);
  second = acquire_telemetry_lock(path);
  set_telemetry_lock_attempts(kTelemetryLockAttempts);
  EXPECT_FALSE(second.ok());

  lock->release();
  EXPECT_FALSE(lock->held());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(acquire_telemetry_lock(path).ok());
  EXPECT_FALSE(fs::exists(path));  // the temporary lock above was released at once
}

TEST(TelemetryLockTest, ReleaseLeavesAnotherHoldersLockInPlace) {
  TempDir dir;
  const fs::path path = dir.path() / "x.lock";
  Result<TelemetryLock> lock = acquire_telemetry_lock(path);
  ASSERT_TRUE(lock.ok());
  // Someone took this lock for stale and another writer holds a new one under the name.
  fs::rename(path, dir.path() / "moved");
  write_file(path, "");
  lock->release();
  EXPECT_TRUE(fs::exists(path));
}

TEST(TelemetryLockTest, FailuresOtherThanABusyLockAreReturnedAtOnce) {
  TempDir dir;
  Result<TelemetryLock> missing = acquire_telemetry_lock(dir.path() / "absent" / "x.lock");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);

  // The directory is reached without following links.
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  EXPECT_FALSE(acquire_telemetry_lock(dir.path() / "link" / "x.lock").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "real" / "x.lock"));
}

}  // namespace
}  // namespace kelvarin::services::telemetry
