#include "services/updater/state.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "common/ascii.hpp"
#include "common/atomic_write.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json.hpp"
#include "services/updater/settings.hpp"

namespace kelvarin::services::updater {

namespace fs = std::filesystem;
namespace json = common::json;

namespace {

constexpr size_t kMaxStateBytes = 64 * 1024;
constexpr size_t kMaxMarkerBytes = 4096;

// An environment variable that names an absolute folder; relative or empty values are ignored,
// so state never lands in whatever the working directory happens to be.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

// A small regular file read without following a symbolic link; nothing on any failure.
std::optional<std::string> read_small_file(const fs::path& path, size_t max_bytes) {
  auto fd = common::files::open_regular_file(path.string());
  if (!fd.ok()) return std::nullopt;
  auto bytes = common::files::read_all(fd->get(), max_bytes);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

fs::path lock_path_of(const fs::path& state_path) {
  fs::path lock = state_path;
  lock.replace_extension("lock");
  return lock;
}

}  // namespace

std::string state_json(const UpdateState& state) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("checked_at").u64(state.checked_at);
  w.key("checked_current_version").string(state.checked_current_version);
  w.key("latest_version");
  state.latest_version ? w.string(*state.latest_version) : w.null();
  w.key("install_method").string(state.install_method);
  w.key("notified_version");
  state.notified_version ? w.string(*state.notified_version) : w.null();
  w.end_object();
  return out;
}

std::optional<UpdateState> parse_state(std::string_view text) {
  auto doc = json::Document::parse(text);
  if (!doc.ok() || !doc->root().is_object()) return std::nullopt;
  UpdateState state;
  Status read = json::read_struct(
      doc->root(), "UpdateState", json::field("checked_at", state.checked_at),
      json::field("checked_current_version", state.checked_current_version),
      json::field("latest_version", state.latest_version, json::Presence::kOptional),
      json::field("install_method", state.install_method),
      json::field("notified_version", state.notified_version, json::Presence::kOptional));
  if (!read.ok()) return std::nullopt;
  return state;
}

std::uint64_t now_seconds() {
  const std::int64_t seconds = common::clock::unix_seconds(common::clock::now());
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

Result<fs::path> current_executable() {
  return settings()->executable_path();
}

std::optional<fs::path> cache_dir() {
  if (auto xdg = absolute_env("XDG_CACHE_HOME")) return *xdg / "kelvarin";
  if (auto home = absolute_env("HOME")) {
#if defined(__APPLE__)
    return *home / "Library" / "Caches" / "Kelvarin";
#else
    return *home / ".cache" / "kelvarin";
#endif
  }
  return std::nullopt;
}

std::uint64_t executable_hash(const fs::path& executable) {
  std::error_code ec;
  fs::path canonical = fs::canonical(executable, ec);
  const std::string text = ec ? executable.string() : canonical.string();
  common::hash::SipHasher13 h;
  std::uint64_t total = 0;
  for (std::string_view component : common::files::path_components(text)) {
    h.write(component);
    total += component.size();
  }
  h.write_u64(total);
  return h.finish();
}

std::optional<fs::path> state_path(const fs::path& executable) {
  auto dir = cache_dir();
  if (!dir) return std::nullopt;
  return *dir / ("update-" + common::hash::hex_u64(executable_hash(executable)) + ".json");
}

std::optional<UpdateState> read_state(const fs::path& path) {
  auto text = read_small_file(path, kMaxStateBytes);
  if (!text) return std::nullopt;
  return parse_state(*text);
}

Status write_state(const fs::path& path, const UpdateState& state) {
  if (!path.has_parent_path()) return Error("update cache path has no parent");
  return common::atomic_write::write_bytes_file_atomic_with_permissions(path.string(),
                                                                        state_json(state), true);
}

// ---- lock ---------------------------------------------------------------------------------------

FileLock::FileLock(std::filesystem::path path, const struct stat& created)
    : path_(std::move(path)),
      device_(created.st_dev),
      inode_(created.st_ino),
      changed_(created.st_ctim),
      held_(true) {}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)),
      device_(other.device_),
      inode_(other.inode_),
      changed_(other.changed_),
      held_(std::exchange(other.held_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    device_ = other.device_;
    inode_ = other.inode_;
    changed_ = other.changed_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() {
  if (!std::exchange(held_, false)) return;
  // A holder that outlived the stale age may have lost its lock to another process; that
  // process's lock file is not ours to delete.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_ &&
      st.st_ctim.tv_sec == changed_.tv_sec && st.st_ctim.tv_nsec == changed_.tv_nsec) {
    ::unlink(path_.c_str());
  }
}

std::optional<FileLock> try_lock(const fs::path& state_path) {
  if (state_path.has_parent_path() &&
      !common::files::create_private_directories(state_path.parent_path().string()).ok()) {
    return std::nullopt;
  }
  const fs::path lock = lock_path_of(state_path);
  int create_error = 0;
  auto create = [&lock, &create_error]() -> std::optional<FileLock> {
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          common::files::kPrivateFileMode);
    if (fd < 0) {
      create_error = errno;
      return std::nullopt;
    }
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!known) {
      ::unlink(lock.c_str());
      return std::nullopt;
    }
    return FileLock(lock, st);
  };
  if (auto held = create()) return held;
  if (create_error != EEXIST) return std::nullopt;

  struct stat st {};
  if (::lstat(lock.c_str(), &st) != 0) return std::nullopt;
  const auto modified =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const auto now = common::clock::now().time_since_epoch();
  if (now - modified < settings()->lock_stale_after) return std::nullopt;
  ::unlink(lock.c_str());
  return create();
}

// ---- install method -----------------------------------------------------------------------------

bool is_install_method_word(std::string_view word) {
  return word == "npm" || word == "pip" || word == "pipx" || word == "standalone" ||
         word == "unknown";
}

bool has_managed_marker(const fs::path& dir) {
  struct stat st {};
  return ::lstat((dir / kManagedMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> install_method(const fs::path& executable) {
  if (!executable.has_parent_path()) return std::nullopt;
  const fs::path dir = executable.parent_path();
  const std::string text = executable.string();
  if (text.find("/pipx/venvs/") != std::string::npos ||
      text.find("\\pipx\\venvs\\") != std::string::npos) {
    return "pipx";
  }
  if (auto marker = read_small_file(dir / kInstallMethodMarker, kMaxMarkerBytes)) {
    const std::string_view word = common::ascii::trim_space(*marker);
    if (word == "npm" || word == "pip" || word == "pipx" || word == "standalone") {
      return std::string(word);
    }
  }
  if (has_managed_marker(dir)) return "standalone";
  return std::nullopt;
}

std::string install_source(const UpdateState& state, const fs::path& executable) {
  // Only the words this system writes: the state file's text reaches the agent's notice.
  if (is_install_method_word(state.install_method)) return state.install_method;
  if (auto detected = install_method(executable)) return *detected;
  return "unknown";
}

}  // namespace kelvarin::services::updater
