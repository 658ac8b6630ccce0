#include "common/files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

namespace kelvarin::common::files {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::close() {
  if (fd_ < 0) return ok_status();
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone either way.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return Error::from_errno(errno);
  return ok_status();
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Result<UniqueFd> open_dir_at(int parent, const std::string& name, bool create_missing,
                             mode_t dir_mode) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd;
    do {
      fd = ::openat(parent, name.c_str(), kDirFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != ENOENT || !create_missing || attempt > 0) return Error::from_errno(errno);
    // A concurrent creator may win the race; its directory is as good as ours.
    if (::mkdirat(parent, name.c_str(), dir_mode) != 0 && errno != EEXIST) {
      return Error::from_errno(errno);
    }
  }
  return Error::from_errno(ENOENT);
}

}  // namespace

Result<ParentDir> open_parent_dir(std::string_view path, bool create_missing, mode_t dir_mode) {
  std::vector<std::string_view> parts = path_components(path);
  if (parts.empty()) return Error::from_errno(EINVAL);
  for (std::string_view part : parts) {
    if (part == ".." || part.find('\0') != std::string_view::npos) return Error::from_errno(EINVAL);
  }

  int start;
  do {
    start = ::open(!path.empty() && path.front() == '/' ? "/" : ".",
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (start < 0 && errno == EINTR);
  if (start < 0) return Error::from_errno(errno);
  UniqueFd dir(start);

  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    KELVARIN_ASSIGN_OR_RETURN(
        UniqueFd next, open_dir_at(dir.get(), std::string(parts[i]), create_missing, dir_mode));
    dir = std::move(next);
  }
  return ParentDir{std::move(dir), std::string(parts.back())};
}

Result<UniqueFd> open_private_directory(const std::string& path) {
  // mkdir never follows a link at the name: one planted there is EEXIST and refused below.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error::from_errno(errno);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::from_errno(errno);
  if (S_ISLNK(st.st_mode)) {
    return Error::with_code(ErrorCode::kInvalidArgument,
                            fmt::format("{} is a symbolic link and is refused", path), ELOOP);
  }
  if (!S_ISDIR(st.st_mode)) return Error::from_errno(ENOTDIR);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::from_errno(errno);
  UniqueFd dir(fd);
  // The checks that count are on what was opened: the name may have been swapped meanwhile.
  if (::fstat(dir.get(), &st) != 0) return Error::from_errno(errno);
  if (st.st_uid != ::geteuid()) {
    return Error::with_code(ErrorCode::kInvalidArgument,
                            fmt::format("{} belongs to another user", path), EPERM);
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), st.st_mode & 0700) != 0) {
    return Error::from_errno(errno);
  }
  return dir;
}

Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) return Error::from_errno(EIO);  // no progress and no error: never spin
    p += n;
    left -= static_cast<size_t>(n);
  }
  return ok_status();
}

Result<std::string> read_all(int fd, size_t max_bytes) {
  std::string out;
  // A regular file's size is known: room for it up front spares the copies of a growing string.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min(static_cast<size_t>(st.st_size), max_bytes));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) return out;
    if (static_cast<size_t>(n) > max_bytes - out.size()) return Error::from_errno(EFBIG);
    out.append(buf, static_cast<size_t>(n));
  }
}

Status read_lines(int fd, size_t max_line,
                  const std::function<void(std::optional<std::string_view> line)>& take) {
  std::string chunk(size_t{64} << 10, '\0');
  std::string pending;  // the start of a line that continues in the next piece
  bool overlong = false;
  bool open_line = false;  // bytes of a line without its line feed have been read
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) break;
    std::string_view rest(chunk.data(), static_cast<size_t>(n));
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      const std::string_view piece = rest.substr(0, end);
      if (!overlong) {
        if (pending.size() + piece.size() > max_line) {
          overlong = true;
          pending.clear();
        } else if (end == std::string_view::npos || !pending.empty()) {
          pending.append(piece);
        }
      }
      if (end == std::string_view::npos) {
        open_line = true;
        break;
      }
      if (overlong) {
        take(std::nullopt);
      } else {
        take(pending.empty() ? piece : std::string_view(pending));
      }
      pending.clear();
      overlong = false;
      open_line = false;
      rest.remove_prefix(end + 1);
    }
  }
  if (open_line) {
    if (overlong) {
      take(std::nullopt);
    } else {
      take(std::string_view(pending));
    }
  }
  return ok_status();
}

Status sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Error::from_errno(errno);
  }
  return ok_status();
}

Status sync_directory(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::from_errno(errno);
  UniqueFd dir(fd);
  KELVARIN_TRY_STATUS(sync_fd(dir.get()));
  return dir.close();
}

// ---- opening files for reading

namespace {

Error invalid_input() {
  return Error("invalid input parameter", EINVAL);
}

Result<UniqueFd> open_at(int dir, std::string_view name, int flags) {
  std::string owned(name);
  int fd;
  do {
    fd = ::openat(dir, owned.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::from_errno(errno);
  return UniqueFd(fd);
}

}  // namespace

Result<AppendFile> open_for_append(int dir, const std::string& name, unsigned mode,
                                   bool readable) {
  const int access = readable ? O_RDWR : O_WRONLY;
  int fd;
  do {
    fd = ::openat(dir, name.c_str(),
                  access | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::from_errno(errno);
  AppendFile file{UniqueFd(fd), 0};
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return Error::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return Error::from_errno(EINVAL);
  file.length = static_cast<uint64_t>(st.st_size);
  return file;
}

Result<UniqueFd> open_regular_file(const std::string& path) {
  const bool absolute = !path.empty() && path.front() == '/';
  KELVARIN_ASSIGN_OR_RETURN(UniqueFd dir,
                            open_at(AT_FDCWD, absolute ? "/" : ".", O_RDONLY | O_CLOEXEC));
  std::vector<std::string_view> parts = path_components(path);
  if (parts.empty()) return invalid_input();

  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part == ".." || part.find('\0') != std::string_view::npos) return invalid_input();
    if (i + 1 < parts.size()) {
      KELVARIN_ASSIGN_OR_RETURN(
          UniqueFd next,
          open_at(dir.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      dir = std::move(next);
      continue;
    }
    KELVARIN_ASSIGN_OR_RETURN(
        UniqueFd file,
        open_at(dir.get(), part, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return Error::from_errno(errno);
    if (!S_ISREG(st.st_mode)) return invalid_input();
    return file;
  }
  return invalid_input();  // unreachable: the loop returns at the last component
}

}  // namespace kelvarin::common::files
