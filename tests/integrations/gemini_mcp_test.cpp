// The MCP server shared by Gemini CLI, AGY, OpenClaw, Hermes and Jix Runtime, in process: the
// handshake, the tool list per display name, unknown methods and tools, the switch tools on a
// project's switch files, the call history, and what forwarded calls send to the resident service
// (through a recording transport; the real service is covered end to end).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "integrations/gemini_cli/mcp.hpp"
#include "support/recording_transport.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations {
namespace {

namespace fs = std::filesystem;
using gemini_cli::GeminiMcp;
using mcp_transport::JsonRpcRequest;
using mcp_transport::JsonRpcResponse;
using nlohmann::json;
using session_recording::RecordingProvider;

// Drives the MCP server through handle_request, with helpers that build a request with the fixed
// id 7, send it and give back the reply as JSON text or as the value inside a tool's text result.
// The switch tools are checked by their replies and by the files under .kelvarin in the temporary
// workspace, where tool calls also leave lines in a history file. For forwarded tools a recording
// transport is handed to the server: it gives a prepared answer and keeps the request bodies for
// the checks. Servers built on the same directory share its state, so the order of calls within a
// test matters.
JsonRpcRequest gmt_request(const std::string& method, std::optional<json> params = std::nullopt) {
  return JsonRpcRequest{json(7), method, std::move(params)};
}

// A JSON-RPC error reply still counts as ok here; the check fails when the handler returns an
// error in place of a reply. The check does not stop the test, so the empty text keeps the failed
// Result from being read.
std::string gmt_reply(GeminiMcp& front, JsonRpcRequest request) {
  Result<JsonRpcResponse> reply = front.handle_request(std::move(request));
  EXPECT_TRUE(reply.ok()) << reply.error().to_string();
  return reply.ok() ? mcp_transport::to_json(*reply) : "";
}

std::string gmt_call(GeminiMcp& front, const std::string& tool, std::optional<json> arguments) {
  json params{{"name", tool}};
  // No arguments and an empty object are different requests: with nullopt the member is left out
  // of params altogether.
  if (arguments) params["arguments"] = *arguments;
  return gmt_reply(front, gmt_request("tools/call", params));
}

// The JSON value a text result holds.
json gmt_text_json(GeminiMcp& front, const std::string& tool, std::optional<json> arguments) {
  // Two parses are needed: the reply is JSON, and the tool's output is a string within it that
  // holds JSON again.
  const json reply = json::parse(gmt_call(front, tool, std::move(arguments)));
  // An error reply has no result member. The failure is noted with the whole reply, and the null
  // returned makes a caller's later at() throw instead of passing by chance.
  if (!reply.contains("result")) {
    ADD_FAILURE() << tool << ": " << reply.dump();
    return nullptr;
  }
  return json::parse(reply.at("result").at("content").at(0).at("text").get<std::string>());
}

// Reads one JSON value per line, in the order of the calls. If the file does not exist the stream
// yields nothing and the list is empty, so tests check the size before they index.
std::vector<json> gmt_history(const fs::path& root) {
  std::ifstream in(root / ".kelvarin" / "mcp-call-history.jsonl");
  std::vector<json> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(json::parse(line));
  return lines;
}

class GeminiMcpTest : public ::testing::Test {
 protected:
  // Passes no transport, so the tests use it for what the server answers without the resident
  // service. Each server made here works on the same workspace, which lets a test compare two
  // agents side by side.
  GeminiMcp front(RecordingProvider provider = RecordingProvider::GeminiCli,
                  const std::string& id = "gemini-cli", const std::string& display = "Gemini") {
    return GeminiMcp(dir_.path(), provider, id, display);
  }
  testing::TempDir dir_{"gemini-mcp"};
};

TEST_F(GeminiMcpTest, HandshakeNotificationAndUnknownMethods) {
  GeminiMcp server = front();
  // Members inside result come in byte order, while the envelope keeps the order jsonrpc, id,
  // result. The comparison is on exact text, so a change in either order fails it.
  const std::string init =
      std::string(R"({"jsonrpc":"2.0","id":7,"result":{"capabilities":{"tools":)") +
      R"({"listChanged":false}},"protocolVersion":"2024-11-05","serverInfo":{"name":"kelvarin",)" +
      R"("version":")" + KELVARIN_VERSION + R"("}}})";
  EXPECT_EQ(gmt_reply(server, gmt_request("initialize")), init);
  // Whatever protocol the client asks for.
  EXPECT_EQ(gmt_reply(server, gmt_request("initialize", json{{"protocolVersion", "2099-01-01"}})),
            init);
  // The helper always sends an id, so even this notification gets a reply, with an empty result.
  EXPECT_EQ(gmt_reply(server, gmt_request("notifications/initialized")),
            R"({"jsonrpc":"2.0","id":7,"result":{}})");
  // Method names match by exact case, and the empty name gets the same answer as an unknown one.
  // -32601 is the JSON-RPC code for a method that is not found.
  for (const char* method : {"ping", "Initialize", "tools/List", ""}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(gmt_reply(server, gmt_request(method)),
              R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found"}})");
  }
  // Nothing here is a tool call: no history.
  EXPECT_FALSE(fs::exists(dir_.path() / ".kelvarin"));
}

TEST_F(GeminiMcpTest, ToolListCarriesTheDisplayNameAndAlwaysARequiredList) {
  struct Case {
    const char* display;
    const char* search;
  };
  for (const Case& c : {Case{"Gemini", "Search Gemini project memory."},
                        Case{"Jix Runtime", "Search Jix Runtime project memory."}}) {
    SCOPED_TRACE(c.display);
    const std::vector<mcp_transport::ToolDefinition> tools =
        gemini_cli::tool_definitions(c.display);
    std::vector<std::string> names;
    for (const auto& tool : tools)
      names.push_back(tool.name);
    // The checks below pick tools by their place in this list: 0 is search, 3 is record_session, 6
    // is kelvarin_status. A tool inserted before those shifts the numbers.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "search", "info", "list_memories", "record_session", "enable_kelvarin",
                         "disable_kelvarin", "kelvarin_status", "board_open", "board_list",
                         "board_info", "board_post", "board_read", "board_get", "board_search",
                         "add_memory", "get_memory", "delete_memory", "update_kelvarin"}));
    EXPECT_EQ(tools[0].description, c.search);
    EXPECT_EQ(tools[6].description,
              std::string("Show ") + c.display + " Kelvarin and recording state.");
    EXPECT_EQ(tools[0].input_schema.at("required"), json::array({"query"}));
    for (int i : {1, 3, 4, 5, 6}) {
      // The three members are properties, required and type. A tool without mandatory arguments
      // still carries required as an empty list instead of leaving it out.
      EXPECT_EQ(tools[i].input_schema.size(), 3u) << tools[i].name;
      EXPECT_EQ(tools[i].input_schema.at("required"), json::array()) << tools[i].name;
    }
  }
  EXPECT_EQ(gemini_cli::tool_schema(json::object(), {}).dump(),
            R"({"properties":{},"required":[],"type":"object"})");
  // AGY shows Gemini as Gemini CLI does: the same list.
  GeminiMcp gemini = front();
  // The id and provider differ from the other server while the display name is the same, so equal
  // lists show that the name alone decides the wording.
  GeminiMcp agy = front(RecordingProvider::Agy, "agy", "Gemini");
  EXPECT_EQ(gmt_reply(gemini, gmt_request("tools/list")),
            gmt_reply(agy, gmt_request("tools/list")));
}

