/*
 * Binds the shared session recording and MCP front end to Codex. The status line goes from the
 * input text to a project folder, and from there to the two switches it prints, while the server
 * side passes the Codex front end and the project root on.
 */
#include "integrations/codex.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "integrations/hook_input.hpp"
#include "integrations/mcp_front_end.hpp"
#include "integrations/session_recording.hpp"

namespace kelvarin::integrations::codex {

Status run_status_line() {
  using session_recording::RecordingProvider;
  // Nothing is printed until all three lookups have succeeded, so an error gives no partial line.
  KELVARIN_ASSIGN_OR_RETURN(std::string text, read_bounded_stdin());
  const std::filesystem::path project = status_line_project_folder(text);
  KELVARIN_ASSIGN_OR_RETURN(bool memory_on,
                            session_recording::kelvarin_enabled(RecordingProvider::Codex, project));
  KELVARIN_ASSIGN_OR_RETURN(nlohmann::json recording,
                            session_recording::recording_state(RecordingProvider::Codex, project));
  return print_status_line(memory_on, recording_switch_on(recording));
}

CodexMcp::CodexMcp(std::filesystem::path root)
    : mcp_front_end::AgentMcp(mcp_front_end::kCodexFrontEnd, std::move(root)) {}

// The limits are accepted for the signature only; they have no effect on this server.
Status run_server(const std::filesystem::path& root, const CorpusWalkLimits& /*limits*/) {
  return mcp_front_end::run_front_end(mcp_front_end::kCodexFrontEnd, root);
}

}  // namespace kelvarin::integrations::codex
