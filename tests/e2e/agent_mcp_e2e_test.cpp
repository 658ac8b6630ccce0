// The MCP servers that Gemini CLI, AGY, OpenClaw, Hermes, Jix Runtime (one shared server) and
// Dovi Code start, driven over their pipes as the agents drive them: the tool lists against their
// golden files (one per display name), scripted JSON-RPC in both framings, the TypeScript MCP SDK
// (tests/e2e/mcp_client/agent_client.mjs, skipped when its packages are not installed) against
// the workspace's running resident service, and the trace event each server starts with.
//
// KELVARIN_UPDATE_GOLDEN=1 writes the golden files instead of comparing them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kAmeTests = KELVARIN_TESTS_DIR;

struct AmeAgent {
  const char* flag;
  const char* provider;
  const char* golden;  // the display name's golden file
};

const AmeAgent kAmeSharedAgents[] = {
    {"--gemini-cli-serve", "gemini-cli", "mcp_tools_list_gemini.json"},
    {"--agy-serve", "agy", "mcp_tools_list_gemini.json"},
    {"--openclaw-serve", "openclaw", "mcp_tools_list_openclaw.json"},
    {"--hermes-serve", "hermes", "mcp_tools_list_hermes.json"},
    {"--jix-runtime-serve", "quorel_runtime", "mcp_tools_list_jix_runtime.json"},
};

// A reply's exact bytes in either framing.
std::string ame_line_text(const std::string& body) {
  return body + "\n";
}
std::string ame_block_text(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string ame_line(const json& message) {
  return ame_line_text(message.dump());
}
std::string ame_block(const json& message) {
  return ame_block_text(message.dump());
}

json ame_request(const json& id, const std::string& method, const json& params = nullptr) {
  json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  return message;
}

json ame_call(const json& id, const std::string& tool, const json& arguments) {
  return ame_request(id, "tools/call", {{"name", tool}, {"arguments", arguments}});
}

// Runs `kelvarin FLAG ROOT` with `input` on standard input until it ends.
ProgramRun ame_serve(const std::string& flag, const fs::path& root, const std::string& input) {
  const fs::path file = root.parent_path() / (root.filename().string() + "-input");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << input;
  ProgramRun run = run_program(KELVARIN_BINARY, {flag, root.string()}, nullptr, root,
                               std::chrono::minutes(2), file.c_str());
  fs::remove(file);
  return run;
}

std::vector<json> ame_history(const fs::path& root) {
  std::ifstream in(root / ".kelvarin" / "mcp-call-history.jsonl");
  std::vector<json> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(json::parse(line));
  return lines;
}

// The replies of line-framed requests, one JSON value per line.
std::vector<json> ame_replies(const std::string& out) {
  std::vector<json> replies;
  std::size_t begin = 0;
  for (std::size_t end; (end = out.find('\n', begin)) != std::string::npos; begin = end + 1)
    replies.push_back(json::parse(out.substr(begin, end - begin)));
  return replies;
}

// Compares the "tools/list" reply (id 1, one line) with the golden file, or writes it.
void ame_expect_golden(const std::string& reply_line, const std::string& golden) {
  const fs::path path = kAmeTests / "e2e" / "golden" / golden;
  const char* update = std::getenv("KELVARIN_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << reply_line;
    return;
  }
  EXPECT_EQ(reply_line, read_whole_file(path)) << golden;
}

TEST(AgentMcp, ToolListsMatchTheGoldenOfTheirDisplayName) {
  TempDir workspace("agent-mcp-list");
  const fs::path root = fs::canonical(workspace.path());
  const std::string listing = ame_line(ame_request(1, "tools/list"));
  for (const AmeAgent& agent : kAmeSharedAgents) {
    SCOPED_TRACE(agent.flag);
    const ProgramRun run = ame_serve(agent.flag, root, listing);
    ASSERT_EQ(run.status, 0) << run.err;
    ame_expect_golden(run.out, agent.golden);
    EXPECT_EQ(json::parse(run.out).at("result").at("tools").size(), 18u);
  }
  const ProgramRun dovi = ame_serve("--dovi-serve", root, listing);
  ASSERT_EQ(dovi.status, 0) << dovi.err;
  ame_expect_golden(dovi.out, "mcp_tools_list_dovi.json");
  EXPECT_EQ(json::parse(dovi.out).at("result").at("tools").size(), 8u);
}

TEST(AgentMcp, ScriptedLinesInBothFramings) {
  struct Framing {
    const char* name;
    std::string (*frame)(const json&);
    std::string (*reply)(const std::string&);
  };
  const Framing framings[] = {{"lines", &ame_line, &ame_line_text},
                              {"blocks", &ame_block, &ame_block_text}};
  for (const Framing& framing : framings) {
    SCOPED_TRACE(framing.name);
    TempDir workspace("agent-mcp-script");
    const fs::path root = fs::canonical(workspace.path());
    // The recording switch's place is taken by a folder: reading it fails.
    fs::create_directories(root / ".kelvarin" / "gemini-cli-sessions" / "recording.json");
    std::string input;
    input += framing.frame(ame_call(1, "no_such_tool", json::object()));
    input += framing.frame(ame_request(2, "tools/call"));
    input += framing.frame(ame_request(3, "ping"));
    input += framing.frame(json{{"jsonrpc", "2.0"}, {"method", "initialize"}});
    input += framing.frame(ame_call(5, "record_session", json::object()));
    input += framing.frame(ame_request(6, "notifications/initialized"));
    const ProgramRun run = ame_serve("--gemini-cli-serve", root, input);
    EXPECT_EQ(run.status, 0) << run.err;

    std::string want;
    want += framing.reply(
        R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown tool"}})");
    want += framing.reply(
        R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"unknown tool"}})");
    want += framing.reply(R"({"jsonrpc":"2.0","id":3,"result":{}})");
    want += framing.reply(R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,)"
                          R"("message":"Internal error while handling MCP request"}})");
    want += framing.reply(R"({"jsonrpc":"2.0","id":6,"result":{}})");
    EXPECT_EQ(run.out, want);
    EXPECT_NE(run.err.find("kelvarin MCP request 'tools/call' failed: "), std::string::npos)
        << run.err;

    const std::vector<json> lines = ame_history(root);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].at("tool"), "no_such_tool");
    EXPECT_EQ(lines[1].at("tool"), "");
    EXPECT_EQ(lines[2].at("tool"), "record_session");
    for (const json& line : lines) {
      EXPECT_EQ(line.at("provider"), "gemini-cli");
      EXPECT_EQ(line.at("error"), true);
    }
  }
}

