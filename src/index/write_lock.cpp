#include "index/write_lock.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/unicode.hpp"
#include "fulltext/error.hpp"

namespace kelvarin::index::write_lock {

namespace {

struct SplitPath {
  std::string parent;               // "" when the path has no parent
  std::optional<std::string> name;  // the final component when it is a plain name
};

// Splits a path into its parent and final name: empty components vanish, and so does "." except
// at the very start of a relative path; a path ending in "." or "..", and the root, have no final
// name; the root has no parent.
SplitPath split_path(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && (part != "." || i == 0)) parts.push_back(part);
    i = j + 1;
  }
  SplitPath out;
  if (parts.empty()) return out;
  if (parts.back() != "." && parts.back() != "..") out.name = std::string(parts.back());
  parts.pop_back();
  if (absolute) out.parent.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.parent.push_back('/');
    out.parent.append(parts[k]);
  }
  return out;
}

}  // namespace

std::string lock_parent_directory(std::string_view directory) {
  SplitPath split = split_path(directory);
  return split.parent.empty() ? std::string(".") : split.parent;
}

std::string lock_file_path(std::string_view directory) {
  SplitPath split = split_path(directory);
  const std::string name =
      split.name ? common::unicode::from_utf8_lossy(*split.name) : std::string("index");
  std::string parent = split.parent.empty() ? std::string(".") : split.parent;
  if (parent.back() != '/') parent.push_back('/');
  return fmt::format("{}.{}.vostrel-writer.lock", parent, name);
}

Result<PersistentIndexWriteLock> PersistentIndexWriteLock::acquire(std::string_view directory,
                                                                   LockTiming timing,
                                                                   const LockSeams& seams) {
  const std::string parent = lock_parent_directory(directory);
  KELVARIN_TRY_STATUS(common::files::create_private_directories(parent));
  const std::string path = lock_file_path(directory);
  const auto failed = [&](const Error& cause) {
    return Error::with_code(
        cause.code(),
        fmt::format("locking the full-text index writer lock {}: {}", path, cause.to_string()),
        cause.os_error());
  };
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto file = common::lock_file::open_lock_file(path);
    if (!file.ok()) return failed(file.error());
    // The identity of the opened file, to compare with the path's once the lock is held.
    struct stat opened {};
    if (::fstat(file->get(), &opened) != 0) return failed(Error::from_errno(errno));
    if (seams.after_open) seams.after_open(path);
    auto tried = common::lock_file::LockFile::try_lock(std::move(*file), path);
    if (!tried.ok()) return failed(tried.error());
    if (*tried) {
      // A sweep that removed the directory unlinks its lock file while holding the lock, and a
      // later writer creates a new one: a lock on the old file would exclude nobody.
      struct stat named {};
      if (::lstat(path.c_str(), &named) == 0) {
        if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
          return PersistentIndexWriteLock(std::move(**tried));
        }
      } else if (errno != ENOENT) {
        return failed(Error::from_errno(errno));
      }
      continue;  // dropped with `tried`; lock the file now at the path
    }
    if (std::chrono::steady_clock::now() - start >= timing.timeout) {
      return Error(ErrorCode::kTimedOut,
                   fmt::format("timed out waiting for the full-text index writer lock {}", path));
    }
    std::this_thread::sleep_for(timing.poll_interval);
  }
}

bool is_file_collision(const Error& error) {
  // The engine's error kind travels with the error through every context added on the way up,
  // so looking at the error once covers its whole chain of causes. A stray EEXIST of some other
  // file operation is not the engine's kind and is not retried.
  return fulltext::is_kind(error, fulltext::ErrorKind::kFileAlreadyExists);
}

Status with_guarded_index_writer(fulltext::Index& index,
                                 const std::optional<std::string>& directory,
                                 size_t memory_budget_bytes, const OpenOrCreateStep& open_or_create,
                                 const PopulateStep& populate, const GuardedWriteOptions& options) {
  bool first_attempt = true;
  for (;;) {
    std::optional<PersistentIndexWriteLock> lock;
    if (directory) {
      KELVARIN_ASSIGN_OR_RETURN(PersistentIndexWriteLock held,
                                PersistentIndexWriteLock::acquire(*directory, options.timing));
      lock.emplace(std::move(held));
    }
    Status attempt = [&]() -> Status {
      if (directory) {
        KELVARIN_ASSIGN_OR_RETURN(OpenedIndex opened, open_or_create(*directory, index.schema()));
        index = std::move(opened.index);
        // A kept index already holds every document, also on the retry: whatever made it current
        // (the failed attempt's own commit, or another writer between the attempts) wrote them,
        // and adding them again would index each one twice.
        if (opened.kept) return ok_status();
      }
      KELVARIN_ASSIGN_OR_RETURN(fulltext::IndexWriter writer,
                                index.writer(memory_budget_bytes, options.writer_options));
      if (directory) KELVARIN_TRY_STATUS(writer.garbage_collect_files());
      return populate(writer);  // the writer is given up on return, with or without an error
    }();
    lock.reset();
    if (attempt.ok()) return attempt;
    Error error = std::move(attempt).error();
    if (first_attempt && directory && is_file_collision(error)) {
      first_attempt = false;
      continue;
    }
    if (is_file_collision(error)) {
      return Error(fmt::format(
          "the full-text index hit a duplicate component file after recovery; index write was "
          "not completed: {}",
          error.message()));
    }
    return error;
  }
}

}  // namespace kelvarin::index::write_lock
