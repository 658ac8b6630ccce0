/*
 * Opens files and directories by handle, moves bytes through raw descriptors and flushes them,
 * turning errno into an Error where a call fails. Descriptors travel in UniqueFd, so an early
 * return closes what was opened so far. The path walks hold the directory reached last and open
 * the next component relative to it. For a file of lines the calls chain: open_for_append gives
 * handle and length, cut_torn_tail uses that length to drop a partial line, write_all appends and
 * sync_fd makes it durable. Two process-wide hooks behind one mutex can stand in for real writes
 * and for the free-space query.
 */
#include "common/files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace kelvarin::common::files {

namespace {

// The test hooks: set rarely, read on every write while one is set.
struct Hooks {
  std::mutex mutex;
  std::shared_ptr<const WriteFaultHook> write_fault;  // guarded by mutex
  std::shared_ptr<const SpaceProbe> space_probe;      // guarded by mutex
  // Mirrors whether write_fault is non-null, so that write_all can skip the mutex while no hook is
  // set.
  std::atomic<bool> write_fault_set{false};
};

Hooks& hooks() {
  static Hooks instance;
  return instance;
}

// Returns a shared copy, so the hook runs outside the lock and stays alive even if another thread
// replaces it meanwhile. Relaxed order is enough because the flag is only a hint: the pointer
// itself is read under the mutex and may still turn out null.
std::shared_ptr<const WriteFaultHook> current_write_fault() {
  Hooks& h = hooks();
  if (!h.write_fault_set.load(std::memory_order_relaxed)) return nullptr;
  std::lock_guard lock(h.mutex);
  return h.write_fault;
}

}  // namespace

void set_write_fault_hook(WriteFaultHook hook) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mutex);
  // An empty function is stored as a null pointer, so "no hook" has one form and callers test only
  // the pointer.
  h.write_fault = hook ? std::make_shared<const WriteFaultHook>(std::move(hook)) : nullptr;
  h.write_fault_set.store(h.write_fault != nullptr, std::memory_order_relaxed);
}

void set_space_probe(SpaceProbe probe) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mutex);
  h.space_probe = probe ? std::make_shared<const SpaceProbe>(std::move(probe)) : nullptr;
}

// `fd` must not be the number already held: it would be closed and then kept as if open.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// The member is set to -1 before the result of close is known, so neither a second call nor the
// destructor can close a number that the system has since given to another file.
Status UniqueFd::close() {
  if (fd_ < 0) return ok_status();
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone either way.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return Error::from_errno(errno);
  return ok_status();
}

// The views point into the caller's buffer, which must outlive them. "/a//./b/" gives "a" and "b";
// "", "/" and "." give nothing.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // `<=` admits a last round with start == size after a trailing slash; its part is empty and
  // dropped, and the missing slash ends the loop.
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

// Tries to open first and creates only on ENOENT, then opens again in the second round. That
// second open has O_NOFOLLOW too, so a link that appeared at the name in between is not followed.
Result<UniqueFd> open_dir_at(int parent, const std::string& name, bool create_missing,
                             mode_t dir_mode) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd;
    do {
      fd = ::openat(parent, name.c_str(), kDirFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return UniqueFd(fd);
    // In the second round ENOENT means the directory vanished again after mkdirat; it is reported,
    // not retried.
    if (errno != ENOENT || !create_missing || attempt > 0) return Error::from_errno(errno);
    // A concurrent creator may win the race; its directory is as good as ours.
    if (::mkdirat(parent, name.c_str(), dir_mode) != 0 && errno != EEXIST) {
      return Error::from_errno(errno);
    }
  }
  return Error::from_errno(ENOENT);
}

}  // namespace

