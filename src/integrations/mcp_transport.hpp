// The Model Context Protocol's JSON-RPC 2.0 messages as every MCP server of the program speaks
// them: the request it reads, the reply it writes, and the tool definitions that front ends list.
//
//   Result<JsonRpcRequest> request = request_from_json(R"({"jsonrpc":"2.0","id":1,...})");
//   std::string reply = to_json(text_response(request->id, "done"));
//   // {"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"done","type":"text"}]}}
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kelvarin::integrations::mcp_transport {

// One incoming message. An absent id and a JSON null id both mean that the message has no id (a
// notification); absent and null params both mean none.
struct JsonRpcRequest {
  std::optional<nlohmann::json> id;
  std::string method;
  std::optional<nlohmann::json> params;
};

// One JSON object: `method` (a string) is required, `id` and `params` may hold any value, every
// other member (`jsonrpc` included) is ignored unread. White space may follow the object; a
// member named twice, malformed JSON or trailing characters fail with the JSON reader's error.
Result<JsonRpcRequest> request_from_json(std::string_view text);

struct JsonRpcError {
  int64_t code = 0;
  std::string message;
};

// One reply: `result` or `error`, never both.
struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  std::optional<nlohmann::json> id;
  std::optional<nlohmann::json> result;
  std::optional<JsonRpcError> error;
};

// Compact JSON with the fields in declared order ("jsonrpc", "id", "result", "error"; an error's
// "code" before "message"); absent fields are left out, never written as null. Values inside
// (ids, results) keep their keys in byte order.
std::string to_json(const JsonRpcResponse& response);

// One entry of a front end's tool list.
struct ToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json input_schema;  // a JSON Schema object
};

// {"description", "inputSchema", "name"}: as every generic value, with its keys in byte order.
nlohmann::json to_value(const ToolDefinition& tool);

// The reply whose result is the text {"content": [{"type": "text", "text": text}]}, carrying
// `id`; there is no error flag.
JsonRpcResponse text_response(std::optional<nlohmann::json> id, std::string text);

}  // namespace kelvarin::integrations::mcp_transport
