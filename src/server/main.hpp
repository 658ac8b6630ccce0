// Program body "server": the resident memory service of one workspace. It owns the workspace's
// memory store, serves the memory HTTP API on a loopback TCP address (or, as a resident service,
// on the workspace's local transports) and stages every write through its writer thread.
#pragma once

#include <filesystem>
#include <vector>

#include "common/error.hpp"

namespace kelvarin::server {

// Reads the process arguments and the current directory itself; returns once serving has ended
// and the writer is flushed, or with the first start-up error.
Status main();

// The memory-store folders under "<root>/.kelvarin": directories holding a regular file
// "metadata.json" whose names are "workspace-memory" or end in "-mcp-index" or "-memory", in
// ascending path order. Empty when the folder cannot be read.
std::vector<std::filesystem::path> discover_index_paths(const std::filesystem::path& root);

}  // namespace kelvarin::server
