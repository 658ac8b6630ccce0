// The Dovi Code MCP server: its own handshake answer and tool list over the Claude Code front
// end's tool calls.
#include "integrations/dovi_code/mcp.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "integrations/dovi_code.hpp"
#include "integrations/gemini_cli/mcp.hpp"
#include "integrations/mcp_tools.hpp"
#include "memory_api/workspace.hpp"

namespace kelvarin::integrations::dovi_code {

namespace {

using nlohmann::json;

// The listed tools, in the order of the front end's full list.
constexpr std::array<std::string_view, 8> kDoviListedTools = {"search",          "info",
                                                              "list_memories",   "record_session",
                                                              "enable_kelvarin", "disable_kelvarin",
                                                              "kelvarin_status", "update_kelvarin"};

}  // namespace

// Keeps no rule of its own: the shared check in mcp_tools decides.
std::optional<std::string> unknown_argument(const json& arguments,
                                            std::initializer_list<std::string_view> allowed) {
  return mcp_tools::first_unknown_argument(arguments, allowed);
}

DoviMcp::DoviMcp(std::filesystem::path root) : front_(kDoviFrontEnd, std::move(root)) {}

// Answers the handshake and the tool list here and hands everything else, unknown methods
// included, to the front end. The request is taken by value because its id is moved into the
// reply, or the whole request into the front end.
Result<JsonRpcResponse> DoviMcp::handle_request(JsonRpcRequest request) {
  if (request.method == "initialize") {
    JsonRpcResponse reply;
    reply.id = std::move(request.id);
    // The handshake answer is the one the Gemini server builds, so a change there also changes
    // what Dovi Code is told.
    reply.result = gemini_cli::initialize_result();
    return reply;
  }
  if (request.method == "tools/list") {
    JsonRpcResponse reply;
    reply.id = std::move(request.id);
    json list = json::array();
    for (const ToolDefinition& tool : tools())
      list.push_back(mcp_transport::to_value(tool));
    reply.result = json{{"tools", std::move(list)}};
    return reply;
  }
  // The tool name is not compared with the listed tools here, which is how an unlisted tool can
  // still be called.
  return front_.handle_request(std::move(request));
}

// Filters the front end's own list, so definitions are not repeated here and the order is the
// front end's. A tool added to the front end stays out of this list until its name joins
// `kDoviListedTools`; a name there that the front end lacks adds nothing.
std::vector<ToolDefinition> DoviMcp::tools() {
  std::vector<ToolDefinition> all = mcp_front_end::AgentMcp::tools();
  std::erase_if(all, [](const ToolDefinition& tool) {
    return std::find(kDoviListedTools.begin(), kDoviListedTools.end(), tool.name) ==
           kDoviListedTools.end();
  });
  return all;
}

// The limits are accepted but have no effect. Requests are read from descriptor 0 and answered on
// descriptor 1, so other output on descriptor 1 would mix with the protocol. The handler refers to
// the local `server`, which lives until `serve_requests` returns.
Status run_server(const std::filesystem::path& root, const CorpusWalkLimits& /*limits*/) {
  memory_api::workspace::trace_event("server-start");
  DoviMcp server(root);
  mcp_transport::InputReader input(0);
  return mcp_transport::serve_requests(
      input, 1,
      [&server](JsonRpcRequest request) { return server.handle_request(std::move(request)); },
      mcp_transport::ServeObservers{});
}

}  // namespace kelvarin::integrations::dovi_code