// For "a/b/c.txt" the walk opens ".", then "a", then "b", and returns the handle of "b" with the
// leaf "c.txt". The leaf is not opened or checked for existence.
Result<ParentDir> open_parent_dir(std::string_view path, bool create_missing, mode_t dir_mode) {
  std::vector<std::string_view> parts = path_components(path);
  if (parts.empty()) return Error::from_errno(EINVAL);
  // All components are judged before the walk, so a bad one late in the path leaves no new
  // directories behind. A NUL byte is refused because c_str() would end the name there and a
  // different entry would be opened.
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
    // The assignment closes the parent only now, after the child has been opened relative to it.
    dir = std::move(next);
  }
  return ParentDir{std::move(dir), std::string(parts.back())};
}

Result<UniqueFd> open_private_directory(const std::string& path) {
  // mkdir never follows a link at the name: one planted there is EEXIST and refused below.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error::from_errno(errno);
  struct stat st {};
  // lstat describes the link itself, which allows a message of its own; O_NOFOLLOW in the open
  // below still covers a link put there after this check.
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
  // Only removes bits, never adds any: 0755 becomes 0700 and 0550 becomes 0500. A directory
  // already closed to group and others is not touched.
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), st.st_mode & 0700) != 0) {
    return Error::from_errno(errno);
  }
  return dir;
}

namespace {

// On failure the bytes already accepted stay in the file, and the caller is not told how many.
// Empty input succeeds without a system call.
Status write_all_unhooked(int fd, std::string_view bytes) {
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

}  // namespace

// The hook is asked once per call, with the whole buffer. A fault of 4 written bytes and ENOSPC on
// a 10-byte buffer puts 4 bytes in the file and returns ENOSPC; a count beyond the buffer is
// clamped, and the call still fails.
Status write_all(int fd, std::string_view bytes) {
  if (std::shared_ptr<const WriteFaultHook> hook = current_write_fault()) {
    if (std::optional<WriteFault> fault = (*hook)(fd, bytes)) {
      // The part is written for real, as on a device that filled up half-way.
      KELVARIN_TRY_STATUS(
          write_all_unhooked(fd, bytes.substr(0, std::min(fault->written, bytes.size()))));
      return Error::from_errno(fault->error);
    }
  }
  return write_all_unhooked(fd, bytes);
}

Result<std::string> read_all(int fd, size_t max_bytes) {
  std::string out;
  // A regular file's size is known: room for it up front spares the copies of a growing string.
  struct stat st {};
  // The size is only a hint: if fstat fails or the descriptor is a pipe, reading goes on without
  // it. The reservation is capped at max_bytes, so a huge file is not given room that the limit
  // would refuse anyway.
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
    // Tested before appending, so out never exceeds max_bytes and the subtraction cannot wrap.
    // With a limit of 10 and 8 bytes held, 2 more fit and 3 fail.
    if (static_cast<size_t>(n) > max_bytes - out.size()) return Error::from_errno(EFBIG);
    out.append(buf, static_cast<size_t>(n));
  }
}

// With max_line 4, "abcdef\nxy" gives none and then "xy". A line that lies within one piece is
// passed straight from chunk; only one that crosses pieces is copied into pending.
Status read_lines(int fd, size_t max_line,
                  const std::function<void(std::optional<std::string_view> line)>& take) {
  std::string chunk(size_t{64} << 10, '\0');
  std::string pending;  // the start of a line that continues in the next piece
  // Stays set across pieces until the line feed is found, so the rest of a long line is skipped
  // without being stored.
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
        // Checked before the append, which keeps pending at max_line bytes or fewer.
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
  // pending alone cannot tell whether a last line exists, since it is also empty after an overlong
  // one; open_line can.
  if (open_line) {
    if (overlong) {
      take(std::nullopt);
    } else {
      take(std::string_view(pending));
    }
  }
  return ok_status();
}

