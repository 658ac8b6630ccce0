#include "pipeline/file_access.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

namespace kelvarin::pipeline::file_access {

namespace {

Error invalid_input() {
  return Error("invalid input parameter", EINVAL);
}

Result<common::files::UniqueFd> open_at(int dir, std::string_view name, int flags) {
  std::string owned(name);
  int fd;
  do {
    fd = ::openat(dir, owned.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::from_errno(errno);
  return common::files::UniqueFd(fd);
}

}  // namespace

Result<common::files::UniqueFd> open_regular_file(const std::string& path) {
  const bool absolute = !path.empty() && path.front() == '/';
  KELVARIN_ASSIGN_OR_RETURN(common::files::UniqueFd dir,
                            open_at(AT_FDCWD, absolute ? "/" : ".", O_RDONLY | O_CLOEXEC));
  std::vector<std::string_view> parts = common::files::path_components(path);
  if (parts.empty()) return invalid_input();

  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part == ".." || part.find('\0') != std::string_view::npos) return invalid_input();
    if (i + 1 < parts.size()) {
      KELVARIN_ASSIGN_OR_RETURN(
          common::files::UniqueFd next,
          open_at(dir.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      dir = std::move(next);
      continue;
    }
    KELVARIN_ASSIGN_OR_RETURN(
        common::files::UniqueFd file,
        open_at(dir.get(), part, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return Error::from_errno(errno);
    if (!S_ISREG(st.st_mode)) return invalid_input();
    return file;
  }
  return invalid_input();  // unreachable: the loop returns at the last component
}

}  // namespace kelvarin::pipeline::file_access