TEST(AgentMcp, TheMcpSdkClientDrivesEverySharedAgent) {
  const fs::path client = kAmeTests / "e2e" / "mcp_client";
  if (!fs::exists(client / "node_modules" / "@modelcontextprotocol" / "sdk")) {
    GTEST_SKIP() << "the MCP SDK is not installed (scripts/setup-deps runs npm ci in " << client
                 << ")";
  }
  TempDir workspace("agent-mcp-sdk");
  const fs::path root = fs::canonical(workspace.path());
  se_write(root / "notes.md", "# Notes\n\nNothing about exports here.\n");
  const fs::path trace = root.parent_path() / (root.filename().string() + "-trace");
  ServerProcess resident({"--resident-server"}, KELVARIN_BINARY, root);
  ASSERT_TRUE(resident.wait_for(".sock\n")) << resident.err();
  // Only the front ends trace, not the resident.
  ScopedEnv tracing("KELVARIN_MCP_TRACE_PATH", trace.string());

  for (const AmeAgent& agent : kAmeSharedAgents) {
    SCOPED_TRACE(agent.flag);
    const ProgramRun run = run_program(
        "/usr/bin/node",
        {(client / "agent_client.mjs").string(), KELVARIN_BINARY, agent.flag, root.string(),
         (kAmeTests / "e2e" / "golden" / agent.golden).string(), agent.provider, KELVARIN_VERSION},
        nullptr, client, std::chrono::minutes(2));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
  }
  EXPECT_EQ(resident.finish(true), 0) << resident.err();

  // Each server started with the same event, whichever agent it spoke for.
  std::ifstream events(trace);
  int starts = 0;
  for (std::string line; std::getline(events, line);)
    starts += line == "gemini-server-start" ? 1 : 0;
  fs::remove(trace);
  EXPECT_EQ(starts, 5);
  // Every call of every agent is in the history under the agent's provider id.
  std::vector<std::string> providers;
  for (const json& line : ame_history(root)) {
    const std::string provider = line.at("provider");
    if (providers.empty() || providers.back() != provider) providers.push_back(provider);
  }
  EXPECT_EQ(providers, (std::vector<std::string>{"gemini-cli", "agy", "openclaw", "hermes",
                                                 "quorel_runtime"}));
}

