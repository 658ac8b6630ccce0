// The paths an agent hook settles: canonical forms, containment by whole path components, and the
// workspace's shared memory folder.
#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace kelvarin::integrations::hook_paths {

// The canonical form of `path`, or the system's error (its message alone).
Result<std::filesystem::path> canonical(const std::filesystem::path& path);
// Whether `candidate` is `root` or lies below it, by whole path components (both canonical).
bool within(const std::filesystem::path& candidate, const std::filesystem::path& root);
// Whether `path` is a folder (a symbolic link to one counts); false when it cannot be examined.
bool is_directory(const std::filesystem::path& path);
// The workspace's shared memory folder, `.kelvarin/memory` under `root`.
std::filesystem::path shared_memory_root(const std::filesystem::path& root);

}  // namespace kelvarin::integrations::hook_paths