TEST_F(GeminiMcpTest, ProviderPlacesOfTheSharedServer) {
  // The numbers are not contiguous: 4 lies between known places and has no provider, as the loop
  // below checks along with 0, 1 and 8.
  EXPECT_EQ(gemini_cli::shared_server_provider(2), RecordingProvider::GeminiCli);
  EXPECT_EQ(gemini_cli::shared_server_provider(3), RecordingProvider::Agy);
  EXPECT_EQ(gemini_cli::shared_server_provider(5), RecordingProvider::OpenClaw);
  EXPECT_EQ(gemini_cli::shared_server_provider(6), RecordingProvider::Hermes);
  EXPECT_EQ(gemini_cli::shared_server_provider(7), RecordingProvider::QuorelRuntime);
  for (std::size_t other : {0u, 1u, 4u, 8u})
    EXPECT_EQ(gemini_cli::shared_server_provider(other), std::nullopt) << other;
}

TEST_F(GeminiMcpTest, SwitchToolsActOnTheProvidersFiles) {
  GeminiMcp server = front(RecordingProvider::Hermes, "hermes", "Hermes");
  // In a workspace without switch files memory counts as enabled and recording as off.
  EXPECT_EQ(gmt_text_json(server, "kelvarin_status", std::nullopt),
            (json{{"enabled", true}, {"provider", "hermes"}, {"recording_enabled", false}}));
  // Without an action, or with one that is not text, the status is reported.
  for (const std::optional<json>& arguments :
       {std::optional<json>(), std::optional<json>(json{{"action", 1}}),
        std::optional<json>(json::array({"start"}))}) {
    // In the last of the three cases the arguments are an array, so there is no action member to
    // find, even though the word start is in it.
    EXPECT_EQ(gmt_text_json(server, "record_session", arguments).at("enabled"), false);
  }
  // Asking for the status must not create the switch file.
  EXPECT_FALSE(fs::exists(dir_.path() / ".kelvarin" / "hermes-sessions" / "recording.json"));

  // Actions match by exact case. A text that is not a known action is an error, unlike an action
  // that is missing or not text, which falls back to the status.
  EXPECT_EQ(gmt_call(server, "record_session", json{{"action", "Start"}}),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,)"
            R"("message":"action must be start, stop, or status"}})");
  const json started = gmt_text_json(server, "record_session", json{{"action", "start"}});
  EXPECT_EQ(started.at("enabled"), true);
  EXPECT_EQ(started.at("provider"), "hermes");
  EXPECT_TRUE(fs::exists(dir_.path() / ".kelvarin" / "hermes-sessions" / "recording.json"));

  // The local outputs are pretty: two blanks, keys in byte order.
  const json reply = json::parse(gmt_call(server, "kelvarin_status", json::object()));
  EXPECT_EQ(
      reply.at("result").at("content").at(0).at("text"),
      "{\n  \"enabled\": true,\n  \"provider\": \"hermes\",\n  \"recording_enabled\": true\n}");

  // Disabling memory leaves recording on; arguments are not checked here.
  const json disabled = gmt_text_json(server, "disable_kelvarin", json{{"zeta", 1}});
  EXPECT_EQ(disabled.at("enabled"), false);
  EXPECT_EQ(gmt_text_json(server, "kelvarin_status", std::nullopt),
            (json{{"enabled", false}, {"provider", "hermes"}, {"recording_enabled", true}}));
  // Recording is stopped first so that the next call has something to change: with recording still
  // on, its effect on that switch could not be seen.
  EXPECT_EQ(gmt_text_json(server, "record_session", json{{"action", "stop"}}).at("enabled"), false);
  // Enabling memory turns recording on again and shows the memory switch.
  const json enabled = gmt_text_json(server, "enable_kelvarin", std::nullopt);
  EXPECT_EQ(enabled.at("enabled"), true);
  EXPECT_EQ(gmt_text_json(server, "kelvarin_status", std::nullopt),
            (json{{"enabled", true}, {"provider", "hermes"}, {"recording_enabled", true}}));
  // Another agent of the same workspace has switches of its own.
  GeminiMcp gemini = front();
  // Same directory, but the Gemini server still reports the starting values after all the Hermes
  // changes above.
  EXPECT_EQ(gmt_text_json(gemini, "kelvarin_status", std::nullopt),
            (json{{"enabled", true}, {"provider", "gemini-cli"}, {"recording_enabled", false}}));
}

