// The Codex hook runtime: the shared agent hook runtime with the Codex provider table.
#include "integrations/codex/hooks.hpp"

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "integrations/agent_hooks/hooks.hpp"
#include "integrations/codex/capture.hpp"

namespace kelvarin::integrations::codex::hooks {
namespace {

namespace fs = std::filesystem;
using capture::provider;
using cli::CodexHook;

// The enumerator's value is used directly as the position in the provider's event table, so both
// must keep the same order and length. Stop, for example, must have the value 7, since its row is
// the eighth. An enumerator inserted without its row would shift every later event to the wrong
// work.
std::size_t codex_hooks_index(CodexHook event) {
  return static_cast<std::size_t>(event);
}

}  // namespace

std::string_view event_name(CodexHook event) {
  return provider().events[codex_hooks_index(event)].name;
}

// Answers from the row's own flag and not from its kind of work. That is how SessionEnd counts
// although its work is EndSession.
bool is_capture_event(CodexHook event) {
  return provider().events[codex_hooks_index(event)].capture_budget;
}

std::string_view event_operation(CodexHook event) {
  return agent_hooks::event_operation(provider().events[codex_hooks_index(event)]);
}

Result<fs::path> resolve_root(std::string_view cwd, const fs::path& configured_root) {
  return agent_hooks::resolve_root(provider(), cwd, configured_root);
}

std::string tool_query(const CodexHookInput& input) {
  return agent_hooks::tool_query(provider(), input);
}

// The parameter `event_name` hides the function of the same name in this body; it is the text of
// the event, not the enumerator.
Result<CodexHookOutput> retrieve(const fs::path& root, std::string_view event_name,
                                 const std::string& session_id, const std::string& query,
                                 const mcp_tools::ResidentTransport& transport) {
  return agent_hooks::retrieve(provider(), root, event_name, session_id, query, transport);
}

// Takes a record that is already decoded, whereas run_hook_text starts from the raw text and
// run_hook from standard input.
Result<CodexHookOutput> handle_hook(CodexHook event, const CodexHookInput& input,
                                    const fs::path& configured_root,
                                    const mcp_tools::ResidentTransport& transport, std::FILE* err) {
  return agent_hooks::handle_hook(provider(), codex_hooks_index(event), input, configured_root,
                                  transport, err);
}

Status run_hook_text(CodexHook event, std::string_view input_text, const fs::path& configured_root,
                     std::FILE* out, std::FILE* err, const HookRunOptions& options) {
  return agent_hooks::run_hook_text(provider(), codex_hooks_index(event), input_text,
                                    configured_root, out, err, options);
}

Status run_hook(CodexHook event, const fs::path& root) {
  return agent_hooks::run_hook(provider(), codex_hooks_index(event), root);
}

}  // namespace kelvarin::integrations::codex::hooks
