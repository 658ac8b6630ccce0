/*
 * Turns the service's settings into pipeline options and opens a workspace's memory service with
 * the shared ignore list.
 */
#include "executables/server/workspaces.hpp"

#include <limits>
#include <utility>

namespace kelvarin::executables::server {

std::vector<std::string> provider_memory_ignore_paths() {
  return {"node_modules", "target", "dist", "build", "vendor", "coverage", ".git"};
}

pipeline::config::PipelineOptions memory_pipeline_options(
    std::optional<uint64_t> adaptive_max_n, bool single_index, bool global_index, bool fuse_global,
    bool conversational_rerank, segments::routing::SegmentRoutingStrategy routing) {
  using pipeline::config::IndexMode;
  pipeline::config::PipelineOptions options;
  // Returns early, so the routing and fusion inputs below cannot alter this layout.
  if (single_index) {
    options.index_mode = IndexMode::single();
    options.fuse_global = false;
    options.conversational_rerank = true;
    return options;
  }
  // The largest integer serves as "no limit" on segments.
  const uint64_t top_n = global_index ? std::numeric_limits<uint64_t>::max() : 5;
  // A maximum of 8 gives adaptive routing from 5 to 8; a maximum of 5 leaves no room to grow and
  // stays segmented.
  if (adaptive_max_n && !global_index && *adaptive_max_n > 5) {
    options.index_mode = IndexMode::adaptive(routing, top_n, *adaptive_max_n);
  } else {
    options.index_mode = IndexMode::segmented(routing, top_n);
  }
  options.fuse_global = fuse_global;
  options.conversational_rerank = conversational_rerank;
  return options;
}

Result<services::MemoryService> open_workspace_owner_at(const std::filesystem::path& root,
                                                        const std::filesystem::path& store_path,
                                                        pipeline::config::PipelineOptions options) {
  // One list goes to both the store and the page builder, so they leave out the same directories.
  const std::vector<std::string> ignore = provider_memory_ignore_paths();
  return services::MemoryService::open_workspace_owner_with_options_at(
      root, store_path, "memory", ignore, std::move(options),
      services::markdown_page_builder(services::WalkerLimits{}, ignore));
}

}  // namespace kelvarin::executables::server
