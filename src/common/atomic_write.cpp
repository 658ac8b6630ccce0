#include "common/atomic_write.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "common/files.hpp"
#include "common/parallel.hpp"
#include "common/unicode.hpp"

namespace kelvarin::common::atomic_write {

namespace {

constexpr int kTempNameAttempts = 1000;

// How many entries of the target's directory a write looks at for temporaries left by dead
// writers. State directories hold a few dozen files, so they are scanned whole; in a directory
// with more entries than this only the first ones (in the directory's own order) are looked at,
// which keeps every write's cost bounded however large the directory grows.
constexpr size_t kMaxScannedEntries = 1024;

std::string to_decimal(TempStamp v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return std::string(out.rbegin(), out.rend());
}

TempStamp now_stamp() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;  // a clock before the epoch counts as the epoch
  return static_cast<TempStamp>(ts.tv_sec) * 1000000000u + static_cast<TempStamp>(ts.tv_nsec);
}

// "/" + name without doubling the separator.
std::string join(const std::string& base, std::string_view name) {
  std::string out = base;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// A decimal number as temporary_file_name writes it: digits only, no sign, no leading zero.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  T value = 0;
  const T max = ~T{0};
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The writer's process id when `name` is exactly ".{base}.{pid}.{stamp}.tmp".
std::optional<uint64_t> temporary_owner(std::string_view name, std::string_view base) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() < base.size() + 2 || name[0] != '.' || name.substr(1, base.size()) != base ||
      name[base.size() + 1] != '.' || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view numbers = name.substr(base.size() + 2);
  numbers.remove_suffix(kSuffix.size());
  const size_t dot = numbers.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  if (!parse_decimal<TempStamp>(numbers.substr(dot + 1))) return std::nullopt;
  return parse_decimal<uint64_t>(numbers.substr(0, dot));
}

// Removes the temporaries of `base` in `dir` whose writer no longer runs: a process killed
// mid-write never reaches its own clean-up. Only regular files named exactly as this writer names
// them are removed, only when kill(pid, 0) says no such process exists (a live process, one of
// another user, and the writer's own id are left alone), and nothing is followed. Best effort:
// a failure leaves the files for a later write.
void remove_dead_writers_temporaries(int dir, std::string_view base, uint64_t own_pid) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> stale;
  for (size_t seen = 0; seen < kMaxScannedEntries; ++seen) {
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    const std::optional<uint64_t> pid = temporary_owner(entry->d_name, base);
    // Ids beyond pid_t name no process; zero would signal the whole process group.
    if (!pid || *pid == own_pid || *pid == 0 || *pid > static_cast<uint64_t>(INT_MAX)) continue;
    if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;
    stale.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : stale) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    ::unlinkat(dir, name.c_str(), 0);
  }
}

}  // namespace

std::string temporary_file_name(std::string_view base, uint64_t pid, TempStamp stamp) {
  return fmt::format(".{}.{}.{}.tmp", base, pid, to_decimal(stamp));
}

Status ensure_safe_output_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Error("refusing to write: output path is a directory");
  }
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Error("refusing to write: output path is a symlink");
  }
  // The parent part is every component but the last; a path naming no component has none.
  std::vector<std::string_view> parts = common::files::path_components(path);
  if (parts.empty()) return ok_status();
  parts.pop_back();

  std::string walk;
  if (path.front() == '/') {
    walk = "/";
  } else {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) return Error::from_errno(errno);
      buf.resize(buf.size() * 2);
    }
    walk = buf.data();
  }
  for (std::string_view part : parts) {
    if (part == "..") return Error("refusing to write: parent traversal is not allowed");
    walk = join(walk, part);
    if (::lstat(walk.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Error::format("refusing to write: parent path component is a symlink ({})", walk);
    }
  }
  return ok_status();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    dir_ = std::move(other.dir_);
    temp_ = std::move(other.temp_);
    leaf_ = std::move(other.leaf_);
    path_ = std::move(other.path_);
  }
  return *this;
}

StagedFile::~StagedFile() {
  discard();
}

void StagedFile::discard() {
  if (pending()) ::unlinkat(dir_.get(), temp_.c_str(), 0);
  temp_.clear();
  dir_.reset();
}

