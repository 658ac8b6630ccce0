// The Dovi Code MCP server in process: the handshake, its eight-tool list, unknown methods (the
// initialized notification included), the strict argument checks of the switch tools, the status
// line, and the call history (forwarded tools are covered end to end).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "integrations/dovi_code/mcp.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations {
namespace {

namespace fs = std::filesystem;
using dovi_code::DoviMcp;
using mcp_transport::JsonRpcRequest;
using mcp_transport::JsonRpcResponse;
using nlohmann::json;

// Sends JSON-RPC requests straight into a DoviMcp object and compares the replies, either as whole
// text or after parsing the JSON a tool puts in its answer. The helpers stack: a request is built
// with the fixed id "r", handed to the front, and its reply turned to text, so expected replies
// can be written out literally. Each test has its own temporary workspace, with state under
// .kelvarin. Calls within one test share that state, so their order matters.
JsonRpcRequest dmt_request(const std::string& method, std::optional<json> params = std::nullopt) {
  return JsonRpcRequest{json("r"), method, std::move(params)};
}

// A failed Result is recorded as a test failure and becomes an empty string, so text comparisons
// carry on. A caller that parses the reply will throw on that empty string.
std::string dmt_reply(DoviMcp& front, JsonRpcRequest request) {
  Result<JsonRpcResponse> reply = front.handle_request(std::move(request));
  EXPECT_TRUE(reply.ok()) << reply.error().to_string();
  return reply.ok() ? mcp_transport::to_json(*reply) : "";
}

// Without arguments the "arguments" member is left out altogether, which is a different request
// from one that carries an empty object.
std::string dmt_call(DoviMcp& front, const std::string& tool, std::optional<json> arguments) {
  json params{{"name", tool}};
  if (arguments) params["arguments"] = *arguments;
  return dmt_reply(front, dmt_request("tools/call", params));
}

// Parses twice: first the JSON-RPC reply, then the JSON document that the tool returns as a string
// in its first content item. An error reply has no "result", so it is recorded as a failure and
// null comes back; calling at() on that null then throws.
json dmt_text_json(DoviMcp& front, const std::string& tool, std::optional<json> arguments) {
  const json reply = json::parse(dmt_call(front, tool, std::move(arguments)));
  if (!reply.contains("result")) {
    ADD_FAILURE() << tool << ": " << reply.dump();
    return nullptr;
  }
  return json::parse(reply.at("result").at("content").at(0).at("text").get<std::string>());
}

// The message goes in unescaped, so it must hold no quotes or backslashes. Member order counts
// too, because callers compare the whole text.
std::string dmt_refusal(const std::string& message) {
  return R"({"jsonrpc":"2.0","id":"r","error":{"code":-32602,"message":")" + message + "\"}}";
}

class DoviMcpTest : public ::testing::Test {
 protected:
  fs::path kelvarin_dir() const { return dir_.path() / ".kelvarin"; }
  // Must stay declared before front_: members are initialized in declaration order, and front_ is
  // built from this path. Destruction runs the other way, so the front is gone before the
  // directory.
  testing::TempDir dir_{"dovi-mcp"};
  DoviMcp front_{dir_.path()};
};

TEST_F(DoviMcpTest, HandshakeAndUnknownMethods) {
  const std::string init =
      std::string(R"({"jsonrpc":"2.0","id":"r","result":{"capabilities":{"tools":)") +
      R"({"listChanged":false}},"protocolVersion":"2024-11-05","serverInfo":{"name":"kelvarin",)" +
      R"("version":")" + KELVARIN_VERSION + R"("}}})";
  // The client asks for protocol version "x" and still gets the server's own version, neither an
  // echo nor an error.
  EXPECT_EQ(dmt_reply(front_, dmt_request("initialize", json{{"protocolVersion", "x"}})), init);
  // Method names are matched with their case, so "tools/List" is as unknown as "ping".
  for (const char* method : {"notifications/initialized", "ping", "tools/List"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(dmt_reply(front_, dmt_request(method)),
              std::string(R"({"jsonrpc":"2.0","id":"r","error":{"code":-32601,)") +
                  R"("message":"unknown method: )" + method + "\"}}");
  }
  EXPECT_FALSE(fs::exists(kelvarin_dir()));
}

TEST_F(DoviMcpTest, EightToolsWithClosedSchemasAndOnlySearchRequiresArguments) {
  const json reply = json::parse(dmt_reply(front_, dmt_request("tools/list")));
  std::vector<std::string> names;
  for (const json& tool : reply.at("result").at("tools")) {
    names.push_back(tool.at("name"));
    const json& schema = tool.at("inputSchema");
    EXPECT_EQ(schema.at("additionalProperties"), false) << tool.at("name");
    // Tools that need no argument must omit "required" entirely; an empty list would fail here as
    // well.
    EXPECT_EQ(schema.contains("required"),
              tool.at("name") == "search" || tool.at("name") == "update_kelvarin")
        << tool.at("name");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"search", "info", "list_memories", "record_session",
                                             "enable_kelvarin", "disable_kelvarin",
                                             "kelvarin_status", "update_kelvarin"}));
  EXPECT_EQ(reply.at("result").at("tools").at(0).at("inputSchema").at("required"),
            json::array({"query"}));
}

