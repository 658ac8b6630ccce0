// The Claude Code and Codex MCP front end in process: the handshake, the tool list, unknown
// methods and tools, and the switch tools on a project's switch files (no resident service is
// involved: the forwarded tools are covered end to end).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "integrations/claude_code.hpp"
#include "integrations/codex.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations {
namespace {

namespace fs = std::filesystem;
using mcp_transport::JsonRpcRequest;
using mcp_transport::JsonRpcResponse;
using nlohmann::json;

// The id is always 7, which is why the expected replies below contain "id":7. Leaving out params
// gives a request without them, which is not the same as params that are null.
JsonRpcRequest mfe_request(const std::string& method, std::optional<json> params = std::nullopt) {
  return JsonRpcRequest{json(7), method, std::move(params)};
}

// The reply of a tool call, as its JSON-RPC text.
std::string mfe_call(mcp_front_end::AgentMcp& front, const std::string& tool,
                     std::optional<json> arguments) {
  // Arguments left out and arguments given as JSON null are kept apart: std::nullopt adds no key,
  // while nullptr is sent as "arguments": null. The tests use both forms.
  json params{{"name", tool}};
  if (arguments) params["arguments"] = *arguments;
  Result<JsonRpcResponse> reply = front.handle_request(mfe_request("tools/call", params));
  EXPECT_TRUE(reply.ok()) << reply.error().to_string();
  // With a failed Result there is no reply to read, so an empty string is returned; a caller that
  // parses it then throws and its test ends there.
  return reply.ok() ? mcp_transport::to_json(*reply) : "";
}

// The JSON value a text result holds.
json mfe_text_json(mcp_front_end::AgentMcp& front, const std::string& tool,
                   std::optional<json> arguments) {
  const json reply = json::parse(mfe_call(front, tool, std::move(arguments)));
  // An error reply has no "result". It is reported here with the tool's name and the full reply,
  // which says more than the exception at() would throw.
  if (!reply.contains("result")) {
    ADD_FAILURE() << tool << ": " << reply.dump();
    return nullptr;
  }
  return json::parse(reply.at("result").at("content").at(0).at("text").get<std::string>());
}

// GoogleTest makes a new fixture object for each test, so each one starts with its own folder and
// no switch files left by another.
class McpFrontEndTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"mcp-front-end"};
};

TEST_F(McpFrontEndTest, InitializeToolsListAndUnknownMethods) {
  claude_code::ClaudeMcp front(dir_.path());
  // Compared as text, so key order and formatting count too. The same answer is expected when the
  // client asks for protocol version "x": the requested version is neither echoed nor refused.
  const std::string init =
      R"({"jsonrpc":"2.0","id":7,"result":{"capabilities":{"tools":{"listChanged":false}},)"
      R"("protocolVersion":"2024-11-05","serverInfo":{"name":"kelvarin","version":"0.6.0"}}})";
  EXPECT_EQ(mcp_transport::to_json(*front.handle_request(mfe_request("initialize"))), init);
  EXPECT_EQ(mcp_transport::to_json(
                *front.handle_request(mfe_request("initialize", json{{"protocolVersion", "x"}}))),
            init);
  // Method names are case-sensitive. The reply is a JSON-RPC error with the code for an unknown
  // method, inside a successful Result.
  EXPECT_EQ(
      mcp_transport::to_json(*front.handle_request(mfe_request("Initialize"))),
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"unknown method: Initialize"}})");

  std::vector<std::string> names;
  for (const auto& tool : claude_code::ClaudeMcp::tools())
    names.push_back(tool.name);
  // The order is part of the check, so adding, removing or moving a tool means changing this list
  // as well.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "search", "info", "list_memories", "record_session", "enable_kelvarin",
                       "disable_kelvarin", "kelvarin_status", "board_open", "board_list",
                       "board_info", "board_post", "board_read", "board_get", "board_search",
                       "add_memory", "get_memory", "delete_memory", "update_kelvarin"}));
  // Both front ends have to offer the same tools with the same text, so a change made to one of
  // them alone fails here.
  codex::CodexMcp twin(dir_.path());
  EXPECT_EQ(mcp_transport::to_json(*front.handle_request(mfe_request("tools/list"))),
            mcp_transport::to_json(*twin.handle_request(mfe_request("tools/list"))));

  // Without params a call names no tool.
  EXPECT_EQ(mcp_transport::to_json(*front.handle_request(mfe_request("tools/call"))),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"unknown tool"}})");
}

