/*
 * Runs one MCP server on standard input and output for several agents, which differ only in the
 * provider, id and display name given to it. The index is turned into a recording provider first,
 * and the server is then built and serves requests until the transport loop returns.
 */
#include "integrations/gemini_cli.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "integrations/gemini_cli/mcp.hpp"
#include "integrations/mcp_transport.hpp"
#include "integrations/session_recording.hpp"
#include "memory_api/workspace.hpp"

namespace kelvarin::integrations::gemini_cli {

Status run_server_for(const std::filesystem::path& root, std::size_t provider_index,
                      std::string_view provider_id, std::string_view display_name,
                      const CorpusWalkLimits& /*limits*/) {
  const std::optional<session_recording::RecordingProvider> provider =
      shared_server_provider(provider_index);
  // An index without a shared server ends here, before the start event is traced or any input is
  // read.
  if (!provider) {
    return Error(fmt::format("no shared MCP server for provider {}", provider_index));
  }
  // The event's name is the same whichever agent the server speaks for.
  memory_api::workspace::trace_event("gemini-server-start");
  GeminiMcp server(root, *provider, std::string(provider_id), std::string(display_name));
  mcp_transport::InputReader input(0);
  return mcp_transport::serve_requests(
      input, 1,
      [&server](JsonRpcRequest request) { return server.handle_request(std::move(request)); },
      mcp_transport::ServeObservers{});
}

}  // namespace kelvarin::integrations::gemini_cli