TEST_F(DoviMcpTest, UnknownArgumentIsTheSmallestNameNotAllowed) {
  EXPECT_EQ(dovi_code::unknown_argument(json{{"zeta", 1}, {"alpha", 2}}, {}), "alpha");
  // "action" is allowed, which leaves "b" and "session"; "b" sorts first although it was written
  // last.
  EXPECT_EQ(dovi_code::unknown_argument(json{{"action", 1}, {"session", 2}, {"b", 3}}, {"action"}),
            "b");
  EXPECT_EQ(dovi_code::unknown_argument(json{{"action", "start"}}, {"action"}), std::nullopt);
  EXPECT_EQ(dovi_code::unknown_argument(json::object(), {}), std::nullopt);
  // Values that are not objects have no argument names, so there is nothing to refuse.
  for (const json& other : {json::array({"x"}), json("x"), json(nullptr), json(3)}) {
    EXPECT_EQ(dovi_code::unknown_argument(other, {}), std::nullopt) << other;
  }
}

TEST_F(DoviMcpTest, StatusInAFreshWorkspace) {
  EXPECT_EQ(dmt_text_json(front_, "kelvarin_status", std::nullopt),
            (json{{"display", "Kelvarin:ON | Record:OFF"},
                  {"enabled", true},
                  {"provider", "dovi"},
                  {"recording_enabled", false}}));
  EXPECT_EQ(dmt_call(front_, "kelvarin_status", json{{"verbose", true}}),
            dmt_refusal("unknown argument: verbose"));
}

TEST_F(DoviMcpTest, SwitchToolsRefuseUnknownArgumentsAndChangeNothing) {
  const fs::path recording = kelvarin_dir() / "dovi-sessions" / "recording.json";
  const fs::path integration = kelvarin_dir() / "dovi-state" / "integration.json";
  // The action itself is valid, so this shows that argument names are checked before recording is
  // started.
  EXPECT_EQ(dmt_call(front_, "record_session", json{{"action", "start"}, {"session", 1}}),
            dmt_refusal("unknown record_session argument: session"));
  EXPECT_EQ(dmt_call(front_, "enable_kelvarin", json{{"zeta", 1}, {"alpha", 2}}),
            dmt_refusal("unknown argument: alpha"));
  EXPECT_EQ(dmt_call(front_, "disable_kelvarin", json{{"zeta", 1}}),
            dmt_refusal("unknown argument: zeta"));
  EXPECT_FALSE(fs::exists(recording));
  EXPECT_FALSE(fs::exists(integration));
  // Arguments that are not an object are never refused: the status is reported.
  EXPECT_EQ(dmt_text_json(front_, "record_session", json::array({"start"})).at("enabled"), false);
  // The action is compared with its case: "Start" is refused, not read as "start".
  EXPECT_EQ(dmt_call(front_, "record_session", json{{"action", "Start"}}),
            dmt_refusal("action must be start, stop, or status"));

  EXPECT_EQ(dmt_text_json(front_, "enable_kelvarin", json::object()).at("enabled"), true);
  EXPECT_EQ(dmt_text_json(front_, "disable_kelvarin", std::nullopt).at("enabled"), false);
  // No start call succeeded above, yet recording reads ON: it comes from the switch calls, and
  // turning memory off leaves it on.
  EXPECT_EQ(dmt_text_json(front_, "kelvarin_status", std::nullopt).at("display"),
            "Kelvarin:OFF | Record:ON");

  // Every call, refused ones included, is in the history as the provider "dovi".
  std::ifstream history(kelvarin_dir() / "mcp-call-history.jsonl");
  std::vector<json> lines;
  for (std::string line; std::getline(history, line);)
    lines.push_back(json::parse(line));
  // Three refused switches, the array call, the refused "Start", then enable, disable and status
  // make eight. The assertion also guards the index below.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1].at("tool"), "enable_kelvarin");
  EXPECT_EQ(lines[1].at("error"), true);
  for (const json& line : lines)
    EXPECT_EQ(line.at("provider"), "dovi");
}

TEST_F(DoviMcpTest, UnknownToolsAndCallsWithoutParams) {
  const std::string unknown = dmt_refusal("unknown tool");
  EXPECT_EQ(dmt_call(front_, "nope", std::nullopt), unknown);
  // Missing params get the same answer as an unknown name, not an error of their own.
  EXPECT_EQ(dmt_reply(front_, dmt_request("tools/call")), unknown);
}

}  // namespace
}  // namespace kelvarin::integrations