TEST_F(GeminiMcpTest, RecordingSwitchWithoutAnEnabledMemberShowsNull) {
  GeminiMcp server = front();
  const fs::path recording = dir_.path() / ".kelvarin" / "gemini-cli-sessions" / "recording.json";
  fs::create_directories(recording.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the server reads the file.
  std::ofstream(recording) << R"({"provider":"gemini-cli"})";
  // The value is three-way: without a file it is false, with an enabled member it is that member,
  // and with a file lacking the member it is null.
  EXPECT_EQ(gmt_text_json(server, "kelvarin_status", std::nullopt).at("recording_enabled"),
            nullptr);
}

TEST_F(GeminiMcpTest, UnknownToolsAndCallsWithoutParamsAreRefusedAndRecorded) {
  GeminiMcp server = front(RecordingProvider::OpenClaw, "openclaw", "OpenClaw");
  const std::string unknown =
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"unknown tool"}})";
  EXPECT_EQ(gmt_call(server, "no_such_tool", json{{"x", 1}}), unknown);
  // A call without params and one whose name is a number end like an unknown name. In the history
  // the call without params shows an empty tool name and an empty arguments object.
  EXPECT_EQ(gmt_reply(server, gmt_request("tools/call")), unknown);
  EXPECT_EQ(gmt_reply(server, gmt_request("tools/call", json{{"name", 5}})), unknown);
  const std::vector<json> lines = gmt_history(dir_.path());
  // Has to be an ASSERT, since the lines below index into the list. Three refused calls give three
  // lines.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].at("tool"), "no_such_tool");
  EXPECT_EQ(lines[0].at("arguments"), (json{{"x", 1}}));
  EXPECT_EQ(lines[1].at("tool"), "");
  EXPECT_EQ(lines[1].at("arguments"), json::object());
  for (const json& line : lines) {
    EXPECT_EQ(line.at("provider"), "openclaw");
    EXPECT_EQ(line.at("error"), true);
  }
}