Status StagedFile::commit() {
  if (!pending()) return Error(ErrorCode::kInternal, "staged file committed twice");
  if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), leaf_.c_str()) != 0) {
    const int err = errno;
    discard();
    return Error::from_errno(err);
  }
  temp_.clear();
  // The rename is only durable once the directory holding both names is flushed.
  files::UniqueFd dir = std::move(dir_);
  KELVARIN_TRY_STATUS(files::sync_fd(dir.get()));
  return dir.close();
}

Status write_bytes_file_atomic_with_permissions(const std::string& path, std::string_view bytes,
                                                bool owner_only) {
  return write_bytes_file_atomic_with_seams(path, bytes, owner_only, AtomicWriteSeams{});
}

Status write_bytes_file_atomic_with_seams(const std::string& path, std::string_view bytes,
                                          bool owner_only, const AtomicWriteSeams& seams) {
  KELVARIN_ASSIGN_OR_RETURN(StagedFile staged, stage_file(path, bytes, owner_only, seams));
  return staged.commit();
}

Result<StagedFile> stage_file(const std::string& path, std::string_view bytes, bool owner_only) {
  return stage_file(path, bytes, owner_only, AtomicWriteSeams{});
}

Result<StagedFile> stage_file(const std::string& path, std::string_view bytes, bool owner_only,
                              const AtomicWriteSeams& seams) {
  KELVARIN_ASSIGN_OR_RETURN(StagingFile file, begin_staging(path, owner_only, seams));
  KELVARIN_TRY_STATUS(file.append(bytes));
  return file.finish();
}

Result<StagingFile> begin_staging(const std::string& path, bool owner_only) {
  return begin_staging(path, owner_only, AtomicWriteSeams{});
}