TEST(AgentMcp, DoviCodeSession) {
  TempDir workspace("agent-mcp-dovi");
  const fs::path root = fs::canonical(workspace.path());
  se_write(root / "notes.md", "# Notes\n\nNothing about parsers here.\n");
  const fs::path trace = root.parent_path() / (root.filename().string() + "-trace");
  ServerProcess resident({"--resident-server"}, KELVARIN_BINARY, root);
  ASSERT_TRUE(resident.wait_for(".sock\n")) << resident.err();
  // Only the front ends trace, not the resident.
  ScopedEnv tracing("KELVARIN_MCP_TRACE_PATH", trace.string());

  std::string input;
  input += ame_line(ame_request(1, "initialize"));
  input += ame_line(ame_request(2, "notifications/initialized"));
  input += ame_line(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  input += ame_line(ame_request(3, "ping"));
  input += ame_line(ame_call(4, "record_session", {{"action", "start"}, {"session", 1}}));
  input += ame_line(ame_call(5, "enable_kelvarin", {{"zeta", 1}, {"alpha", 2}}));
  input += ame_line(ame_call(6, "kelvarin_status", json::object()));
  input += ame_line(ame_call(
      7, "board_post",
      {{"content", "Parser fix is ready"}, {"request_id", "p1"}, {"session_id", "dovi-s1"}}));
  const ProgramRun run = ame_serve("--dovi-serve", root, input);
  EXPECT_EQ(resident.finish(true), 0) << resident.err();
  ASSERT_EQ(run.status, 0) << run.err;

  const std::vector<json> replies = ame_replies(run.out);
  ASSERT_EQ(replies.size(), 7u) << run.out;
  EXPECT_EQ(replies[0].at("result").at("serverInfo"),
            (json{{"name", "kelvarin"}, {"version", KELVARIN_VERSION}}));
  EXPECT_EQ(replies[1].at("error"),
            (json{{"code", -32601}, {"message", "unknown method: notifications/initialized"}}));
  EXPECT_EQ(replies[2].at("result"), json::object());
  EXPECT_EQ(replies[3].at("error"),
            (json{{"code", -32602}, {"message", "unknown record_session argument: session"}}));
  EXPECT_EQ(replies[4].at("error"),
            (json{{"code", -32602}, {"message", "unknown argument: alpha"}}));
  EXPECT_EQ(json::parse(replies[5].at("result").at("content").at(0).at("text").get<std::string>()),
            (json{{"display", "Kelvarin:ON | Record:OFF"},
                  {"enabled", true},
                  {"provider", "dovi"},
                  {"recording_enabled", false}}));
  const json post =
      json::parse(replies[6].at("result").at("content").at(0).at("text").get<std::string>());
  EXPECT_EQ(post.at("provider"), "dovi");
  EXPECT_EQ(post.at("content"), "Parser fix is ready");
  // The refused switch calls changed nothing.
  EXPECT_FALSE(fs::exists(root / ".kelvarin" / "dovi-sessions" / "recording.json"));
  EXPECT_FALSE(fs::exists(root / ".kelvarin" / "dovi-state" / "integration.json"));

  EXPECT_EQ(ame_history(root).size(), 4u);
  const std::string events = read_whole_file(trace);
  fs::remove(trace);
  EXPECT_TRUE(events.starts_with("server-start\n")) << events;
}

}  // namespace
}  // namespace kelvarin::testing
