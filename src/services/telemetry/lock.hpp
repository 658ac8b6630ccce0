// The lock files of the project's telemetry files (query telemetry, MCP call history, provider
// lifecycle status). A lock is the existence of its file: taken by exclusive creation, released
// by deleting it. Writers hold one for a read, a fold and a rewrite, a few milliseconds, so a
// lock file older than 30 seconds was left by a process that died holding it and is broken.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/files.hpp"

namespace kelvarin::services::telemetry {

inline constexpr std::uint32_t kTelemetryLockAttempts = 500;
inline constexpr std::chrono::milliseconds kTelemetryLockRetryDelay{2};
inline constexpr std::chrono::seconds kTelemetryLockStaleAfter{30};
// The message of every telemetry lock that stayed taken through all attempts (code kTimedOut).
inline constexpr std::string_view kTelemetryLockTimeoutMessage =
    "timed out waiting for provider telemetry lock";

// A held telemetry lock; releasing it (or destroying the value) deletes the lock file, ignoring
// errors. Move-only.
class TelemetryLock {
 public:
  TelemetryLock(TelemetryLock&&) noexcept = default;
  TelemetryLock& operator=(TelemetryLock&& other) noexcept;
  TelemetryLock(const TelemetryLock&) = delete;
  TelemetryLock& operator=(const TelemetryLock&) = delete;
  ~TelemetryLock() { release(); }

  const std::filesystem::path& path() const { return path_; }
  bool held() const { return dir_.valid(); }
  // Deletes the lock file, unless it is no longer the one this lock created (a breaker took it
  // for stale): another process's lock is never deleted knowingly.
  void release();

 private:
  friend Result<std::optional<TelemetryLock>> try_telemetry_lock_at(int dir_fd,
                                                                    const std::string& name,
                                                                    std::filesystem::path path);
  TelemetryLock(common::files::UniqueFd dir, std::string name, std::filesystem::path path,
                dev_t device, ino_t inode)
      : dir_(std::move(dir)),
        name_(std::move(name)),
        path_(std::move(path)),
        device_(device),
        inode_(inode) {}

  common::files::UniqueFd dir_;  // the lock file's directory; valid iff held
  std::string name_;
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Takes the lock file at `path`: up to 500 exclusive creations (O_CREAT|O_EXCL|O_NOFOLLOW, mode
// 0600) 2 ms apart. A lock file whose modification time is 30 s or more in the
// past is broken once per attempt: it is moved aside, deleted when it is still that old, and the
// creation is tried once more. Any failure other than an existing file ends the attempts with the
// operating system's error; after the last attempt the error is "timed out waiting for provider
// telemetry lock". The directories on the way are opened without following links; none is
// created.
Result<TelemetryLock> acquire_telemetry_lock(const std::filesystem::path& path);

// The same for the lock file `name` inside the open directory `dir_fd` (duplicated for the
// lock); `path` is its path for display.
Result<TelemetryLock> acquire_telemetry_lock_at(int dir_fd, const std::string& name,
                                                std::filesystem::path path);

// One attempt of the above: the lock, or nothing when another holder has it (a stale lock file
// is broken first). Other failures are returned.
Result<std::optional<TelemetryLock>> try_telemetry_lock_at(int dir_fd, const std::string& name,
                                                           std::filesystem::path path);

// The number of creation attempts in force (500 unless the test seam below set another).
std::uint32_t telemetry_lock_attempts();

// Test seam: the number of creation attempts of every telemetry lock taken in this process from
// now on (500 unless set), so that a busy test machine cannot fail tests of many writers.
void set_telemetry_lock_attempts(std::uint32_t attempts);

}  // namespace kelvarin::services::telemetry