Result<StagingFile> begin_staging(const std::string& path, bool owner_only,
                                  const AtomicWriteSeams& seams) {
  KELVARIN_TRY_STATUS(ensure_safe_output_path(path));
  if (seams.after_guard) seams.after_guard();
  KELVARIN_ASSIGN_OR_RETURN(
      common::files::ParentDir parent,
      common::files::open_parent_dir(path, /*create_missing=*/true,
                                     owner_only ? files::kPrivateDirMode : mode_t{0777}));
  const int dir = parent.dir.get();

  const std::string base = common::unicode::is_valid_utf8(parent.leaf) ? parent.leaf : "output";
  const uint64_t pid = seams.pid ? *seams.pid : static_cast<uint64_t>(::getpid());
  const TempStamp stamp = seams.stamp ? *seams.stamp : now_stamp();
  // A name that is not UTF-8 shares the base "output" with other targets; their temporaries are
  // not this write's to judge.
  if (base == parent.leaf) remove_dead_writers_temporaries(dir, base, pid);
  std::string temp;
  for (int i = 0; i < kTempNameAttempts; ++i) {
    std::string candidate = temporary_file_name(base, pid, stamp + static_cast<TempStamp>(i));
    struct stat st {};
    if (::fstatat(dir, candidate.c_str(), &st, 0) != 0) {
      temp = std::move(candidate);
      break;
    }
  }
  if (temp.empty()) return Error::format("unable to allocate temporary file path for {}", path);

  mode_t mode = owner_only ? files::kPrivateFileMode : mode_t{0666};
  if (owner_only) {
    struct stat st {};
    if (::fstatat(dir, parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      mode &= st.st_mode;
    }
  }
  // Exclusive creation: a concurrent writer that picked the same name gets an error instead of
  // sharing the file, and a link planted under the name is never followed.
  int fd;
  do {
    fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::from_errno(errno);

  // From here on a failure removes the temporary file (the staged value's destructor), so that
  // failed writes leave no litter.
  StagingFile staging;
  staging.file_ = common::files::UniqueFd(fd);
  staging.staged_.dir_ = std::move(parent.dir);
  staging.staged_.temp_ = std::move(temp);
  staging.staged_.leaf_ = std::move(parent.leaf);
  staging.staged_.path_ = path;
  if (seams.after_temp_created) KELVARIN_TRY_STATUS(seams.after_temp_created(staging.file_.get()));
  return staging;
}

Error StagingFile::failed(Error error) {
  file_.reset();
  staged_ = StagedFile();  // removes the temporary file
  return error;
}

Status StagingFile::append(std::string_view bytes) {
  if (!file_) return Error(ErrorCode::kInternal, "staging file written after a failure or finish");
  if (Status written = common::files::write_all(file_.get(), bytes); !written.ok()) {
    return failed(std::move(written).error());
  }
  size_ += bytes.size();
  start_writeback();
  return ok_status();
}

Status StagingFile::append_from(int source, uint64_t offset, uint64_t length) {
  if (!file_) return Error(ErrorCode::kInternal, "staging file written after a failure or finish");
  // Parts of a long run on several threads, each to its own place in the file: the kernel copies
  // between the page caches (or shares the blocks, where the file system can); a pair of files it
  // cannot copy between is read and written instead.
  constexpr uint64_t kPart = uint64_t{16} << 20;
  const uint64_t parts = std::max<uint64_t>(1, (length + kPart - 1) / kPart);
  std::vector<int> errors(static_cast<size_t>(parts), 0);
  const int target = file_.get();
  const uint64_t at = size_;
  common::parallel::for_each_index(static_cast<size_t>(parts), 4, [&](size_t part) {
    const uint64_t begin = part * kPart;
    uint64_t left = std::min(kPart, length - std::min(length, begin));
    loff_t from = static_cast<loff_t>(offset + begin);
    loff_t to = static_cast<loff_t>(at + begin);
    int& error = errors[part];
    while (left > 0) {
      const ssize_t n = ::copy_file_range(source, &from, target, &to, static_cast<size_t>(left), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                    errno == EBADF)) {
        break;
      }
      if (n < 0) {
        error = errno;
        return;
      }
      if (n == 0) {
        error = -1;
        return;
      }
      left -= static_cast<uint64_t>(n);
    }
    std::vector<char> buffer;
    while (left > 0) {
      buffer.resize(static_cast<size_t>(std::min<uint64_t>(left, uint64_t{1} << 20)));
      const ssize_t n = ::pread(source, buffer.data(), buffer.size(), from);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? errno : -1;
        return;
      }
      size_t done = 0;
      while (done < static_cast<size_t>(n)) {
        const ssize_t w = ::pwrite(target, buffer.data() + done, static_cast<size_t>(n) - done,
                                   to + static_cast<loff_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          error = w < 0 ? errno : EIO;
          return;
        }
        done += static_cast<size_t>(w);
      }
      from += n;
      to += n;
      left -= static_cast<uint64_t>(n);
    }
  });
  for (const int error : errors) {
    if (error == -1) {
      return failed(Error::format("the file copied from ends before byte {}", offset + length));
    }
    if (error != 0) return failed(Error::from_errno(error));
  }
  // Appends go on after the copied bytes.
  if (::lseek(target, static_cast<off_t>(at + length), SEEK_SET) < 0) {
    return failed(Error::from_errno(errno));
  }
  size_ = at + length;
  start_writeback();
  return ok_status();
}

void StagingFile::start_writeback() {
#ifdef SYNC_FILE_RANGE_WRITE
  constexpr uint64_t kBatch = uint64_t{8} << 20;
  if (size_ - writeback_from_ < kBatch) return;
  // Only a hint: the flush at the end writes whatever this did not.
  (void)::sync_file_range(file_.get(), static_cast<off64_t>(writeback_from_),
                          static_cast<off64_t>(size_ - writeback_from_), SYNC_FILE_RANGE_WRITE);
  writeback_from_ = size_;
#endif
}

Result<StagedFile> StagingFile::finish() {
  if (!file_) return Error(ErrorCode::kInternal, "staging file finished after a failure or finish");
  if (Status synced = common::files::sync_fd(file_.get()); !synced.ok()) {
    return failed(std::move(synced).error());
  }
  if (Status closed = file_.close(); !closed.ok()) return failed(std::move(closed).error());
  return std::move(staged_);
}

}  // namespace kelvarin::common::atomic_write
