// What the memory service's start-up decides before it serves: which store folders it finds, the
// pipeline options its command line gives, and the workspace identity clients check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "local_ipc/client.hpp"
#include "server/startup.hpp"
#include "server/workspaces.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::server {
namespace {

namespace fs = std::filesystem;
using segments::routing::SegmentRoutingStrategy;

// Builds a folder the search can accept. create_directories also makes missing parents, so the
// first call creates .kelvarin itself. The metadata holds just an empty object, which is enough
// for the folder to be found.
void st_store(const fs::path& dir, bool with_metadata = true) {
  fs::create_directories(dir);
  if (with_metadata) std::ofstream(dir / "metadata.json") << "{}";
}

// Keeps the order of the paths, so a comparison with a literal list checks the sorting as well as
// the selection.
std::vector<std::string> st_names(const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const fs::path& path : paths)
    names.push_back(path.filename().string());
  return names;
}

TEST(StartupTest, StoreFoldersAreFoundByNameAndMetadata) {
  testing::TempDir root("startup-discover");
  const fs::path state = root.path() / ".kelvarin";
  st_store(state / "workspace-memory");
  st_store(state / "codex-mcp-index");
  st_store(state / "claude-mcp-index");
  st_store(state / "claude-memory");
  st_store(state / "memory");                 // not a store folder name
  st_store(state / "beta-mcp-index", false);  // no metadata.json
  std::ofstream(state / "file-memory") << "not a folder";
  // The folders were created with workspace-memory first, yet they come back in name order. The
  // search is given the root and looks in .kelvarin below it.
  EXPECT_EQ(st_names(discover_index_paths(root.path())),
            (std::vector<std::string>{"claude-mcp-index", "claude-memory", "codex-mcp-index",
                                      "workspace-memory"}));
  // A root that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(discover_index_paths(root.path() / "missing").empty());
}

TEST(StartupTest, PipelineOptionsFollowTheLayoutSwitches) {
  using Kind = pipeline::config::IndexMode::Kind;
  const auto routing = SegmentRoutingStrategy::CoverageLocal;
  struct Row {
    const char* name;
    std::optional<uint64_t> adaptive;
    bool single, global, fuse, rerank;
    Kind kind;
    uint64_t top_n;
    uint64_t max_n;
    bool fused, reranked;
  };
  // The largest uint64_t serves as the segment limit for a global search, so that no count of
  // segments can exceed it.
  const uint64_t every = std::numeric_limits<uint64_t>::max();
  // The adaptive count takes effect when it is above 5 and neither single nor global is set: 8
  // gives top_n 5 and max_n 8, while 5 falls back to Segmented with max_n 0. In the last row fuse
  // is true and rerank false, yet the result is unfused and reranked.
  for (const Row& row : std::vector<Row>{
           {"defaults", std::nullopt, false, false, false, true, Kind::Segmented, 5, 0, false,
            true},
           {"adaptive 8", 8, false, false, true, false, Kind::Adaptive, 5, 8, true, false},
           {"adaptive 5 is not above 5", 5, false, false, false, true, Kind::Segmented, 5, 0, false,
            true},
           {"global turns adaptive off", 8, false, true, false, true, Kind::Segmented, every, 0,
            false, true},
           {"single ignores the rest", 8, true, true, true, false, Kind::Single, 0, 0, false,
            true}}) {
    // Four plain bools follow each other here, so a swapped pair would still compile; keep the
    // order of Row's fields.
    const pipeline::config::PipelineOptions options = memory_pipeline_options(
        row.adaptive, row.single, row.global, row.fuse, row.rerank, routing);
    EXPECT_EQ(options.index_mode.kind, row.kind) << row.name;
    EXPECT_EQ(options.index_mode.segment_top_n, row.top_n) << row.name;
    EXPECT_EQ(options.index_mode.adaptive_segment_max_n, row.max_n) << row.name;
    EXPECT_EQ(options.fuse_global, row.fused) << row.name;
    EXPECT_EQ(options.conversational_rerank, row.reranked) << row.name;
  }
  EXPECT_EQ(provider_memory_ignore_paths(),
            (std::vector<std::string>{"node_modules", "target", "dist", "build", "vendor",
                                      "coverage", ".git"}));
}

TEST(StartupTest, TheWorkspaceIdentityIsTheCanonicalPathsDigest) {
  testing::TempDir root("startup-identity");
  fs::create_directory_symlink(root.path(), root.path() / "link");
  // The expected digest also starts from the canonical path, because the temporary folder may
  // itself be reached through a link.
  const std::string expected = common::hash::sha256_hex(fs::canonical(root.path()).string());
  EXPECT_EQ(local_ipc::workspace_identity(root.path() / "link"), expected);
  EXPECT_EQ(local_ipc::workspace_identity(root.path()), expected);
}

}  // namespace
}  // namespace kelvarin::server
