// The resident memory service's start-up and shutdown around serving: the settings file merged
// under the command line, the project root and its owner lock, the primary workspace's stores,
// watcher, writer and refresh task, the registry of further workspaces, then serving (on the
// local transports as a resident service, else on TCP) until a signal, and the flush of what the
// writer accepted before the workspace is given up.
#pragma once

#include <filesystem>
#include <vector>

#include "common/error.hpp"
#include "server/args.hpp"

namespace kelvarin::server {

// Runs the service that `args` configure, reading the current directory where they name no
// project root; returns once serving has ended and the writer is flushed, or with the first
// start-up error.
Status run(const Args& args);

// The memory-store folders under "<root>/.kelvarin": directories holding a regular file
// "metadata.json" whose names are "workspace-memory" or end in "-mcp-index" or "-memory", in
// ascending path order. Empty when the folder cannot be read.
std::vector<std::filesystem::path> discover_index_paths(const std::filesystem::path& root);

}  // namespace kelvarin::server
