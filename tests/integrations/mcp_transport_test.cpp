// The JSON-RPC records of the MCP servers: what a request read takes and refuses, and the exact
// bytes of replies, text results and tool definitions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "integrations/mcp_transport.hpp"

namespace kelvarin::integrations::mcp_transport {
namespace {

using nlohmann::json;

TEST(McpTransportTest, RequestsRead) {
  struct Case {
    std::string name;
    std::string text;
    // std::nullopt and a json null are different values here: a null or absent id must both arrive
    // as std::nullopt, so a reader that stored json(nullptr) would fail the cases below.
    std::optional<json> id;
    std::string method;
    std::optional<json> params;
  };
  const std::vector<Case> cases = {
      {"full request", R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"b":[1,2]}})",
       json(1u), "tools/list", json::parse(R"({"b":[1,2]})")},
      {"null id is no id", R"({"id":null,"method":"notifications/initialized"})", std::nullopt,
       "notifications/initialized", std::nullopt},
      {"absent id is no id", R"({"method":"x"})", std::nullopt, "x", std::nullopt},
      {"null params are none", R"({"id":"a","method":"x","params":null})", json("a"), "x",
       std::nullopt},
      // Other members, jsonrpc included, are not looked at whatever they hold.
      {"jsonrpc ignored", R"({"jsonrpc":5,"method":"x","extra":{"deep":[null]},"id":[1]})",
       json::parse("[1]"), "x", std::nullopt},
      {"white space after the object", "{\"method\":\"x\",\"id\":2} \t\r\n ", json(2u), "x",
       std::nullopt},
      {"exact integer ids", R"({"method":"x","id":18446744073709551615})",
       json(18446744073709551615ull), "x", std::nullopt},
      {"negative id", R"({"method":"x","id":-5})", json(-5), "x", std::nullopt},
  };
  for (const Case& c : cases) {
    // The ASSERT guards the dereferences after it. It also ends the whole test, so cases listed
    // after a failing one do not run.
    auto request = request_from_json(c.text);
    ASSERT_TRUE(request.ok()) << c.name << ": " << request.error().to_string();
    // nlohmann compares numbers by value across its integer and float types, so this does not pin
    // how the id is stored. RequestIdEchoedUnchanged checks the written digits.
    EXPECT_EQ(request->id, c.id) << c.name;
    EXPECT_EQ(request->method, c.method) << c.name;
    EXPECT_EQ(request->params, c.params) << c.name;
  }
}

// Whole messages are compared, position included, so a change of wording or of column counting
// fails here. Columns count from 1 and point at the last character read: in the first case the
// second "method" key fills columns 15 to 22, and the error is reported at its closing quote.
TEST(McpTransportTest, MalformedRequestsFail) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // A key counts as seen even when its value has no effect: a null id followed by a real one is
  // refused, and so is a repeated member that is otherwise ignored. A missing method is only known
  // at the closing brace, hence column 8 for an eight-character text.
  const std::vector<Case> cases = {
      {"method twice", R"({"method":"a","method":"b"})",
       "duplicate field `method` at line 1 column 22"},
      {"an ignored member twice", R"({"x":1,"x":2,"method":"m"})",
       "duplicate field `x` at line 1 column 10"},
      {"id twice", R"({"id":null,"method":"m","id":1})",
       "duplicate field `id` at line 1 column 28"},
      {"no method", R"({"id":1})", "missing field `method` at line 1 column 8"},
      {"method not a string", R"({"method":5})",
       "invalid type: integer `5`, expected a string at line 1 column 11"},
      {"characters after the object", R"({"method":"x"} x)",
       "trailing characters at line 1 column 16"},
      {"a second object", R"({"method":"x"}{})", "trailing characters at line 1 column 15"},
      {"not JSON", R"({"method":)", "EOF while parsing a value at line 1 column 10"},
  };
  for (const Case& c : cases) {
    auto request = request_from_json(c.text);
    ASSERT_FALSE(request.ok()) << c.name;
    EXPECT_EQ(request.error().to_string(), c.message) << c.name;
  }
  // Valid JSON that is not an object is refused, as is empty text. Only the failure is checked,
  // not the message.
  for (const std::string text : {"[1]", "\"method\"", "null", ""}) {
    EXPECT_FALSE(request_from_json(text).ok()) << text;
  }
}

TEST(McpTransportTest, ResponsesWrittenInFieldOrder) {
  struct Case {
    std::string name;
    JsonRpcResponse response;
    std::string bytes;
  };
  JsonRpcResponse result;
  result.id = json(1u);
  // Values keep their keys in byte order whatever the order they were built in.
  result.result = json::object();
  (*result.result)["b"] = 1u;
  (*result.result)["a"] = json::array({true, nullptr, "é"});
  // The quote and the newline in the message must come out as the two-character escapes \" and \n,
  // which the raw string below spells literally.
  JsonRpcResponse error;
  error.id = json("r-1");
  error.error = JsonRpcError{-32601, "unknown method: a\"b\n"};
  // With no id set, the member is left out rather than written as null.
  JsonRpcResponse anonymous;
  anonymous.error = JsonRpcError{-32603, "Internal error while handling MCP request"};
  const std::vector<Case> cases = {
      {"result", result, R"({"jsonrpc":"2.0","id":1,"result":{"a":[true,null,"é"],"b":1}})"},
      {"error", error,
       R"({"jsonrpc":"2.0","id":"r-1","error":{"code":-32601,)"
       R"("message":"unknown method: a\"b\n"}})"},
      {"no id", anonymous,
       R"({"jsonrpc":"2.0","error":{"code":-32603,)"
       R"("message":"Internal error while handling MCP request"}})"},
      {"nothing but the version", JsonRpcResponse{}, R"({"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_json(c.response), c.bytes) << c.name;
  }
}

TEST(McpTransportTest, TextResponse) {
  const JsonRpcResponse response = text_response(json("7"), "done \"now\"");
  EXPECT_EQ(
      to_json(response),
      R"({"jsonrpc":"2.0","id":"7","result":{"content":[{"text":"done \"now\"","type":"text"}]}})");
  EXPECT_FALSE(response.error.has_value());
  // Empty text still yields one content item, so the array is not empty.
  EXPECT_EQ(to_json(text_response(std::nullopt, "")),
            R"({"jsonrpc":"2.0","result":{"content":[{"text":"","type":"text"}]}})");
}

// The order holds at both levels: name is given first but written last, and the schema's type
// moves behind properties.
TEST(McpTransportTest, ToolDefinitionKeysInByteOrder) {
  const ToolDefinition tool{"zeta", "Does z.", json::parse(R"({"type":"object","properties":{}})")};
  EXPECT_EQ(
      to_value(tool).dump(),
      R"({"description":"Does z.","inputSchema":{"properties":{},"type":"object"},"name":"zeta"})");
}

// The two long numbers are the largest unsigned and smallest signed 64-bit integers. Passing the
// first through a double would round it up to 18446744073709551616 and change the reply.
TEST(McpTransportTest, RequestIdEchoedUnchanged) {
  for (const std::string id :
       {"18446744073709551615", "-9223372036854775808", "\"x\"", "{\"k\":[]}", "0.5"}) {
    // The id is spliced in as raw JSON, which is why the string case carries its own quotes.
    auto request = request_from_json(R"({"method":"m","id":)" + id + "}");
    ASSERT_TRUE(request.ok()) << id << ": " << request.error().to_string();
    EXPECT_EQ(
        to_json(text_response(request->id, "t")),
        R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"text":"t","type":"text"}]}})")
        << id;
  }
}

}  // namespace
}  // namespace kelvarin::integrations::mcp_transport
