// How the resident service opens a workspace it owns: the pipeline options derived from its
// command line, the fixed ignore list of provider memory, and the owner service of a workspace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "pipeline/config.hpp"
#include "segments/routing/strategy.hpp"
#include "services/memory_service.hpp"

namespace kelvarin::executables::server {

// "node_modules", "target", "dist", "build", "vendor", "coverage", ".git", in this order: left
// out of the workspace fingerprint, the page walk and the watcher.
std::vector<std::string> provider_memory_ignore_paths();

// The pipeline options of the service's stores. With `single_index`: the single-index layout,
// fusion off, conversational follow-ups on, the other inputs ignored. Otherwise the segmented
// layout routed by `routing` to 5 segments (every segment with `global_index`), adaptive up to
// `adaptive_max_n` when that is above 5 and `global_index` is off; fusion is `fuse_global`,
// conversational follow-ups `conversational_rerank`. The caller sets the content language.
pipeline::config::PipelineOptions memory_pipeline_options(
    std::optional<uint64_t> adaptive_max_n, bool single_index, bool global_index, bool fuse_global,
    bool conversational_rerank, segments::routing::SegmentRoutingStrategy routing);

// The owner service of the workspace at `root`: the shared memory store "<root>/.kelvarin/memory"
// with the workspace-document store at `store_path` retained inside it, re-indexed with the
// Markdown pages outside the provider ignore list when the pages changed. Blocking; the caller
// holds the workspace owner lock.
Result<services::MemoryService> open_workspace_owner_at(const std::filesystem::path& root,
                                                        const std::filesystem::path& store_path,
                                                        pipeline::config::PipelineOptions options);

}  // namespace kelvarin::executables::server
