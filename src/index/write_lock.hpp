// Serialised writes to a full-text index directory.
//
// Every write to an index directory happens under that directory's writer lock file, which lies
// beside the directory (not inside it): the directory /data/idx is guarded by
// /data/.idx.vostrel-writer.lock. The lock is an advisory lock on the open file, so it vanishes
// with its holder: a lock file left by a crashed process blocks nobody. Two builds of one
// directory, in one process or in two, exclude each other; the second waits (polling) up to a
// limit and then fails with a time-out error naming the lock file. Whoever removes the directory
// may unlink its lock file while holding the lock: a waiter that then gets the lock on the
// unlinked file notices and locks the file now at the path instead.
//
//   Status st = write_lock::with_guarded_index_writer(index, dir, 50'000'000, open_step, fill);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/lock_file.hpp"
#include "fulltext/index.hpp"

namespace kelvarin::index::write_lock {

// How long acquire() waits for another holder, and how often it looks again.
inline constexpr std::chrono::milliseconds kLockTimeout{10'000};
inline constexpr std::chrono::milliseconds kLockPollInterval{100};

struct LockTiming {
  std::chrono::milliseconds poll_interval = kLockPollInterval;
  std::chrono::milliseconds timeout = kLockTimeout;
};

// The lock file of the index directory `directory`: "." + final component +
// ".vostrel-writer.lock" in the directory's parent ("." when the path has no parent or an empty
// one; "index" stands in for a missing final component; an ill-formed UTF-8 final component has
// each bad sequence replaced by U+FFFD).
std::string lock_file_path(std::string_view directory);

// The parent directory that holds the lock file of `directory` (see lock_file_path).
std::string lock_parent_directory(std::string_view directory);

// Test seams of acquire().
struct LockSeams {
  // Called with the lock file's path after each open of it, before the lock is tried.
  std::function<void(const std::string& lock_path)> after_open;
};

// A held writer lock of one index directory. Destroying it releases the lock; the lock file stays
// on disk. Move-only.
class PersistentIndexWriteLock {
 public:
  // Creates the parent directory when missing, opens the lock file (creating it, never following
  // a symbolic link, never truncating) and takes the lock, waiting while another holder has it.
  // A lock taken on a file that no longer is the one at the path (unlinked or replaced meanwhile)
  // is dropped and the file at the path locked instead. Errors: the I/O error of the parent or
  // the lock file; after `timing.timeout` the time-out error, whose message ends with the lock
  // file's path.
  static Result<PersistentIndexWriteLock> acquire(std::string_view directory,
                                                  LockTiming timing = {},
                                                  const LockSeams& seams = {});

  const std::string& path() const { return lock_.path(); }
  void release() { lock_.release(); }

 private:
  explicit PersistentIndexWriteLock(common::lock_file::LockFile lock) : lock_(std::move(lock)) {}
  common::lock_file::LockFile lock_;
};

// Whether the error (or any of its causes) is the full-text engine's "a file to be created
// already exists".
bool is_file_collision(const Error& error);

// What the open-or-create step hands back: the index to write into, or an existing index that
// is current and stays as it is (`kept`: it already holds everything the populate step writes).
struct OpenedIndex {
  fulltext::Index index;
  bool kept = false;
};

// Given the directory and the schema of the current index, opens or creates the directory index.
using OpenOrCreateStep =
    std::function<Result<OpenedIndex>(const std::string& directory, const fulltext::Schema&)>;
// Adds the documents through the writer and commits.
using PopulateStep = std::function<Status(fulltext::IndexWriter&)>;

struct GuardedWriteOptions {
  LockTiming timing;
  // Handed to every writer this call creates (test seams of the engine).
  fulltext::WriterOptions writer_options;
};

// Writes into `index` (replaced by the directory index when `directory` is given) under the
// directory's writer lock: lock, open or create, writer, removal of unreferenced files, populate,
// release. A kept index is returned without writing. A failure whose cause is a file collision
// is retried once with the lock taken anew, from the open step on with a new writer; the retry
// too leaves a kept index as it is (what the failed attempt or another writer committed
// meanwhile), so no document is added twice. A second collision, or one without a directory,
// becomes an error that says the write was not completed. Without a directory no lock is taken
// and the open step is not run. The lock is released on every path.
Status with_guarded_index_writer(fulltext::Index& index,
                                 const std::optional<std::string>& directory,
                                 size_t memory_budget_bytes, const OpenOrCreateStep& open_or_create,
                                 const PopulateStep& populate,
                                 const GuardedWriteOptions& options = {});

}  // namespace kelvarin::index::write_lock