TEST_F(GeminiMcpTest, AStateFileThatCannotBeReadIsTheHandlersErrorAndIsRecorded) {
  GeminiMcp server = front();
  // The switch file's place is taken by a folder.
  fs::create_directories(dir_.path() / ".kelvarin" / "gemini-cli-sessions" / "recording.json");
  for (const char* tool : {"record_session", "kelvarin_status", "enable_kelvarin"}) {
    SCOPED_TRACE(tool);
    // Calls the server directly because gmt_reply expects an ok Result, and here the handler's
    // error is the expected outcome.
    Result<JsonRpcResponse> reply =
        server.handle_request(gmt_request("tools/call", json{{"name", tool}}));
    EXPECT_FALSE(reply.ok());
  }
  const std::vector<json> lines = gmt_history(dir_.path());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].at("error"), true);
  // The history line is written although no reply came about; the failure stands under
  // transport_error in its response.
  EXPECT_TRUE(lines[0].at("response").contains("transport_error")) << lines[0];
}

TEST_F(GeminiMcpTest, ForwardedToolsSendTheProviderIdAndTheUserMcp) {
  struct Case {
    RecordingProvider provider;
    const char* id;
  };
  for (const Case& c :
       {Case{RecordingProvider::GeminiCli, "gemini-cli"}, Case{RecordingProvider::Agy, "agy"},
        Case{RecordingProvider::OpenClaw, "openclaw"}, Case{RecordingProvider::Hermes, "hermes"},
        Case{RecordingProvider::QuorelRuntime, "quorel_runtime"}}) {
    SCOPED_TRACE(c.id);
    // A new directory per provider, so the history below holds the two calls of this pass and no
    // others.
    testing::TempDir dir("gemini-mcp-forward");
    auto transport = testing::RecordingTransport::answering(200, json{{"results", json::array()}});
    // The display name X matches none of the ids, so a body that took its provider from the
    // display name would fail the check.
    GeminiMcp server(dir.path(), c.provider, c.id, "X", transport.function());
    const json arguments{{"query", "heron"}, {"session_id", "s1"}};
    const std::string reply = gmt_call(server, "search", arguments);
    // The service's answer is put into the text as pretty-printed JSON, so its line breaks and
    // quotes appear escaped in the reply.
    EXPECT_EQ(reply, R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":)"
                     R"("{\n  \"results\": []\n}","type":"text"}]}})");
    gmt_call(server, "board_post", json{{"content", "c"}, {"request_id", "r"}});
    ASSERT_EQ(transport.sent().size(), 2u);
    const json& body = transport.sent()[0].body;
    EXPECT_EQ(body.at("provider"), c.id);
    EXPECT_EQ(body.at("user_id"), "mcp");
    EXPECT_EQ(body.at("tool"), "search");
    // The session id is copied to the top level of the body and also stays in the arguments, which
    // the next check compares whole.
    EXPECT_EQ(body.at("session_id"), "s1");
    EXPECT_EQ(body.at("arguments"), arguments);
    // The workspace is sent in canonical form. A temporary directory can be reached through a
    // symbolic link, so comparing with the plain path could fail on some systems.
    EXPECT_EQ(body.at("workspace"), fs::canonical(dir.path()).string());
    EXPECT_EQ(transport.sent()[1].body.at("tool"), "board_post");
    EXPECT_EQ(transport.sent()[1].body.at("provider"), c.id);
    const std::vector<json> lines = gmt_history(dir.path());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("provider"), c.id);
    EXPECT_EQ(lines[0].at("error"), false);
  }
}

