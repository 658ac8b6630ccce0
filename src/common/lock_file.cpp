/*
 * Takes exclusive flock locks without ever blocking inside flock: each attempt uses LOCK_NB, and
 * acquire waits by sleeping between attempts. The descriptor sits in a UniqueFd from the moment it
 * is opened, so each failing path closes it.
 */
#include "common/lock_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

namespace kelvarin::common::lock_file {

Result<files::UniqueFd> open_lock_file(const std::string& path, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::from_errno(errno);
  return files::UniqueFd(fd);
}

Result<std::optional<LockFile>> LockFile::try_lock(files::UniqueFd file, std::string path) {
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Held elsewhere is an ordinary outcome here, so it gives an empty optional, not an error.
    if (errno == EWOULDBLOCK) return std::optional<LockFile>();
    return Error::from_errno(errno);
  }
  return std::optional<LockFile>(LockFile(std::move(file), std::move(path)));
}

Result<std::optional<LockFile>> LockFile::try_acquire(const std::string& path) {
  KELVARIN_ASSIGN_OR_RETURN(files::UniqueFd file, open_lock_file(path));
  return try_lock(std::move(file), path);
}

Result<LockFile> LockFile::acquire(const std::string& path, std::chrono::milliseconds poll_interval,
                                   std::chrono::milliseconds timeout, mode_t mode) {
  KELVARIN_ASSIGN_OR_RETURN(files::UniqueFd file, open_lock_file(path, mode));
  // The steady clock keeps changes of the system time from stretching or cutting the wait.
  const auto start = std::chrono::steady_clock::now();
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Error::from_errno(errno);
    // Checked after a failed try, so a zero timeout still tries once. The sleep is not shortened
    // to fit: polling every 40 ms with a 100 ms timeout gives up at about 120 ms.
    if (std::chrono::steady_clock::now() - start >= timeout) {
      return Error(ErrorCode::kTimedOut, fmt::format("timed out waiting for lock file {}", path));
    }
    std::this_thread::sleep_for(poll_interval);
  }
  return LockFile(std::move(file), path);
}

bool is_timeout(const Error& error) {
  return error.code() == ErrorCode::kTimedOut;
}

}  // namespace kelvarin::common::lock_file
