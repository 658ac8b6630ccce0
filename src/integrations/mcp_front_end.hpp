// The MCP server that Claude Code and Codex start for an agent session. It answers the handshake
// and the tool list, runs the session-recording and on/off switch tools and the status tool on the
// project's switch files, hands the update tool to the updater and forwards every memory and board
// tool to the workspace's resident service; a write or board call that names no session, in a
// workspace without an active session of its provider, goes to the server process's own session
// (mcp_tools::with_front_end_session). It never opens the memory store itself. Every tool call
// lands in the project's MCP call history.
//
// The two agents' front ends are twins that differ only in the provider they name:
//
//   AgentMcp front(kClaudeFrontEnd, root);
//   Result<JsonRpcResponse> reply = front.handle_request(std::move(request));
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "integrations/mcp_transport.hpp"
#include "integrations/session_recording.hpp"

namespace kelvarin::integrations::mcp_front_end {

using mcp_transport::JsonRpcRequest;
using mcp_transport::JsonRpcResponse;
using mcp_transport::ToolDefinition;

// Who a front end speaks for: the provider id it sends to the resident service, writes into the
// call history and shows in its status, and whose switch files it reads and writes.
struct FrontEndIdentity {
  std::string_view provider_id;
  session_recording::RecordingProvider recording;
};

inline constexpr FrontEndIdentity kClaudeFrontEnd{"claude",
                                                  session_recording::RecordingProvider::Claude};
inline constexpr FrontEndIdentity kCodexFrontEnd{"codex",
                                                 session_recording::RecordingProvider::Codex};

class AgentMcp {
 public:
  // `root` is kept as given: the switch tools use it unchanged, forwarding canonicalises it.
  AgentMcp(FrontEndIdentity identity, std::filesystem::path root);

  // Serves requests from `input` until it ends, replies on `output_fd`, with the trace events
  // "request:{}", "request-error:{}:{}" and "response-written".
  Status serve(mcp_transport::InputReader& input, int output_fd);
  // "initialize", "tools/list" and "tools/call"; -32601 "unknown method: {}" for anything else.
  // A failure (a switch file that cannot be read or written, a root that cannot be resolved for
  // forwarding) is the transport's -32603.
  Result<JsonRpcResponse> handle_request(JsonRpcRequest request);

  // The eighteen tools, built anew on each call.
  static std::vector<ToolDefinition> tools();

 private:
  Result<JsonRpcResponse> call_tool(const std::optional<nlohmann::json>& id,
                                    const std::string& name, const nlohmann::json& arguments);
  Result<JsonRpcResponse> record_session(const std::optional<nlohmann::json>& id,
                                         const nlohmann::json& arguments);
  Result<JsonRpcResponse> switch_kelvarin(const std::optional<nlohmann::json>& id,
                                          const nlohmann::json& arguments, bool enabled);
  Result<JsonRpcResponse> status(const std::optional<nlohmann::json>& id,
                                 const nlohmann::json& arguments);

  FrontEndIdentity identity_;
  std::filesystem::path root_;
};

// Runs the front end for the project at `root` on standard input and output until the input ends;
// the outcome of its loop.
Status run_front_end(FrontEndIdentity identity, const std::filesystem::path& root);

}  // namespace kelvarin::integrations::mcp_front_end
