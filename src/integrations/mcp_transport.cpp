// The JSON-RPC records of the MCP servers: reading one request with the strict reader (so that a
// member named twice is refused, as a generic JSON parser would silently keep one of them) and
// writing one reply with its fields in declared order.
#include "integrations/mcp_transport.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_tree.hpp"

namespace kelvarin::integrations::mcp_transport {

namespace {

// Compact JSON; ill-formed UTF-8 in a text is written as U+FFFD rather than refused, so that a
// reply can always be written.
std::string transport_dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<JsonRpcRequest> request_from_json(std::string_view text) {
  KELVARIN_ASSIGN_OR_RETURN(common::json::Document document, common::json::Document::parse(text));
  const common::json::Value& root = document.root();
  if (!root.is_object()) return common::json::invalid_type(root, "struct JsonRpcRequest");

  JsonRpcRequest request;
  bool has_method = false;
  std::set<std::string_view> seen;
  // Members are taken in input order, so the first offending member is the one reported.
  for (const common::json::Member& member : root.members()) {
    if (!seen.insert(member.key()).second) return common::json::duplicate_field(member);
    if (member.key() == "method") {
      if (!member.value.is_string()) return common::json::invalid_type(member.value, "a string");
      request.method = std::string(member.value.as_string());
      has_method = true;
    } else if (member.key() == "id") {
      if (!member.value.is_null()) request.id = common::json_tree::to_tree(member.value);
    } else if (member.key() == "params") {
      if (!member.value.is_null()) request.params = common::json_tree::to_tree(member.value);
    }
  }
  if (!has_method) return common::json::missing_field(root, "method");
  return request;
}

std::string to_json(const JsonRpcResponse& response) {
  std::string out = "{\"jsonrpc\":";
  out += transport_dump(response.jsonrpc);
  if (response.id) {
    out += ",\"id\":";
    out += transport_dump(*response.id);
  }
  if (response.result) {
    out += ",\"result\":";
    out += transport_dump(*response.result);
  }
  if (response.error) {
    out += ",\"error\":{\"code\":";
    out += std::to_string(response.error->code);
    out += ",\"message\":";
    out += transport_dump(response.error->message);
    out += '}';
  }
  out += '}';
  return out;
}

nlohmann::json to_value(const ToolDefinition& tool) {
  nlohmann::json value = nlohmann::json::object();
  value["name"] = tool.name;
  value["description"] = tool.description;
  value["inputSchema"] = tool.input_schema;
  return value;
}

JsonRpcResponse text_response(std::optional<nlohmann::json> id, std::string text) {
  nlohmann::json item = nlohmann::json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  nlohmann::json result = nlohmann::json::object();
  result["content"] = nlohmann::json::array({std::move(item)});
  JsonRpcResponse response;
  response.id = std::move(id);
  response.result = std::move(result);
  return response;
}

}  // namespace kelvarin::integrations::mcp_transport
