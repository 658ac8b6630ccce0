// The Claude Code MCP server against a real resident service, at the edges of a session: messages
// that cannot be read between good requests are answered and the session goes on, ping is
// answered as the base protocol asks (also to the TypeScript SDK, when it is installed), and a
// tool call forwarded to a service that takes it and never answers (stopped with SIGSTOP) ends
// within the workspace's hook budget with an error that says so.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string mse_line(const json& message) {
  return message.dump() + "\n";
}

json mse_request(const json& id, const std::string& method, const json& params = nullptr) {
  json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  return message;
}

json mse_call(const json& id, const std::string& tool, const json& arguments) {
  return mse_request(id, "tools/call", {{"name", tool}, {"arguments", arguments}});
}

// Runs `kelvarin --claude-code-serve ROOT` with `input` on standard input until it ends.
ProgramRun mse_serve(const fs::path& root, const std::string& input) {
  const fs::path file = root.parent_path() / (root.filename().string() + "-input");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << input;
  ProgramRun run = run_program(KELVARIN_BINARY, {"--claude-code-serve", root.string()}, nullptr,
                               root, std::chrono::minutes(2), file.c_str());
  fs::remove(file);
  return run;
}

// The replies of a session: JSON values one per line, Content-Length blocks as their bodies.
std::vector<json> mse_replies(const std::string& out) {
  std::vector<json> replies;
  std::size_t at = 0;
  while (at < out.size()) {
    if (out.compare(at, 16, "Content-Length: ") == 0) {
      const std::size_t blank = out.find("\r\n\r\n", at);
      const std::size_t length = std::stoul(out.substr(at + 16, blank - at - 16));
      replies.push_back(json::parse(out.substr(blank + 4, length)));
      at = blank + 4 + length;
    } else {
      const std::size_t end = out.find('\n', at);
      replies.push_back(json::parse(out.substr(at, end - at)));
      at = end + 1;
    }
  }
  return replies;
}

TEST(McpSessionEdges, UnreadableMessagesBetweenGoodRequestsAreAnsweredAndTheSessionGoesOn) {
  TempDir workspace("mcp-edges");
  const fs::path root = fs::canonical(workspace.path());
  se_write(root / "notes.md", "# Notes\n\nThe parser rewrite landed on Tuesday.\n");
  ServerProcess resident({"--resident-server"}, KELVARIN_BINARY, root);
  ASSERT_TRUE(resident.wait_for(".sock\n")) << resident.err();

  std::string input;
  input += mse_line(mse_request(1, "initialize"));
  input += "\n";
  input += R"({"jsonrpc":"2.0","id":2,"id":3,"method":"tools/list"})"
           "\n";
  input += mse_line(mse_call(4, "info", json::object()));
  input += "\r\n  \n";
  input += "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"tools/list\",\"params\":\"\xff\"}\n";
  input += "Content-Length: 3\r\n\r\n[1]";
  input += mse_line(mse_request(6, "ping"));
  input += mse_line(mse_request(7, "tools/list"));
  const ProgramRun run = mse_serve(root, input);
  EXPECT_EQ(resident.finish(true), 0) << resident.err();
  ASSERT_EQ(run.status, 0) << run.err;

  const std::vector<json> replies = mse_replies(run.out);
  ASSERT_EQ(replies.size(), 7u) << run.out;
  EXPECT_EQ(replies[0].at("id"), 1);
  EXPECT_EQ(replies[0].at("result").at("serverInfo").at("name"), "kelvarin");
  // The repeated key: well-formed JSON, but not a request one can take at its word.
  EXPECT_EQ(replies[1].at("id"), nullptr);
  EXPECT_EQ(replies[1].at("error").at("code"), -32600);
  EXPECT_NE(replies[1].at("error").at("message").get<std::string>().find("duplicate field `id`"),
            std::string::npos)
      << replies[1];
  // The forwarded tool works after it.
  EXPECT_EQ(replies[2].at("id"), 4);
  const json info =
      json::parse(replies[2].at("result").at("content").at(0).at("text").get<std::string>());
  EXPECT_EQ(info.at("server").at("transport"), "ipc");
  // Invalid UTF-8, then JSON that is not an object in the other framing.
  EXPECT_EQ(
      replies[3],
      (json{{"jsonrpc", "2.0"},
            {"id", nullptr},
            {"error",
             {{"code", -32700}, {"message", "Parse error: stream did not contain valid UTF-8"}}}}));
  EXPECT_EQ(replies[4].at("id"), nullptr);
  EXPECT_EQ(replies[4].at("error").at("code"), -32600);
  EXPECT_TRUE(run.out.find("Content-Length: ") != std::string::npos) << run.out;
  EXPECT_EQ(replies[5], (json{{"jsonrpc", "2.0"}, {"id", 6}, {"result", json::object()}}));
  EXPECT_EQ(replies[6].at("id"), 7);
  EXPECT_EQ(replies[6].at("result").at("tools").size(), 18u);
  EXPECT_NE(run.err.find("warning: unreadable MCP message answered with "), std::string::npos)
      << run.err;
}

