// POSIX building blocks shared by everything that keeps state on disk: an owning descriptor, the
// walk that reaches a file's parent directory without following symbolic links, and the small
// read/write/flush loops that every caller would otherwise write again.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::common::files {

// kelvarin's own state (stores, caches, everything under a project's `.kelvarin`, its files in the
// user's cache folder) holds memories and page text in clear: its folders are created 0700 and its
// files 0600, so that no other user can read them even for a moment. A folder or file that is
// already there keeps its mode. What the user owns (their pages, exports they asked for, agents'
// settings) is created with 0777 or 0666 less the umask instead.
inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Owns one open file descriptor and closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing; the caller closes the returned descriptor.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (errors ignored) and takes `fd`.
  void reset(int fd = -1);
  // Closes the held descriptor and reports a failure of close(2). Empty afterwards either way.
  Status close();

 private:
  int fd_ = -1;
};

// The components of `path` that name something: empty components (repeated or trailing slashes)
// and "." are dropped; ".." is kept for the caller to judge.
std::vector<std::string_view> path_components(std::string_view path);

// An open parent directory and the name of the path's final component inside it.
struct ParentDir {
  UniqueFd dir;
  std::string leaf;
};

// Opens the directory that holds the final component of `path`, one component at a time from
// "/" (absolute path) or the current directory (relative path), every step with
// openat(O_DIRECTORY|O_NOFOLLOW): a symbolic link or a non-directory anywhere among the parents
// fails with the operating system's error (ELOOP / ENOTDIR) instead of being followed. With
// `create_missing`, a missing component is created with mkdirat(`dir_mode`, filtered by the
// umask); an existing one is accepted. The caller then opens the leaf with
// openat(dir, leaf, O_NOFOLLOW|...), so a directory swapped for a link after a check cannot
// redirect the open. A path without a final component, or whose final component or any parent
// component is "..", fails with EINVAL before anything is created.
Result<ParentDir> open_parent_dir(std::string_view path, bool create_missing,
                                  mode_t dir_mode = kPrivateDirMode);

// Creates the directory `path` and its missing ancestors, each new one with kPrivateDirMode (as
// `mkdir -p` would, links among the ancestors followed); the ones already there keep their mode.
// A component that exists but is not a directory fails with ENOTDIR; other errors are the
// operating system's, naming the directory ("creating {dir}: {error}").
Status create_private_directories(const std::string& path);

// Opens the directory at `path` that holds private state (copies of page text), creating it with
// mode 0700 when missing. Checked before anything is made in it: a symbolic link ("{path} is a
// symbolic link and is refused", os_error() ELOOP) and a directory of another user ("{path}
// belongs to another user", EPERM) are refused, the link never followed; anything else but a
// directory fails with ENOTDIR. A directory that lets group or others in is
// tightened to its owner's bits only. Other errors are the operating system's.
Result<UniqueFd> open_private_directory(const std::string& path);

// Writes all of `bytes`, repeating partial writes and writes interrupted by a signal.
Status write_all(int fd, std::string_view bytes);

// The length of the complete lines at the start of the open file `fd` whose length is `length`:
// up to and including its last line feed, 0 when it has none. Reads backwards from the end.
Result<uint64_t> complete_lines_length(int fd, uint64_t length);

// Cuts a final line without its line feed (what an append that failed or was killed half-way
// leaves) off the regular file `fd` of `length` bytes, so that the next line appended is not glued
// to it. Returns the new length (`length` when the file ends in a line feed or is empty). Does not
// sync.
Result<uint64_t> cut_torn_tail(int fd, uint64_t length);

// The bytes that the calling process may still write on the file system that holds `path`
// (statvfs: blocks available to unprivileged users times the fragment size).
Result<uint64_t> available_space(const std::string& path);

// Reads from `fd` to its end. Fails with EFBIG when more than `max_bytes` bytes are there, so a
// file that grows without bound cannot exhaust memory.
Result<std::string> read_all(int fd, size_t max_bytes);

// Reads from `fd` to its end in 64 KiB pieces and hands `take` each line without its line feed:
// the pieces between line feeds, a final piece without one included (an empty file has no line,
// and nothing follows a final line feed). A line longer than `max_line` bytes is never held
// whole: `take` gets none in its place. A line is handed over as a view valid for the call only.
Status read_lines(int fd, size_t max_line,
                  const std::function<void(std::optional<std::string_view> line)>& take);

// Flushes a file's (or a directory's) data and metadata to stable storage, retrying when
// interrupted by a signal.
Status sync_fd(int fd);

// Opens the directory `path` read-only and flushes it, so that a rename or create inside it is on
// stable storage. With an open directory handle, call sync_fd on it instead.
Status sync_directory(const std::string& path);

// Opens the regular file at `path` read-only, walking from "/" (absolute) or "." (relative) one
// component at a time with openat(O_NOFOLLOW), so a symbolic link anywhere on the path fails with
// the operating system's error. The leaf is opened non-blocking, so a FIFO cannot stall the call.
// Fails with "invalid input parameter" (os_error() EINVAL) when no component is left after
// dropping the root and "." ones, for a ".." component or one holding a NUL byte, and when the
// leaf is not a regular file. The caller reads the handle to its end and adds its own context.
Result<UniqueFd> open_regular_file(const std::string& path);

// A file opened for appending, with its length when it was opened.
struct AppendFile {
  UniqueFd fd;
  uint64_t length = 0;
};

// Opens `name` in the directory `dir` (a handle, or AT_FDCWD for a path) for appending, creating
// it with `mode` less the umask: never through a symbolic link as its last component, never
// blocking on a FIFO, and only a regular file (else EINVAL). `readable` opens it for reading too.
// A whole line written at once with O_APPEND never interleaves with another writer's.
Result<AppendFile> open_for_append(int dir, const std::string& name, unsigned mode,
                                   bool readable = false);

// ---- fault points for tests ---------------------------------------------------------------------

// A write that fails as a full disk makes it fail: `written` bytes go to the file, then the call
// fails with `error`.
struct WriteFault {
  size_t written = 0;
  int error = ENOSPC;
};
// Consulted by write_all before each write with the descriptor and the bytes still to write; a
// fault it answers happens instead of the write. Process-wide, for tests only; an empty hook
// (the default) costs one relaxed atomic load per write_all.
using WriteFaultHook = std::function<std::optional<WriteFault>(int fd, std::string_view bytes)>;
void set_write_fault_hook(WriteFaultHook hook);

// Replaces statvfs in available_space (an empty probe restores it). For tests only.
using SpaceProbe = std::function<Result<uint64_t>(const std::string& path)>;
void set_space_probe(SpaceProbe probe);

}  // namespace kelvarin::common::files
