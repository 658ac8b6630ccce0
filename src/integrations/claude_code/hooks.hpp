// The Claude Code hook runtime: one lifecycle event per process. The event's JSON record comes on
// standard input; the run notes the active session, records the event when session recording is
// on and then, with memory switched on, either retrieves memories for the model as additional
// context or captures the finished part of the transcript. The answer is one compact JSON line.
// Once the input is read and the project root settled, every failure fails open: a warning on
// standard error and a well-formed (possibly empty) answer. The runtime is the one shared with the
// Codex hook (agent_hooks), run with the Claude Code provider table.
//
//   hooks::HookRunOptions options;                 // the resident service, the settings' budget
//   KELVARIN_TRY_STATUS(hooks::run_hook_text(cli::ClaudeCodeHook::Stop, input, root, out, err,
//                                            options));
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/args.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "integrations/agent_hooks/hooks.hpp"
#include "integrations/claude_code/capture.hpp"
#include "integrations/hook_input.hpp"
#include "integrations/mcp_tools.hpp"

namespace kelvarin::integrations::claude_code::hooks::protocol {

// The event record Claude Code writes to the hook's standard input (the Codex members
// `permission_mode`, `trigger` and `reason` stay absent: Claude Code keeps them in `extra`).
using ClaudeHookInput = agent_hooks::HookInput;
using ClaudeHookSpecificOutput = agent_hooks::HookSpecificOutput;
// The answer. Absent members are left out; the empty answer is "{}".
using ClaudeHookOutput = agent_hooks::HookOutput;
using agent_hooks::write_json;

// Decodes the record: `session_id` and `hook_event_name` must be texts; an optional text must be
// a text or null (null counts as absent); `stop_hook_active` a boolean or null.
Result<ClaudeHookInput> decode_input(const nlohmann::json& value);

// The recorded event: the known members but the session id and the working directory, and
// `extra`, absent ones null (an object, so its members are in alphabetical order).
nlohmann::json recorded_payload(const ClaudeHookInput& input);

}  // namespace kelvarin::integrations::claude_code::hooks::protocol

namespace kelvarin::integrations::claude_code::hooks {

using protocol::ClaudeHookInput;
using protocol::ClaudeHookOutput;

// The query SessionStart searches with.
using agent_hooks::kFixedRetrievalQuery;

// The event name Claude Code sends for the command-line value ("SessionStart", ...).
std::string_view event_name(cli::ClaudeCodeHook event);
// "retrieve" or "capture".
std::string_view event_operation(cli::ClaudeCodeHook event);
// PreCompact, Stop, SessionEnd and SubagentStop: capture events, which get the grace period.
bool is_capture_event(cli::ClaudeCodeHook event);

// What a run may have replaced: the resident service, the budget and the update notice.
using agent_hooks::HookRunOptions;

// The project root of the run: the canonical `cwd` when it lies within the canonical configured
// root (whole path components; the root itself counts), the canonical configured root when `cwd`
// is empty; an error otherwise.
Result<std::filesystem::path> resolve_root(std::string_view cwd,
                                           const std::filesystem::path& configured_root);

// The turn, agent, agent type and tool name that are present and not blank, then the compact
// JSON of the tool input and response (ill-formed UTF-8 replaced), each cut to 800 bytes; joined
// by single blanks.
std::string tool_query(const ClaudeHookInput& input);

// "expansion_type command_name command_args command_source prompt", the present ones.
using agent_hooks::expansion_query;

// Searches the resident service with `query` and renders up to five allowed hits as context
// blocks of at most 8,000 bytes together. A blank query, or SessionStart in a workspace without
// a search store, gives the empty answer without searching.
Result<ClaudeHookOutput> retrieve(
    const std::filesystem::path& root, std::string_view event_name, const std::string& session_id,
    const std::string& query,
    const mcp_tools::ResidentTransport& transport = mcp_tools::default_resident_transport());

// The event's work on the worker thread: checks the event name, notes the active session,
// records the event, switches on memory, then retrieves or captures. Warnings go to `err`.
Result<ClaudeHookOutput> handle_hook(cli::ClaudeCodeHook event, const ClaudeHookInput& input,
                                     const std::filesystem::path& configured_root,
                                     const mcp_tools::ResidentTransport& transport, std::FILE* err);

// One whole run on the input text: decodes it and settles the root (errors returned, nothing
// written), then does the work under the budget, takes the update notice, writes the timing line
// and the answer line to `out`. Warnings go to `err`. Only a failure to write is returned after
// the answer stage starts.
Status run_hook_text(cli::ClaudeCodeHook event, std::string_view input_text,
                     const std::filesystem::path& configured_root, std::FILE* out, std::FILE* err,
                     const HookRunOptions& options = {});

// The command behind `--claude-code-hook`: the input on standard input, the answer on standard
// output. A process whose worker was abandoned at the deadline ends right after the answer.
Status run_hook(cli::ClaudeCodeHook event, const std::filesystem::path& root);

}  // namespace kelvarin::integrations::claude_code::hooks
