/*
 * Answers Claude Code's status line request from the JSON text on standard input, and starts the
 * shared MCP front end with the Claude settings.
 */
#include "integrations/claude_code.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "integrations/hook_input.hpp"
#include "integrations/mcp_front_end.hpp"
#include "integrations/session_recording.hpp"

namespace kelvarin::integrations::claude_code {

Status run_status_line() {
  using session_recording::RecordingProvider;
  KELVARIN_ASSIGN_OR_RETURN(std::string text, read_bounded_stdin());
  const std::filesystem::path project = status_line_project_folder(text);
  Result<bool> memory = session_recording::kelvarin_enabled(RecordingProvider::Claude, project);
  // Without a memory answer the recording state is not read, and both fields show CHECK.
  if (!memory.ok()) return print_status_line("Kelvarin:CHECK | Record:CHECK\n");
  Result<nlohmann::json> recording =
      session_recording::recording_state(RecordingProvider::Claude, project);
  // ok() comes first because a failed result has no value to read; such a failure is passed on as
  // false, like a switched-off recording.
  return print_status_line(*memory, recording.ok() && recording_switch_on(*recording));
}

ClaudeMcp::ClaudeMcp(std::filesystem::path root)
    : mcp_front_end::AgentMcp(mcp_front_end::kClaudeFrontEnd, std::move(root)) {}

Status run_server(const std::filesystem::path& root, const CorpusWalkLimits& /*limits*/) {
  return mcp_front_end::run_front_end(mcp_front_end::kClaudeFrontEnd, root);
}

}  // namespace kelvarin::integrations::claude_code
