#include "common/atomic_write.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "common/files.hpp"
#include "common/unicode.hpp"

namespace kelvarin::common::atomic_write {

namespace {

constexpr int kTempNameAttempts = 1000;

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

Status write_bytes_file_atomic_with_permissions(const std::string& path, std::string_view bytes,
                                                bool owner_only) {
  return write_bytes_file_atomic_with_seams(path, bytes, owner_only, AtomicWriteSeams{});
}

Status write_bytes_file_atomic_with_seams(const std::string& path, std::string_view bytes,
                                          bool owner_only, const AtomicWriteSeams& seams) {
  KELVARIN_TRY_STATUS(ensure_safe_output_path(path));
  if (seams.after_guard) seams.after_guard();
  KELVARIN_ASSIGN_OR_RETURN(common::files::ParentDir parent,
                            common::files::open_parent_dir(path, /*create_missing=*/true, 0777));
  const int dir = parent.dir.get();

  const std::string base = common::unicode::is_valid_utf8(parent.leaf) ? parent.leaf : "output";
  const uint64_t pid = seams.pid ? *seams.pid : static_cast<uint64_t>(::getpid());
  const TempStamp stamp = seams.stamp ? *seams.stamp : now_stamp();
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

  // Exclusive creation: a concurrent writer that picked the same name gets an error instead of
  // sharing the file, and a link planted under the name is never followed.
  int fd;
  do {
    fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  owner_only ? 0600 : 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::from_errno(errno);
  common::files::UniqueFd file(fd);

  // From here on a failure removes the temporary file so that failed writes leave no litter.
  auto fail = [&](Error error) -> Status {
    file.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return error;
  };
  if (seams.after_temp_created) {
    Status hooked = seams.after_temp_created(file.get());
    if (!hooked.ok()) return fail(std::move(hooked).error());
  }
  if (Status s = common::files::write_all(file.get(), bytes); !s.ok()) return fail(std::move(s).error());
  if (Status s = common::files::sync_fd(file.get()); !s.ok()) return fail(std::move(s).error());
  if (Status s = file.close(); !s.ok()) return fail(std::move(s).error());
  if (::renameat(dir, temp.c_str(), dir, parent.leaf.c_str()) != 0) {
    return fail(Error::from_errno(errno));
  }
  // The rename is only durable once the directory holding both names is flushed.
  KELVARIN_TRY_STATUS(common::files::sync_fd(dir));
  return parent.dir.close();
}

}  // namespace kelvarin::common::atomic_write