TEST(McpSessionEdges, TheMcpSdkPingGetsAnEmptyResult) {
  const fs::path client = fs::path(KELVARIN_TESTS_DIR) / "e2e" / "mcp_client";
  if (!fs::exists(client / "node_modules" / "@modelcontextprotocol" / "sdk") ||
      !fs::exists("/usr/bin/node")) {
    GTEST_SKIP() << "the MCP SDK is not installed (scripts/setup-deps runs npm ci in " << client
                 << ")";
  }
  TempDir workspace("mcp-edges-ping");
  const fs::path root = fs::canonical(workspace.path());
  const ProgramRun run =
      run_program("/usr/bin/node", {(client / "ping.mjs").string(), KELVARIN_BINARY, root.string()},
                  nullptr, client, std::chrono::minutes(2));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

TEST(McpSessionEdges, ToolCallToAStoppedServiceEndsWithinTheHookBudget) {
  TempDir workspace("mcp-edges-stopped");
  const fs::path root = fs::canonical(workspace.path());
  se_write(root / "notes.md", "# Notes\n\nNothing here yet.\n");
  se_write(root / ".kelvarin" / "settings.toml", "[hooks]\ntimeout_ms = 12500\n");
  ServerProcess resident({"--resident-server"}, KELVARIN_BINARY, root);
  ASSERT_TRUE(resident.wait_for(".sock\n")) << resident.err();
  const fs::path socket = se_resident_socket(root);
  ASSERT_FALSE(socket.empty());

  // Stopped, it still takes connections (the kernel completes them) and never answers.
  ASSERT_EQ(::kill(resident.pid(), SIGSTOP), 0);
  std::string input;
  input += mse_line(mse_request(1, "initialize"));
  input += mse_line(mse_call(2, "search", {{"query", "parser"}}));
  input += mse_line(mse_request(3, "tools/list"));
  const ProgramRun run = mse_serve(root, input);
  ::kill(resident.pid(), SIGCONT);
  EXPECT_EQ(resident.finish(true), 0) << resident.err();

  ASSERT_FALSE(run.hung);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<json> replies = mse_replies(run.out);
  ASSERT_EQ(replies.size(), 3u) << run.out;
  EXPECT_EQ(replies[1].at("id"), 2);
  EXPECT_EQ(replies[1].at("error").at("code"), -32002);
  EXPECT_EQ(replies[1].at("error").at("message"),
            "resident Kelvarin IPC service unavailable: timed out after 12500 ms waiting for the "
            "resident service at " +
                socket.string() + " to answer POST /provider-memory/mcp/tools/call");
  // The server goes on serving.
  EXPECT_EQ(replies[2].at("result").at("tools").size(), 18u);
}

}  // namespace
}  // namespace kelvarin::testing