TEST_F(GeminiMcpTest, WritesWithoutASessionGoToTheServersOwnSession) {
  auto transport = testing::RecordingTransport::answering(200, json::object());
  GeminiMcp server(dir_.path(), RecordingProvider::Agy, "agy", "AGY", transport.function());
  gmt_call(server, "add_memory", json{{"content", "c"}, {"request_id", "r"}});
  gmt_call(server, "board_read", json::object());
  gmt_call(server, "search", json{{"query", "heron"}});
  ASSERT_EQ(transport.sent().size(), 3u);
  // The id is computed again here and must equal what the server sent, so it has to stay the same
  // for one front end within the process.
  const std::string own = mcp_tools::front_end_session_id("agy");
  EXPECT_EQ(transport.sent()[0].body.at("session_id"), own);
  // A missing session is filled in at both places, at the top level and within the arguments, so
  // that the two agree.
  EXPECT_EQ(transport.sent()[0].body.at("arguments").at("session_id"), own);
  // Reading the board gets the server's own session as well, although it writes nothing.
  EXPECT_EQ(transport.sent()[1].body.at("session_id"), own);
  // A search without a session stays without one.
  EXPECT_EQ(transport.sent()[2].body.at("session_id"), nullptr);
  EXPECT_FALSE(transport.sent()[2].body.at("arguments").contains("session_id"));
}

TEST_F(GeminiMcpTest, ResidentErrorsPassThroughUnchanged) {
  // Stands for a service that cannot be reached: the transport itself returns an error, with no
  // HTTP status.
  testing::RecordingTransport unreachable(
      Result<local_ipc::TransportResponse>(Error("connection refused")));
  GeminiMcp server(dir_.path(), RecordingProvider::GeminiCli, "gemini-cli", "Gemini",
                   unreachable.function());
  const json reply = json::parse(gmt_call(server, "info", json::object()));
  // A service out of reach becomes a JSON-RPC error reply with a code of its own, so the client
  // still gets an answer to its request.
  EXPECT_EQ(reply.at("error").at("code"), -32002) << reply;
  auto refusing =
      testing::RecordingTransport::answering(422, json{{"detail", "query is required"}});
  GeminiMcp refused(dir_.path(), RecordingProvider::GeminiCli, "gemini-cli", "Gemini",
                    refusing.function());
  const json answer = json::parse(gmt_call(refused, "search", json::object()));
  // Status 422 becomes -32602, the JSON-RPC code for invalid params, and the detail text of the
  // answer is carried into the message.
  EXPECT_EQ(answer.at("error").at("code"), -32602) << answer;
  EXPECT_NE(answer.at("error").at("message").get<std::string>().find("query is required"),
            std::string::npos);
}

TEST_F(GeminiMcpTest, UpdateToolIsHandedToTheUpdater) {
  GeminiMcp server = front();
  // Without a version nothing is installed: the updater's own argument error.
  const json reply = json::parse(gmt_call(server, "update_kelvarin", json::object()));
  EXPECT_EQ(reply.at("error").at("code"), -32602) << reply;
  // The call is recorded even though it was refused. at() throws on an empty history, so a missing
  // line fails the test instead of reading out of range.
  EXPECT_EQ(gmt_history(dir_.path()).at(0).at("tool"), "update_kelvarin");
}

}  // namespace
}  // namespace kelvarin::integrations
