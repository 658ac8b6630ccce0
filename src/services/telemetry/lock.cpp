#include "services/telemetry/lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

namespace kelvarin::services::telemetry {

namespace {

using common::files::UniqueFd;

std::atomic<std::uint32_t> g_attempts{kTelemetryLockAttempts};

// The new lock file's descriptor, or -1 with `err` set to the creation's errno.
int create_exclusive(int dir, const std::string& name, int& err) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  common::files::kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  err = fd < 0 ? errno : 0;
  return fd;
}

// Whether the entry was last modified 30 s or more ago. File times come from the kernel's real
// time clock, so they are compared with it, not with the process's injectable clock.
bool is_stale(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto age_ns = (static_cast<__int128>(now.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000 +
                      (static_cast<__int128>(now.tv_nsec) - st.st_mtim.tv_nsec);
  return age_ns >=
         static_cast<__int128>(std::chrono::nanoseconds(kTelemetryLockStaleAfter).count());
}

// Renames without replacing `to`; 0 or an errno value.
int rename_no_replace(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: look, then rename; the window is the plain rename's own.
  struct stat st {};
  if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
}

// Removes the lock file `name` when it is stale. Several waiters may judge the same file stale at
// once; deleting by name after the look could then delete the fresh lock that a faster breaker
// has just created. So the file is first moved aside under a name of this process alone, which
// takes exactly one file off the lock name, and is judged again there: still stale, it is
// deleted; fresh (another breaker's new lock), it goes back unless the name is taken again.
// Returns whether a stale lock file was removed.
bool break_if_stale(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !is_stale(st)) return false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::string aside = fmt::format(".{}.stale.{}.{}.{}", name, ::getpid(),
                                        static_cast<long long>(now.tv_sec), now.tv_nsec);
  if (rename_no_replace(dir, name, aside) != 0) return false;  // another breaker was faster
  struct stat moved {};
  if (::fstatat(dir, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 && !is_stale(moved)) {
    if (rename_no_replace(dir, aside, name) == 0) return false;
  }
  ::unlinkat(dir, aside.c_str(), 0);
  return true;
}

Result<TelemetryLock> timed_out() {
  return Error(ErrorCode::kTimedOut, std::string(kTelemetryLockTimeoutMessage));
}

}  // namespace

TelemetryLock& TelemetryLock::operator=(TelemetryLock&& other) noexcept {
  if (this != &other) {
    release();
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

void TelemetryLock::release() {
  if (!dir_.valid()) return;
  struct stat st {};
  if (::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == device_ &&
      st.st_ino == inode_) {
    ::unlinkat(dir_.get(), name_.c_str(), 0);
  }
  dir_.reset();
}

Result<std::optional<TelemetryLock>> try_telemetry_lock_at(int dir_fd, const std::string& name,
                                                           std::filesystem::path path) {
  int err = 0;
  int fd = create_exclusive(dir_fd, name, err);
  if (fd < 0 && err == EEXIST && break_if_stale(dir_fd, name)) {
    fd = create_exclusive(dir_fd, name, err);
  }
  if (fd < 0) {
    if (err == EEXIST) return std::optional<TelemetryLock>();
    return Error::from_errno(err);
  }
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    const int err = errno;
    file.reset();
    ::unlinkat(dir_fd, name.c_str(), 0);
    return Error::from_errno(err);
  }
  const int dir_copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dir_copy < 0) {
    const int err = errno;
    file.reset();
    ::unlinkat(dir_fd, name.c_str(), 0);
    return Error::from_errno(err);
  }
  return std::optional<TelemetryLock>(
      TelemetryLock(UniqueFd(dir_copy), name, std::move(path), st.st_dev, st.st_ino));
}

Result<TelemetryLock> acquire_telemetry_lock_at(int dir_fd, const std::string& name,
                                                std::filesystem::path path) {
  const std::uint32_t attempts = telemetry_lock_attempts();
  for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kTelemetryLockRetryDelay);
    KELVARIN_ASSIGN_OR_RETURN(std::optional<TelemetryLock> lock,
                              try_telemetry_lock_at(dir_fd, name, path));
    if (lock) return std::move(*lock);
  }
  return timed_out();
}

Result<TelemetryLock> acquire_telemetry_lock(const std::filesystem::path& path) {
  KELVARIN_ASSIGN_OR_RETURN(common::files::ParentDir parent,
                            common::files::open_parent_dir(path.native(), false));
  return acquire_telemetry_lock_at(parent.dir.get(), parent.leaf, path);
}

std::uint32_t telemetry_lock_attempts() {
  return std::max<std::uint32_t>(1, g_attempts.load());
}

void set_telemetry_lock_attempts(std::uint32_t attempts) {
  g_attempts.store(attempts);
}

}  // namespace kelvarin::services::telemetry
