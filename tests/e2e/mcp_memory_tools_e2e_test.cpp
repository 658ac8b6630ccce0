// The memory tools as an agent uses them through the MCP SDK
// (tests/e2e/mcp_client/memory_tools.mjs, skipped when its packages are not installed), against the
// Claude Code MCP server and a running resident service, in a workspace where no hook has marked a
// session active: writing with only the required arguments, listing and finding what was written,
// board tools without board_id, and correcting one of two copies of a fact.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;

TEST(McpMemoryTools, AnAgentWithoutASessionWritesListsFindsAndCorrectsMemories) {
  const fs::path client = fs::path(KELVARIN_TESTS_DIR) / "e2e" / "mcp_client";
  if (!fs::exists(client / "node_modules" / "@modelcontextprotocol" / "sdk") ||
      !fs::exists("/usr/bin/node")) {
    GTEST_SKIP() << "the MCP SDK is not installed (scripts/setup-deps runs npm ci in " << client
                 << ")";
  }
  TempDir workspace("mcp-memory-tools");
  const fs::path root = fs::canonical(workspace.path());
  se_write(root / "notes.md", "# Notes\n\nNothing about exports or billing here.\n");
  ServerProcess resident({"--resident-server"}, KELVARIN_BINARY, root);
  ASSERT_TRUE(resident.wait_for(".sock\n")) << resident.err();

  const ProgramRun run = run_program(
      "/usr/bin/node", {(client / "memory_tools.mjs").string(), KELVARIN_BINARY, root.string()},
      nullptr, client, std::chrono::minutes(2));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(resident.finish(true), 0) << resident.err();
}

}  // namespace
}  // namespace kelvarin::testing
