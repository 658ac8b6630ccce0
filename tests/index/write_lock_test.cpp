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
#include "fulltext/error.hpp"
#include "fulltext/schema.hpp"
#include "fulltext/searcher.hpp"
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

// ---- the guarded write -------------------------------------------------------------------------

// A directory index whose commit carries `kComplete` holds every document: the open step keeps
// it, as the lexical build keeps an index of the same documents.
constexpr const char* kComplete = "complete";

fulltext::Schema id_schema() {
  fulltext::SchemaBuilder b;
  b.add_text_field(
      "id", fulltext::TextOptions{true, "raw", fulltext::IndexRecordOption::kBasic, true, true});
  return *b.build();
}

Status add_all(fulltext::IndexWriter& writer, const fulltext::Schema& schema, int count) {
  for (int i = 0; i < count; ++i) {
    fulltext::Document d;
    d.add_text(*schema.get_field("id"), "doc-" + std::to_string(i));
    KELVARIN_TRY_STATUS(writer.add_document(d));
  }
  auto committed = writer.commit(kComplete);
  if (!committed.ok()) return std::move(committed).error();
  return ok_status();
}

// The open step of a build over `count` documents: keeps a complete index, else starts anew.
Result<OpenedIndex> open_or_start_over(const std::string& dir, const fulltext::Schema& schema) {
  if (auto opened = fulltext::Index::open_in_dir(dir);
      opened.ok() && opened->commit_metadata() == kComplete) {
    return OpenedIndex{std::move(*opened), true};
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  KELVARIN_ASSIGN_OR_RETURN(fulltext::Index created, fulltext::Index::create_in_dir(dir, schema));
  return OpenedIndex{std::move(created), false};
}

Status collision() {
  return fulltext::make_error(fulltext::ErrorKind::kFileAlreadyExists,
                              "index file seg-1.seg already exists");
}

// After a first attempt that failed on a file collision, the retry must not add documents the
// index already holds: neither those of the failed attempt's own commit nor those another writer
// committed while the lock was free between the attempts.
TEST(WithGuardedIndexWriterTest, ARetryNeverAddsADocumentTwice) {
  constexpr int kDocs = 3;
  const fulltext::Schema schema = id_schema();
  struct Case {
    std::string name;
    bool first_commits;    // the first attempt commits every document, then collides
    bool other_completes;  // another writer completes the index between the attempts
  };
  const std::vector<Case> cases = {
      {"the failed attempt committed before it collided", true, false},
      {"another writer completed the index between the attempts", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvarin::testing::TempDir tmp("write-lock");
    const std::string dir = tmp / "idx";
    fulltext::Index index = fulltext::Index::create_in_ram(schema);
    int opens = 0;
    int populated = 0;
    auto open_step = [&](const std::string& d, const fulltext::Schema& s) -> Result<OpenedIndex> {
      if (opens++ == 1 && c.other_completes) {
        auto other = fulltext::Index::open_in_dir(d);
        if (!other.ok()) return std::move(other).error();
        KELVARIN_ASSIGN_OR_RETURN(fulltext::IndexWriter writer, other->writer(1'000'000));
        KELVARIN_TRY_STATUS(add_all(writer, s, kDocs));
      }
      return open_or_start_over(d, s);
    };
    auto populate = [&](fulltext::IndexWriter& writer) -> Status {
      if (populated++ > 0) return add_all(writer, schema, kDocs);
      if (c.first_commits) {
        KELVARIN_TRY_STATUS(add_all(writer, schema, kDocs));
      } else {
        fulltext::Document d;
        d.add_text(*schema.get_field("id"), "doc-0");
        KELVARIN_TRY_STATUS(writer.add_document(d));
      }
      return collision();
    };
    GuardedWriteOptions options;
    options.timing = LockTiming{milliseconds(1), milliseconds(10'000)};
    Status st = with_guarded_index_writer(index, dir, 1'000'000, open_step, populate, options);
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(populated, 1);
    EXPECT_EQ(index.commit_metadata(), kComplete);
    auto reopened = fulltext::Index::open_in_dir(dir);
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    auto reader = reopened->reader();
    ASSERT_TRUE(reader.ok()) << reader.error().to_string();
    EXPECT_EQ(reader->searcher().num_docs(), static_cast<uint64_t>(kDocs));
  }
}

}  // namespace
}  // namespace kelvarin::index::write_lock
