// The update state of one installation and the files around it: the state file and its lock in
// the user's cache directory, and the markers that the installers leave beside the executable.
//
// Every installation (every executable path) has its own state file, named by a hash of the
// executable's canonical path. All readers and writers of the state take the lock without waiting
// and skip their turn when it is busy.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kelvarin::services::updater {

// Beside the executable: presence only, left by the project's own installer.
inline constexpr std::string_view kManagedMarker = ".kelvarin-managed";
// Beside the executable: the install method word, surrounding white space ignored.
inline constexpr std::string_view kInstallMethodMarker = "kelvarin-install-method";
// Beside the executable: decimal seconds since the Unix epoch of the last interactive check.
inline constexpr std::string_view kThrottleFile = ".kelvarin-last-update-check";

struct UpdateState {
  // Seconds since the Unix epoch of the last release lookup (0 when the clock was unusable).
  std::uint64_t checked_at = 0;
  // The program version that made that lookup.
  std::string checked_current_version;
  // The newer release that lookup found; nothing when none was newer.
  std::optional<std::string> latest_version;
  // The installation's install method word ("" when never set).
  std::string install_method;
  // The release whose notice was last given; nothing when never.
  std::optional<std::string> notified_version;

  bool operator==(const UpdateState&) const = default;
};

// The compact JSON object, keys in field order, absent versions as null.
std::string state_json(const UpdateState& state);
// Reads that object: the three plain fields are required, the two versions may be missing or null,
// unknown keys are ignored. Nothing when the text is not such an object.
std::optional<UpdateState> parse_state(std::string_view text);

// Seconds since the Unix epoch by common::clock; 0 when the clock is before the epoch.
std::uint64_t now_seconds();

// The running executable's path, as the system reports it.
Result<std::filesystem::path> current_executable();

// The updater's folder in the user's cache: "$XDG_CACHE_HOME/kelvarin" when that variable holds
// an absolute path, else "$HOME/.cache/kelvarin" ("$HOME/Library/Caches/Kelvarin" on macOS) when
// HOME holds one; otherwise there is none.
std::optional<std::filesystem::path> cache_dir();

// SipHash-1-3 under the zero key of the canonical path (the path as given when it cannot be made
// canonical): the bytes of each component in order (empty and "." components skipped), then the
// total of their lengths as 8 bytes little-endian.
std::uint64_t executable_hash(const std::filesystem::path& executable);

// "{cache}/update-{16 hex digits of executable_hash}.json"; nothing without a cache folder.
std::optional<std::filesystem::path> state_path(const std::filesystem::path& executable);

// The state at `path`, read without following a symbolic link; nothing when it is absent, cannot
// be read or does not parse.
std::optional<UpdateState> read_state(const std::filesystem::path& path);

// Replaces the state file through the crash-safe writer, owner-only (0600). Fails with "update
// cache path has no parent" for a path without a directory part, else with the writer's error.
Status write_state(const std::filesystem::path& path, const UpdateState& state);

// The held update lock: "update-{hash}.lock" beside the state file, which exists while the lock is
// held. Releasing (or destroying) the value deletes that file, unless someone has since put
// another file in its place (after breaking this lock as stale). Move-only.
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  const std::filesystem::path& path() const { return path_; }
  // Deletes the lock file (errors ignored). Nothing more happens on destruction.
  void release();

 private:
  friend std::optional<FileLock> try_lock(const std::filesystem::path& state_path);
  FileLock(std::filesystem::path path, const struct stat& created);

  std::filesystem::path path_;
  // The lock file this value created: device, inode and change time (an inode number may be
  // reused by a file made after this one was deleted; its change time then differs).
  dev_t device_ = 0;
  ino_t inode_ = 0;
  struct timespec changed_ {};
  bool held_ = false;
};

// Takes the update lock of `state_path` without waiting: creates the state's folder (0700 when
// new), then the lock file exclusively and without following a link (mode 0600). A lock file at
// least the settings' stale age old (300 seconds) is deleted and the creation tried once more.
// Nothing when the lock is busy or cannot be taken.
std::optional<FileLock> try_lock(const std::filesystem::path& state_path);

// The install method words this system writes and reads: "npm", "pip", "pipx", "standalone"; and
// "unknown" for an installation of no known source.
bool is_install_method_word(std::string_view word);

// How the executable at `executable` was installed, first match wins: "pipx" for a path holding
// "/pipx/venvs/" (or with backslashes); the install-method marker's word when it is one of "npm",
// "pip", "pipx", "standalone"; "standalone" when the managed marker is there; else nothing.
std::optional<std::string> install_method(const std::filesystem::path& executable);

// Whether the managed marker is a regular file in `dir` (a symbolic link is not the installer's).
bool has_managed_marker(const std::filesystem::path& dir);

// The install source that notices name and installs act on: the state's method word when it holds
// one, else the detected method, else "unknown".
std::string install_source(const UpdateState& state, const std::filesystem::path& executable);

}  // namespace kelvarin::services::updater
