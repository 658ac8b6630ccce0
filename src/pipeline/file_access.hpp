// Opening files for reading without ever following a symbolic link.
#pragma once

#include <string>

#include "common/error.hpp"
#include "common/files.hpp"

namespace kelvarin::pipeline::file_access {

// Opens the regular file at `path` read-only, walking from "/" (absolute) or "." (relative) one
// component at a time with openat(O_NOFOLLOW), so a symbolic link anywhere on the path fails with
// the operating system's error. The leaf is opened non-blocking, so a FIFO cannot stall the call.
// Fails with "invalid input parameter" (os_error() EINVAL) when no component is left after
// dropping the root and "." ones, for a ".." component or one holding a NUL byte, and when the
// leaf is not a regular file. The caller reads the handle to its end and adds its own context.
Result<common::files::UniqueFd> open_regular_file(const std::string& path);

}  // namespace kelvarin::pipeline::file_access