TEST_F(McpFrontEndTest, SwitchToolsReadAndWriteTheProvidersSwitchFiles) {
  claude_code::ClaudeMcp front(dir_.path());
  // Nothing has been written yet, so these are the defaults: switched on, but not recording.
  const json fresh = mfe_text_json(front, "kelvarin_status", std::nullopt);
  EXPECT_EQ(fresh, (json{{"display", "Kelvarin:ON | Record:OFF"},
                         {"enabled", true},
                         {"provider", "claude"},
                         {"recording_enabled", false}}));

  // Null arguments are accepted like missing ones and like the empty object passed to the next
  // call.
  const json enabled = mfe_text_json(front, "enable_kelvarin", nullptr);
  EXPECT_EQ(enabled.at("enabled"), true);
  EXPECT_EQ(enabled.at("provider"), "claude");
  // The returned value is not used, but the helper still fails the test if the reply is an error.
  // After this pair of calls recording reads ON, so disabling does not lead back to the fresh
  // state.
  mfe_text_json(front, "disable_kelvarin", json::object());
  EXPECT_EQ(mfe_text_json(front, "kelvarin_status", std::nullopt).at("display"),
            "Kelvarin:OFF | Record:ON");
  EXPECT_TRUE(fs::exists(dir_.path() / ".kelvarin" / "claude-sessions" / "recording.json"));

  // The Codex twin has switch files of its own.
  codex::CodexMcp twin(dir_.path());
  EXPECT_EQ(mfe_text_json(twin, "kelvarin_status", std::nullopt).at("display"),
            "Kelvarin:ON | Record:OFF");
  EXPECT_EQ(mfe_text_json(twin, "kelvarin_status", std::nullopt).at("provider"), "codex");
}

TEST_F(McpFrontEndTest, ArgumentErrorsOfTheLocalTools) {
  claude_code::ClaudeMcp front(dir_.path());
  struct Case {
    std::string tool;
    json arguments;
    std::string message;
  };
  // Of several unknown arguments the first in key order is named, since nlohmann::json sorts them:
  // "b" then "a" reports "a", and "z" then "y" reports "y". Values and tool names are
  // case-sensitive, so "START" and "Search" are refused.
  const std::vector<Case> cases = {
      {"record_session", {{"action", "START"}}, "action must be start, stop, or status"},
      {"record_session",
       {{"action", "stop"}, {"b", 1}, {"a", 2}},
       "unknown record_session argument: a"},
      {"enable_kelvarin", {{"z", 1}, {"y", 2}}, "unknown argument: y"},
      {"disable_kelvarin", {{"x", 1}}, "unknown argument: x"},
      {"kelvarin_status", {{"x", 1}}, "unknown argument: x"},
      {"Search", json::object(), "unknown tool"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::parse(mfe_call(front, c.tool, c.arguments)).at("error"),
              (json{{"code", -32602}, {"message", c.message}}))
        << c.tool << " " << c.arguments.dump();
  }
  // A missing, null or numeric action asks for the status.
  for (const json& arguments : {json::object(), json(nullptr), json{{"action", 3}}}) {
    // Recording is still off after the refused calls above, which share this front end and folder,
    // and asking for the status does not turn it on.
    EXPECT_EQ(mfe_text_json(front, "record_session", arguments).at("enabled"), false)
        << arguments.dump();
  }
  // Comes last because it changes the state that the loop above expects to be off.
  EXPECT_EQ(mfe_text_json(front, "record_session", json{{"action", "start"}}).at("enabled"), true);
}

}  // namespace
}  // namespace kelvarin::integrations
