// Exclusive advisory lock on a lock file. The lock belongs to the open file (flock), so two
// opens of one file exclude each other even inside one process, and a holder that dies or closes
// the file releases it at once: a lock file left behind by a crashed process blocks nobody.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/files.hpp"

namespace kelvarin::common::lock_file {

// Opens (creating when missing with `mode` before the umask, never truncating) the lock file at
// `path` for reading and writing. A symbolic link at `path` is refused (O_NOFOLLOW). Lock files
// sit in kelvarin's private state, so a new one is the owner's only by default.
Result<files::UniqueFd> open_lock_file(const std::string& path,
                                       mode_t mode = files::kPrivateFileMode);

// A held lock. Destroying the value (or release()) closes the file and thereby unlocks it; the
// file itself stays on disk. Move-only.
class LockFile {
 public:
  // Takes the lock on the already open `file` without waiting. Empty when another holder has it;
  // any other failure of the lock call is an error.
  static Result<std::optional<LockFile>> try_lock(files::UniqueFd file, std::string path = {});

  // Opens the lock file at `path` and takes the lock without waiting (see try_lock).
  static Result<std::optional<LockFile>> try_acquire(const std::string& path);

  // Opens the lock file at `path` and tries to take the lock; while another holder has it and
  // less than `timeout` has passed since the first try, sleeps `poll_interval` and tries again.
  // Still held after that: fails with an error of code kTimedOut (see is_timeout), so callers
  // can replace the message with their own. A missing lock file is created with `mode`.
  static Result<LockFile> acquire(const std::string& path, std::chrono::milliseconds poll_interval,
                                  std::chrono::milliseconds timeout,
                                  mode_t mode = files::kPrivateFileMode);

  LockFile(LockFile&&) noexcept = default;
  LockFile& operator=(LockFile&&) noexcept = default;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() = default;  // closing the file drops the lock

  // The lock file's path as given (empty when try_lock was given none).
  const std::string& path() const { return path_; }
  // True until release().
  bool held() const { return file_.valid(); }
  // Unlocks and closes now.
  void release() { file_.reset(); }

 private:
  LockFile(files::UniqueFd file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}

  files::UniqueFd file_;  // valid iff the lock is held
  std::string path_;
};

// Whether `error` is acquire()'s time-out (its code is kTimedOut).
bool is_timeout(const Error& error);

}  // namespace kelvarin::common::lock_file
