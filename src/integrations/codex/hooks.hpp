// The Codex hook runtime: one lifecycle event per process, the shared agent hook runtime with the
// Codex provider table. It differs from the Claude Code hook in its eleven events (PostCompact
// captures a checkpoint like PreCompact; SessionEnd captures nothing and only ends the session),
// its input (`permission_mode`, `trigger` and `reason` join the tool query), its texts ("Codex
// hook ..."), its provider "codex", its capture (Codex rollout transcripts, found by session id
// when the input names none) and its retrieval, which keeps hits of operational sources.
//
//   hooks::HookRunOptions options;                 // the resident service, the settings' budget
//   KELVARIN_TRY_STATUS(hooks::run_hook_text(cli::CodexHook::Stop, input, root, out, err,
//                                            options));
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/args.hpp"
#include "common/error.hpp"
#include "integrations/agent_hooks/hooks.hpp"
#include "integrations/codex/capture.hpp"
#include "integrations/mcp_tools.hpp"

namespace kelvarin::integrations::codex::hooks::protocol {

// The event record Codex writes to the hook's standard input: Claude Code's members and the
// optional texts `permission_mode`, `trigger` and `reason`.
using CodexHookInput = agent_hooks::HookInput;
using CodexHookSpecificOutput = agent_hooks::HookSpecificOutput;
// The answer. Absent members are left out; the empty answer is "{}".
using CodexHookOutput = agent_hooks::HookOutput;
using agent_hooks::write_json;

// Decodes the record: `session_id` and `hook_event_name` must be texts; an optional text must be
// a text or null (null counts as absent); `stop_hook_active` a boolean or null.
Result<CodexHookInput> decode_input(const nlohmann::json& value);

// The recorded event: Claude Code's payload with `permission_mode`, `trigger` and `reason`, absent
// ones null, members in alphabetical order.
nlohmann::json recorded_payload(const CodexHookInput& input);

}  // namespace kelvarin::integrations::codex::hooks::protocol

namespace kelvarin::integrations::codex::hooks {

using protocol::CodexHookInput;
using protocol::CodexHookOutput;

using agent_hooks::current_timestamp;
using agent_hooks::expansion_query;
using agent_hooks::HookRunOptions;
using agent_hooks::kFixedRetrievalQuery;

// The event name Codex sends for the command-line value ("PostCompact", ...).
std::string_view event_name(cli::CodexHook event);
// "retrieve" or "capture" (SessionEnd included).
std::string_view event_operation(cli::CodexHook event);
// PreCompact, PostCompact, Stop, SessionEnd and SubagentStop: run with the capture grace.
bool is_capture_event(cli::CodexHook event);

// The project root of the run, as for Claude Code, with the Codex messages.
Result<std::filesystem::path> resolve_root(std::string_view cwd,
                                           const std::filesystem::path& configured_root);

// The turn, agent, agent type, tool name, permission mode, trigger and reason that are present
// and not blank, then the compact JSON of the tool input and response, each cut to 800 bytes;
// joined by single blanks.
std::string tool_query(const CodexHookInput& input);

// Searches the resident service as provider "codex" and renders up to five allowed hits, those of
// operational sources included, as context blocks of at most 8,000 bytes together.
Result<CodexHookOutput> retrieve(
    const std::filesystem::path& root, std::string_view event_name, const std::string& session_id,
    const std::string& query,
    const mcp_tools::ResidentTransport& transport = mcp_tools::default_resident_transport());

// The event's work on the worker thread (agent_hooks::handle_hook). Warnings go to `err`.
Result<CodexHookOutput> handle_hook(cli::CodexHook event, const CodexHookInput& input,
                                    const std::filesystem::path& configured_root,
                                    const mcp_tools::ResidentTransport& transport, std::FILE* err);

// One whole run on the input text (agent_hooks::run_hook_text).
Status run_hook_text(cli::CodexHook event, std::string_view input_text,
                     const std::filesystem::path& configured_root, std::FILE* out, std::FILE* err,
                     const HookRunOptions& options = {});

// The command behind `--codex-hook`: the input on standard input, the answer on standard output.
// Input and root errors are returned with nothing printed; every later failure fails open.
Status run_hook(cli::CodexHook event, const std::filesystem::path& root);

}  // namespace kelvarin::integrations::codex::hooks
