// The MCP server that Gemini CLI, AGY, OpenClaw, Hermes and Jix Runtime share. One server value
// per agent session, parameterised by the agent's recording provider, its provider id and the
// display name its tool descriptions carry. It answers the handshake and the tool list, runs the
// recording and on/off switch tools and the status tool on the project's switch files, hands the
// update tool to the updater and forwards every memory and board tool to the workspace's resident
// service. It keeps no state between requests; every tool call lands in the MCP call history.
//
//   GeminiMcp front(root, RecordingProvider::GeminiCli, "gemini-cli", "Gemini");
//   Result<JsonRpcResponse> reply = front.handle_request(std::move(request));
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "integrations/mcp_tools.hpp"
#include "integrations/mcp_transport.hpp"
#include "integrations/session_recording.hpp"

namespace kelvarin::integrations::gemini_cli {

using mcp_transport::JsonRpcRequest;
using mcp_transport::JsonRpcResponse;
using mcp_transport::ToolDefinition;
// The reply of a successful tool call: one text item, no error flag. The transport's own.
using mcp_transport::text_response;

// The "initialize" result every agent front end of this program answers with, whatever protocol
// version the client asks for: protocol "2024-11-05", server "kelvarin" at the build's version,
// tools without change notices.
nlohmann::json initialize_result();

// The input schema {"type": "object", "properties": properties, "required": required}.
nlohmann::json tool_schema(nlohmann::json properties, std::vector<std::string> required);

// The eighteen tools, with `display_name` in the descriptions of search, info, enable_kelvarin,
// disable_kelvarin and kelvarin_status.
std::vector<ToolDefinition> tool_definitions(std::string_view display_name);

// The recording provider of a shared-server agent by its place in the provider order: 2 Gemini
// CLI, 3 AGY, 5 OpenClaw, 6 Hermes, 7 Jix Runtime; none for any other place.
std::optional<session_recording::RecordingProvider> shared_server_provider(std::size_t index);

class GeminiMcp {
 public:
  // `root` is kept as given: the switch tools use it unchanged, forwarding canonicalises it.
  // Forwarded tools go through `transport`.
  GeminiMcp(std::filesystem::path root, session_recording::RecordingProvider provider,
            std::string provider_id, std::string display_name,
            mcp_tools::ResidentTransport transport = mcp_tools::default_resident_transport());

  // "notifications/initialized" (sent with an id: an empty result), "initialize", "tools/list"
  // and "tools/call"; -32601 "method not found" for anything else. A failure (a switch file that
  // cannot be read, parsed or written, a root that cannot be resolved for forwarding) is the
  // transport's -32603.
  Result<JsonRpcResponse> handle_request(JsonRpcRequest request);

 private:
  Result<JsonRpcResponse> call_tool(const std::optional<nlohmann::json>& id,
                                    const std::string& name, const nlohmann::json& arguments);
  Result<JsonRpcResponse> record_session(const std::optional<nlohmann::json>& id,
                                         const nlohmann::json& arguments);
  Result<JsonRpcResponse> switch_kelvarin(const std::optional<nlohmann::json>& id, bool enabled);
  Result<JsonRpcResponse> status(const std::optional<nlohmann::json>& id);

  std::filesystem::path root_;
  session_recording::RecordingProvider provider_;
  std::string provider_id_;
  std::string display_name_;
  mcp_tools::ResidentTransport transport_;
};

}  // namespace kelvarin::integrations::gemini_cli
