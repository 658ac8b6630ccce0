// The Jix Runtime integration: its hook runtime and the installer of its lifecycle hooks. Jix
// Runtime's MCP server is the shared one of gemini_cli.
//
// The hook runtime is one process per lifecycle event: Jix Runtime writes one JSON invocation to
// standard input and reads one compact JSON object from standard output. The invocation names the
// workspace itself; the hook acts only on a workspace that holds a `.kelvarin` folder. It loads
// the tool values the runtime handed over as files (checked by path, size and SHA-256), then
// recalls memory at the start of an agent turn, or stores the finished turn, run or tool call in
// the workspace's memory (large tool captures in 32 KiB pieces). The work after the workspace is
// settled runs on a worker thread under the workspace's hook budget (with the capture grace for
// the events that store), so that a resident service that never answers cannot hold the agent.
// Every failure, the budget running out included, is one warning line and the answer "{}": the
// agent never sees a failing hook.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/args.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "integrations/hook_input.hpp"
#include "integrations/hook_settings.hpp"
#include "integrations/mcp_tools.hpp"

namespace kelvarin::integrations::jix_runtime {

// ---- the invocation ----------------------------------------------------------------------------

// One hook invocation as Jix Runtime writes it; unknown members are ignored.
struct HookInvocation {
  std::uint8_t schema_version = 0;       // "schemaVersion"; must be 1
  std::string event;                     // "event", required: the snake-case event name
  std::string run_id;                    // "runId"
  std::optional<std::string> timestamp;  // "timestamp", a string or null
  nlohmann::json payload;                // "payload", any value; null when absent
};

// Refuses a record that is not an object, a member given twice, a missing `event` and a member of
// the wrong type; a `schemaVersion` over 255 is an invalid value.
Status read_json(const common::json::Value& value, HookInvocation& out);

// The snake-case name an invocation carries for the command-line event ("run_start", ...).
std::string_view event_name(cli::JixRuntimeHook event);

// The longest prefix of `text` of at most `limit` bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t limit);

// The folder below the canonical workspace root where Jix Runtime writes large payload values.
std::filesystem::path hook_payload_dir(const std::filesystem::path& root);

// Replaces the payload members named in `payloadReferences` ("toolInput", "toolResponse",
// "toolError") by the JSON values of their files. Each file must lie in the canonical payload
// folder of `root` (named by its canonical path, no link on the way), be a regular file of the
// declared size (at most 128 MiB) with the declared lower-case SHA-256, and hold JSON. The first
// failing reference, in name order, fails the whole.
Status load_payload_references(const std::filesystem::path& root, nlohmann::json& payload);

// ---- recall and context ------------------------------------------------------------------------

// The excerpt of `content` around the first occurrence (ASCII case ignored) of the longest query
// word of at least 3 bytes that occurs, starting a short lead-in before it (64 bytes, or a quarter
// of `max_bytes` below 256); from the start when no word occurs. At most `max_bytes` bytes, cut
// at character boundaries.
std::string relevant_excerpt(std::string_view content, std::string_view query,
                             std::size_t max_bytes);

// The context for the start of an agent turn: excerpts of the hits of a search for the user
// message (its first 4,000 bytes) under "Relevant project memory from Kelvarin:", at most 8,000
// bytes. None for a blank message or without hits; a search failure is returned.
Result<std::optional<std::string>> recall(
    const std::filesystem::path& root, const HookInvocation& invocation,
    const mcp_tools::ResidentTransport& transport = mcp_tools::default_resident_transport());

// The context after a tool result, from its sanitized text: a preview of its first 7,488 bytes
// labelled "partial preview" when cut, else "sanitized result".
std::string tool_result_context_text(std::string_view sanitized_result,
                                     const nlohmann::json& payload);
// As above for the invocation's `toolResponse`, else `toolError`; none when both are absent.
std::optional<std::string> tool_result_context(const HookInvocation& invocation);

// ---- capture -----------------------------------------------------------------------------------

// The most piece content one capture request carries; a larger capture goes in several requests.
inline constexpr std::size_t kToolCaptureRequestBytes = std::size_t{8} << 20;
// The size of one stored piece of a tool capture.
inline constexpr std::size_t kToolCapturePieceBytes = 32'768;

// Redacts `value` in place (members whose key names a credential, strings that hold credential
// material, at any depth) and returns its compact JSON text, object members in byte order.
std::string sanitize_tool_value(nlohmann::json& value);

// Stores the record of a finished turn (`kind` "turn") or run ("run"). A turn whose user and
// assistant texts are both blank stores nothing.
Status capture(
    const std::filesystem::path& root, const HookInvocation& invocation, std::string_view kind,
    const mcp_tools::ResidentTransport& transport = mcp_tools::default_resident_transport());

// Stores a tool call (`kind` "tool_call") or result ("tool_result") in pieces of 32 KiB that
// replace the earlier capture of the same call. The payload's tool input is sanitized in place
// and its result value taken out (left null), so that a large value is never copied. A tool
// result without a result value stores nothing. When `result_context` is given and
// the capture holds a result, it receives tool_result_context_text of the sanitized result.
Status capture_tool_event(
    const std::filesystem::path& root, HookInvocation& invocation, std::string_view kind,
    const mcp_tools::ResidentTransport& transport = mcp_tools::default_resident_transport(),
    std::optional<std::string>* result_context = nullptr);

// ---- the hook ----------------------------------------------------------------------------------

// What a run may have replaced: the resident service and the budget.
struct JixHookRunOptions {
  mcp_tools::ResidentTransport transport = mcp_tools::default_resident_transport();
  // None: `hooks.timeout_ms` of the invocation's workspace.
  std::optional<std::uint64_t> budget_ms;
  std::chrono::milliseconds grace = hook_settings::kCaptureGrace;
};

// One whole run on the input text (`input` the read error when standard input could not be read):
// validates and resolves the workspace, then, on the worker under the budget, loads payload
// references and does the event's work. Writes the answer to `out` and warnings to `err`; fails
// only when the answer cannot be written.
Status run_hook_text(cli::JixRuntimeHook event, const Result<std::string>& input, std::FILE* out,
                     std::FILE* err, const JixHookRunOptions& options);
// The same with the resident service `transport` and the workspace's budget.
Status run_hook_text(
    cli::JixRuntimeHook event, const Result<std::string>& input, std::FILE* out, std::FILE* err,
    const mcp_tools::ResidentTransport& transport = mcp_tools::default_resident_transport());

// Handles one hook invocation (input on standard input, reply on standard output); the
// invocation names the workspace itself. A process whose worker was abandoned at the deadline
// ends right after the answer.
Status run_hook(cli::JixRuntimeHook event);

// Writes the lifecycle hooks into hooks.json at `path`, or at the agent's default location when
// absent; returns the path written.
Result<std::filesystem::path> install_hooks(const std::optional<std::filesystem::path>& path);

}  // namespace kelvarin::integrations::jix_runtime
