// The MCP server that Dovi Code starts. It is the Claude Code front end's sibling, speaking for
// the provider "dovi": the same handshake, the same local switch tools with their strict argument
// checks and status line, the same forwarding and call history, and a shorter tool list. The
// board and memory-write tools are not listed but are still forwarded when called.
//
//   DoviMcp front(root);
//   Result<JsonRpcResponse> reply = front.handle_request(std::move(request));
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "integrations/mcp_front_end.hpp"
#include "integrations/mcp_transport.hpp"

namespace kelvarin::integrations::dovi_code {

using mcp_transport::JsonRpcRequest;
using mcp_transport::JsonRpcResponse;
using mcp_transport::ToolDefinition;

inline constexpr mcp_front_end::FrontEndIdentity kDoviFrontEnd{
    "dovi", session_recording::RecordingProvider::Dovi};

// When `arguments` is an object: its smallest member name, in byte order, that is not in
// `allowed`. Arguments of any other JSON type are never refused.
std::optional<std::string> unknown_argument(const nlohmann::json& arguments,
                                            std::initializer_list<std::string_view> allowed);

class DoviMcp {
 public:
  // `root` is kept as given: the switch tools use it unchanged, forwarding canonicalises it.
  explicit DoviMcp(std::filesystem::path root);

  // "initialize", "tools/list" and "tools/call"; -32601 "unknown method: {}" for anything else,
  // "notifications/initialized" included. A failure (a switch file that cannot be read or
  // written, a root that cannot be resolved for forwarding) is the transport's -32603.
  Result<JsonRpcResponse> handle_request(JsonRpcRequest request);

  // The eight listed tools, built anew on each call.
  static std::vector<ToolDefinition> tools();

 private:
  // Every tool call and unknown method: the Claude Code front end's flow, as the provider "dovi".
  mcp_front_end::AgentMcp front_;
};

}  // namespace kelvarin::integrations::dovi_code
