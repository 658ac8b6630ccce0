// The MCP server that Claude Code and Codex start, driven as agents drive it: raw JSON-RPC over
// its pipes (tests/e2e/mcp_raw_client.py: exact replies in both framings, the tool list against
// its golden file, the framing limits), the TypeScript MCP SDK against a running resident
// (tests/e2e/mcp_client, skipped when its packages are not installed), and the call history that
// every tool call lands in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test runs the built program or a client script as a child process and judges it by its exit
// status, its captured output and what it leaves in a temporary workspace. The two script-driven
// tests leave the detailed checks to the script, so status 0 is the verdict and both output
// streams are printed on failure. The other two write JSON-RPC lines to a file, give it to the
// serve mode as input and inspect the replies after the process has ended.
const fs::path kMfeTests = KELVARIN_TESTS_DIR;

TEST(McpFrontEnd, RawJsonRpcOverPipes) {
  TempDir root("mcp-raw");
  const ProgramRun run =
      run_program("/usr/bin/python3",
                  {(kMfeTests / "e2e" / "mcp_raw_client.py").string(), KELVARIN_BINARY,
                   fs::canonical(root.path()).string(),
                   (kMfeTests / "e2e" / "golden" / "mcp_tools_list.json").string()},
                  nullptr, {}, std::chrono::minutes(5));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

TEST(McpFrontEnd, TheMcpSdkClientUsesEveryKindOfTool) {
  const fs::path client = kMfeTests / "e2e" / "mcp_client";
  if (!fs::exists(client / "node_modules" / "@modelcontextprotocol" / "sdk")) {
    GTEST_SKIP() << "the MCP SDK is not installed (scripts/setup-deps runs npm ci in " << client
                 << ")";
  }
  TempDir workspace("mcp-sdk");
  // The canonical path gives the resident and the client the same spelling of the root, even when
  // the temporary directory is reached through a symbolic link.
  const fs::path root = fs::canonical(workspace.path());
  se_write(root / "notes.md", "# Notes\n\nNothing about exports here.\n");
  ServerProcess resident({"--resident-server"}, KELVARIN_BINARY, root);
  // The client must not start before the resident has announced its socket, so the test waits for
  // output ending a line in `.sock`.
  ASSERT_TRUE(resident.wait_for(".sock\n")) << resident.err();

  const ProgramRun run = run_program(
      "/usr/bin/node", {(client / "client.mjs").string(), KELVARIN_BINARY, root.string()}, nullptr,
      client, std::chrono::minutes(2));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(resident.finish(true), 0) << resident.err();
}

TEST(McpFrontEnd, EveryToolCallLandsInTheCallHistory) {
  TempDir workspace("mcp-history");
  const fs::path root = fs::canonical(workspace.path());
  // The input lies beside the workspace so that it does not become project content: for a root
  // `/tmp/x` it is `/tmp/x-input`.
  const fs::path input = root.parent_path() / (root.filename().string() + "-input");
  {
    // The inner block closes the stream, so the requests are on disk before the child process
    // reads them.
    std::ofstream out(input, std::ios::binary);
    out << R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"kelvarin_status"}})"
        << "\n"
        << R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"no_such_tool"}})"
        << "\n"
        << R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})"
        << "\n";
  }
  const ProgramRun run = run_program(KELVARIN_BINARY, {"--claude-code-serve", root.string()},
                                     nullptr, root, std::chrono::minutes(1), input.c_str());
  // The file is outside the TempDir, and a failing ASSERT leaves the test at once, so it is
  // removed before the first check.
  fs::remove(input);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(R"("id":2,"error":{"code":-32602,"message":"unknown tool"})"),
            std::string::npos)
      << run.out;

  std::ifstream history(root / ".kelvarin" / "mcp-call-history.jsonl");
  std::vector<json> lines;
  for (std::string line; std::getline(history, line);)
    lines.push_back(json::parse(line));
  // The lines are indexed below, so a wrong count has to end the test here.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].at("tool"), "kelvarin_status");
  EXPECT_EQ(lines[0].at("error"), false);
  EXPECT_EQ(lines[1].at("tool"), "no_such_tool");
  EXPECT_EQ(lines[1].at("error"), true);
  // The third request has no params and so no tool name, yet it still gets a history line, with an
  // empty name.
  EXPECT_EQ(lines[2].at("tool"), "");
  EXPECT_EQ(lines[2].at("provider"), "claude");
}

TEST(McpFrontEnd, TheFirstForwardedCallStartsAResident) {
  TempDir workspace("mcp-start");
  const fs::path root = fs::canonical(workspace.path());
  se_write(root / "notes.md", "# Notes\n\nThe heron nests by the mill.\n");
  const fs::path input = root.parent_path() / (root.filename().string() + "-input");
  {
    std::ofstream out(input, std::ios::binary);
    out << R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"info"}})"
        << "\n";
  }
  const ProgramRun run = run_program(KELVARIN_BINARY, {"--claude-code-serve", root.string()},
                                     nullptr, root, std::chrono::minutes(2), input.c_str());
  fs::remove(input);
  EXPECT_EQ(se_residents_in(root).size(), 1u);
  // The resident outlives the serve process that started it. It is counted first and then stopped,
  // before an ASSERT can leave the test.
  se_stop_residents(root);
  ASSERT_EQ(run.status, 0) << run.err;
  const json reply = json::parse(run.out);
  // The tool's answer is JSON carried as text inside the JSON-RPC reply, so it needs a second
  // parse.
  const json info =
      json::parse(reply.at("result").at("content").at(0).at("text").get<std::string>());
  EXPECT_EQ(info.at("root"), root.string());
  EXPECT_EQ(info.at("server").at("status"), "connected") << info.dump();
}

}  // namespace
}  // namespace kelvarin::testing
