// The Claude Code hook runtime: the shared agent hook runtime with the Claude Code provider table.
#include "integrations/claude_code/hooks.hpp"

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "integrations/agent_hooks/hooks.hpp"
#include "integrations/claude_code/capture.hpp"

namespace kelvarin::integrations::claude_code::hooks {
namespace {

namespace fs = std::filesystem;
using capture::provider;
using cli::ClaudeCodeHook;

// The enumerator's value is used directly as a subscript of the provider's event rows, so the
// enumeration and kClaudeCaptureEvents must keep the same order: value 6 selects the seventh row,
// "Stop". A new enumerator needs its row at the same position, or later events take their
// neighbour's name and work.
std::size_t claude_hooks_index(ClaudeCodeHook event) { return static_cast<std::size_t>(event); }

}  // namespace

// The view points at a string literal in the static table, so it stays valid for the whole
// process.
std::string_view event_name(ClaudeCodeHook event) {
  return provider().events[claude_hooks_index(event)].name;
}

// Reads the row's own flag instead of deriving the answer from its HookWork, so a new capturing
// row must set the flag as well.
bool is_capture_event(ClaudeCodeHook event) {
  return provider().events[claude_hooks_index(event)].capture_budget;
}

std::string_view event_operation(ClaudeCodeHook event) {
  return agent_hooks::event_operation(provider().events[claude_hooks_index(event)]);
}

Result<fs::path> resolve_root(std::string_view cwd, const fs::path& configured_root) {
  return agent_hooks::resolve_root(provider(), cwd, configured_root);
}

std::string tool_query(const ClaudeHookInput& input) {
  return agent_hooks::tool_query(provider(), input);
}

// The parameter hides the function event_name in this body; the event arrives here as text, not as
// a command-line value.
Result<ClaudeHookOutput> retrieve(const fs::path& root, std::string_view event_name,
                                  const std::string& session_id, const std::string& query,
                                  const mcp_tools::ResidentTransport& transport) {
  return agent_hooks::retrieve(provider(), root, event_name, session_id, query, transport);
}

// The shared runtime does not know the Claude enumeration, so the event crosses over as a row
// index that has meaning only together with provider().
Result<ClaudeHookOutput> handle_hook(ClaudeCodeHook event, const ClaudeHookInput& input,
                                     const fs::path& configured_root,
                                     const mcp_tools::ResidentTransport& transport,
                                     std::FILE* err) {
  return agent_hooks::handle_hook(provider(), claude_hooks_index(event), input, configured_root,
                                  transport, err);
}

Status run_hook_text(ClaudeCodeHook event, std::string_view input_text,
                     const fs::path& configured_root, std::FILE* out, std::FILE* err,
                     const HookRunOptions& options) {
  return agent_hooks::run_hook_text(provider(), claude_hooks_index(event), input_text,
                                    configured_root, out, err, options);
}

Status run_hook(ClaudeCodeHook event, const fs::path& root) {
  return agent_hooks::run_hook(provider(), claude_hooks_index(event), root);
}

}  // namespace kelvarin::integrations::claude_code::hooks
