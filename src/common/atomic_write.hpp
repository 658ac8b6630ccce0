// Crash-safe writing of whole files and the guard that every writer of state files runs first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/files.hpp"

namespace kelvarin::common::atomic_write {

// Replaces the file at `path` with `bytes` so that a reader sees the complete old or the complete
// new content, never a mix, and after success both the content and the directory entry naming it
// are on stable storage. The content goes into a fresh temporary file beside the target
// (".{name}.{pid}.{stamp}.tmp"), which is flushed and renamed over the target. The new file is
// created with 0666 less the umask, the target's old mode not kept; when `owner_only`, with 0600
// less the umask and less any of those bits the regular file it replaces withholds (a rewrite
// never loosens a private file). The mode is the temporary file's from its creation, so the
// content is never visible under a looser one.
// Missing parent directories are created (0777 less the umask; 0700 when `owner_only`, since
// private files live in private folders). The path is checked with
// ensure_safe_output_path first, and every directory on the way is opened without following
// symbolic links, so a parent swapped for a link after the check cannot redirect the write. On
// failure the target is untouched (unless only the final directory flush failed) and the
// temporary file is removed. A process killed mid-write leaves its temporary file behind; each
// write first removes the target's temporaries whose writer process no longer exists (only
// regular files named exactly so, among the first entries of the directory, never following a
// link). Errors other than the guard's and the name exhaustion are the operating system's,
// without context.
Status write_bytes_file_atomic_with_permissions(const std::string& path, std::string_view bytes,
                                                bool owner_only);

struct AtomicWriteSeams;
class StagingFile;

// A file whose new content is written and flushed under its temporary name beside the target,
// not yet in place: several files staged first and put in place only once all of them were
// written leave the old set whole when one of the writes fails (a full disk, say). commit()
// renames the temporary file over the target and flushes the directory; a value destroyed
// before that (or whose commit failed) removes its temporary file. Move-only.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(StagedFile&& other) noexcept = default;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Puts the content in place under the target's name and flushes the directory. Errors are the
  // operating system's; the target is untouched when the rename failed.
  Status commit();
  // True until committed or discarded.
  bool pending() const { return dir_.valid() && !temp_.empty(); }
  const std::string& path() const { return path_; }

 private:
  friend Result<StagedFile> stage_file(const std::string& path, std::string_view bytes,
                                       bool owner_only, const AtomicWriteSeams& seams);
  friend Result<StagingFile> begin_staging(const std::string& path, bool owner_only,
                                           const AtomicWriteSeams& seams);
  void discard();

  files::UniqueFd dir_;
  std::string temp_;  // the temporary file's name in dir_
  std::string leaf_;  // the target's name in dir_
  std::string path_;  // the target, as given
};

// The first steps of write_bytes_file_atomic_with_permissions (guard, folders, temporary file,
// content, flush), without the rename.
Result<StagedFile> stage_file(const std::string& path, std::string_view bytes, bool owner_only);

// A file being written piece by piece under its temporary name beside the target: the content of
// a large file goes to disk as it is put together instead of being held whole in memory first.
// finish() flushes it and hands back the StagedFile, with the guarantees of stage_file: until then
// nothing is in place, and a value destroyed before (or after a failed call) removes its temporary
// file. After a failed append the file is abandoned: every later call fails. Move-only.
class StagingFile {
 public:
  StagingFile() = default;
  StagingFile(StagingFile&&) noexcept = default;
  StagingFile& operator=(StagingFile&&) noexcept = default;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  // Appends `bytes`.
  Status append(std::string_view bytes);
  // Appends `length` bytes of the open file `source` from `offset`, copied by the kernel where
  // the file systems allow it (else read and written through a small buffer). Fails when `source`
  // ends before them.
  Status append_from(int source, uint64_t offset, uint64_t length);
  // The bytes appended so far.
  uint64_t size() const { return size_; }
  // Flushes the content and closes the file; the result is put in place by its commit().
  Result<StagedFile> finish();

 private:
  friend Result<StagingFile> begin_staging(const std::string& path, bool owner_only,
                                           const AtomicWriteSeams& seams);
  Error failed(Error error);
  // Asks the system to start writing what was appended since the last call once enough has
  // gathered, so that the flush at the end waits only for the tail.
  void start_writeback();

  StagedFile staged_;
  files::UniqueFd file_;
  uint64_t size_ = 0;
  uint64_t writeback_from_ = 0;
};

// The first steps of stage_file (guard, folders, an empty temporary file), for content appended
// later.
Result<StagingFile> begin_staging(const std::string& path, bool owner_only);

// Refuses an output path that is a directory (following links), a symbolic link, has a ".."
// component in its parent part, or has a symbolic link among its parent directories (walked from
// "/" or the current directory). A path that does not exist yet passes. Creates nothing.
Status ensure_safe_output_path(const std::string& path);

// ---- seams for tests ----------------------------------------------------------------------------

// The wall-clock part of temporary names: nanoseconds since the Unix epoch.
using TempStamp = unsigned __int128;

// ".{base}.{pid}.{stamp}.tmp", all numbers in decimal.
std::string temporary_file_name(std::string_view base, uint64_t pid, TempStamp stamp);

struct AtomicWriteSeams {
  std::optional<uint64_t> pid;     // instead of the process id
  std::optional<TempStamp> stamp;  // instead of the clock
  // Runs after the guard passed and before any directory is opened.
  std::function<void()> after_guard;
  // Runs once the temporary file exists, before the content is written; an error it returns
  // fails the write there.
  std::function<Status(int temp_fd)> after_temp_created;
};

// write_bytes_file_atomic_with_permissions with the given seams.
Status write_bytes_file_atomic_with_seams(const std::string& path, std::string_view bytes,
                                          bool owner_only, const AtomicWriteSeams& seams);

// stage_file with the given seams.
Result<StagedFile> stage_file(const std::string& path, std::string_view bytes, bool owner_only,
                              const AtomicWriteSeams& seams);

// begin_staging with the given seams.
Result<StagingFile> begin_staging(const std::string& path, bool owner_only,
                                  const AtomicWriteSeams& seams);

}  // namespace kelvarin::common::atomic_write
