// A full disk without root: writes to chosen files fail with ENOSPC after part of their bytes, and
// the free-space probe answers a chosen figure. Both through the fault points of common/files.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/files.hpp"

namespace kelvarin::testing {

// The name (last component) of the file open as `fd`, or "" when it cannot be told.
inline std::string name_of_fd(int fd) {
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  std::string_view path(target, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Whether `name` is a temporary file of the crash-safe writer for the file named `target`.
inline bool is_temporary_of(std::string_view name, std::string_view target) {
  return name.size() > target.size() + 2 && name[0] == '.' &&
         name.substr(1, target.size()) == target && name[target.size() + 1] == '.' &&
         name.ends_with(".tmp");
}

// While it lives, every write to a file whose name `matches` writes `written` bytes at most and
// then fails with ENOSPC, as on a disk that just filled up.
class ScopedWriteFault {
 public:
  explicit ScopedWriteFault(std::function<bool(std::string_view name)> matches, size_t written = 0)
      : hits_(std::make_shared<std::atomic<int>>(0)) {
    common::files::set_write_fault_hook(
        [matches = std::move(matches), written, hits = hits_](
            int fd, std::string_view bytes) -> std::optional<common::files::WriteFault> {
          if (!matches(name_of_fd(fd))) return std::nullopt;
          hits->fetch_add(1);
          return common::files::WriteFault{std::min(written, bytes.size()), ENOSPC};
        });
  }
  ~ScopedWriteFault() { common::files::set_write_fault_hook(nullptr); }
  ScopedWriteFault(const ScopedWriteFault&) = delete;
  ScopedWriteFault& operator=(const ScopedWriteFault&) = delete;

  // How many writes failed so far.
  int hits() const { return hits_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> hits_;
};

// While it lives, every file system has `available` bytes free.
class ScopedFreeSpace {
 public:
  explicit ScopedFreeSpace(uint64_t available) {
    common::files::set_space_probe(
        [available](const std::string&) -> Result<uint64_t> { return available; });
  }
  ~ScopedFreeSpace() { common::files::set_space_probe(nullptr); }
  ScopedFreeSpace(const ScopedFreeSpace&) = delete;
  ScopedFreeSpace& operator=(const ScopedFreeSpace&) = delete;
};

}  // namespace kelvarin::testing