// For "ab\ncd" and length 5 the result is 3. Blocks are taken from the end: a length of 70000
// reads bytes 4464 to 69999 first, then 0 to 4463 if no line feed was found. pread leaves the
// descriptor's offset alone.
Result<uint64_t> complete_lines_length(int fd, uint64_t length) {
  char buf[65536];
  uint64_t end = length;
  while (end > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(end, sizeof buf));
    const uint64_t start = end - want;
    size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd, buf + got, want - got, static_cast<off_t>(start + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::from_errno(errno);
      }
      if (n == 0) return Error::from_errno(EIO);  // the file shrank under us
      got += static_cast<size_t>(n);
    }
    for (size_t i = want; i > 0; --i) {
      if (buf[i - 1] == '\n') return start + i;
    }
    end = start;
  }
  return uint64_t{0};
}

// `length` must be the file's current length, because truncating also drops whatever lies beyond
// it. The descriptor has to be open for both reading and writing. A file with no line feed at all
// is cut to 0.
Result<uint64_t> cut_torn_tail(int fd, uint64_t length) {
  if (length == 0) return length;
  KELVARIN_ASSIGN_OR_RETURN(uint64_t complete, complete_lines_length(fd, length));
  if (complete == length) return length;
  while (::ftruncate(fd, static_cast<off_t>(complete)) != 0) {
    if (errno != EINTR) return Error::from_errno(errno);
  }
  return complete;
}

Result<uint64_t> available_space(const std::string& path) {
  // Copied under the lock and called after it is released, so a probe may itself call
  // set_space_probe without a deadlock.
  std::shared_ptr<const SpaceProbe> probe;
  {
    Hooks& h = hooks();
    std::lock_guard lock(h.mutex);
    probe = h.space_probe;
  }
  if (probe) return (*probe)(path);
  struct statvfs st {};
  while (::statvfs(path.c_str(), &st) != 0) {
    if (errno != EINTR) return Error::from_errno(errno, fmt::format("examining {}", path));
  }
  // Both factors are widened first, so the product is not computed in a narrower type.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

// For "a/b" this makes "a" and then "a/b". An empty path has no components and succeeds.
Status create_private_directories(const std::string& path) {
  std::string prefix;
  if (!path.empty() && path.front() == '/') prefix = "/";
  for (std::string_view part : path_components(path)) {
    if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
    prefix.append(part);
    // ".." stays in the prefix for the components after it, but there is nothing to create.
    if (part == "..") continue;
    if (::mkdir(prefix.c_str(), kPrivateDirMode) == 0) continue;
    // Saved because stat overwrites errno, and the mkdir error is the one to report when stat
    // fails.
    const int err = errno;
    struct stat st {};
    if (err == EEXIST || err == EACCES || err == EROFS || err == EPERM) {
      // Already there (or not ours to make): fine when it is a directory, links followed.
      if (::stat(prefix.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) continue;
        return Error::from_errno(ENOTDIR, fmt::format("creating {}", prefix));
      }
    }
    return Error::from_errno(err, fmt::format("creating {}", prefix));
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
  // Closed explicitly so that a failure is returned; the destructor would drop it.
  return dir.close();
}

// ---- opening files for reading

namespace {

Error invalid_input() {
  return Error("invalid input parameter", EINVAL);
}

Result<UniqueFd> open_at(int dir, std::string_view name, int flags) {
  // A string_view need not end in NUL, which openat requires.
  std::string owned(name);
  int fd;
  do {
    fd = ::openat(dir, owned.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::from_errno(errno);
  return UniqueFd(fd);
}

}  // namespace

// `length` is a snapshot: other appenders may extend the file later. Pass `readable` when the
// handle goes to cut_torn_tail, which reads the file back.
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
  // errno is read into the Error before the locals are destroyed, so the close in UniqueFd cannot
  // change what is reported.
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
    // Judged during the walk, unlike in open_parent_dir, as nothing is created here. An earlier
    // component that cannot be opened is therefore reported first: "a/../b" without "a" gives
    // ENOENT.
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
    // Checks the opened handle, not the name, so the file tested is the one returned.
    if (::fstat(file.get(), &st) != 0) return Error::from_errno(errno);
    if (!S_ISREG(st.st_mode)) return invalid_input();
    return file;
  }
  return invalid_input();  // unreachable: the loop returns at the last component
}

}  // namespace kelvarin::common::files
