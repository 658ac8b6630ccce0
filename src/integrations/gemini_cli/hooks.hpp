// The Gemini CLI hook runtime: one lifecycle event per process. The event's JSON record comes on
// standard input; the run settles the workspace root, records the event, notes the session as
// active and then, by event, gives the session-start message, searches the workspace's memory and
// hands the hits back as additional context, or captures the conversation as one session-memory
// document per session and document type. The answer is one compact JSON line. The work after
// the root is settled runs on a worker thread under the workspace's hook budget (with the capture
// grace for the capture events), so that a resident service that never answers cannot hold the
// agent. Once the input is read and the root settled, every failure, the budget running out
// included, is a warning on standard error and the run still answers (possibly "{}") and
// succeeds.
//
//   hooks::GeminiHookRunOptions options;  // the resident service and the update notice
//   KELVARIN_TRY_STATUS(hooks::run_hook_text(cli::GeminiCliHook::BeforeAgent, input, root, out,
//                                            err, options));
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
#include <vector>

#include "cli/args.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "integrations/agent_hooks/hooks.hpp"
#include "integrations/hook_input.hpp"
#include "integrations/hook_settings.hpp"
#include "integrations/mcp_tools.hpp"

namespace kelvarin::integrations::gemini_cli::hooks {

// The provider id of searches, captures, telemetry and active sessions.
inline constexpr std::string_view kGeminiProviderId = "gemini-cli";

// The event name Gemini CLI sends for the command-line value ("SessionStart", "BeforeAgent", ...).
std::string_view event_name(cli::GeminiCliHook event);

// The event record on standard input.
struct GeminiHookInput {
  std::string session_id;
  std::optional<std::filesystem::path> transcript_path;
  std::optional<std::string> cwd;
  std::string hook_event_name;
  std::optional<std::string> prompt;
  std::optional<std::string> tool_name;
  std::optional<nlohmann::json> tool_input;
  std::optional<nlohmann::json> tool_response;
  // Every other member, by name.
  std::map<std::string, nlohmann::json> extra;
};

// Reads the record with the strict reader: an object; `session_id` and `hook_event_name` texts;
// the optional texts a text or null (null counts as absent); `tool_input` and `tool_response` any
// value (null counts as absent). A member given twice is refused, whatever its name.
Status read(const common::json::Value& v, GeminiHookInput& out);

// The answer: "hookSpecificOutput" {"hookEventName", "additionalContext"} and "systemMessage",
// each left out when absent; the empty answer is "{}".
using GeminiHookSpecificOutput = agent_hooks::HookSpecificOutput;
using GeminiHookOutput = agent_hooks::HookOutput;

// What a run may have replaced: the resident service, the budget and the update notice.
struct GeminiHookRunOptions {
  mcp_tools::ResidentTransport transport = mcp_tools::default_resident_transport();
  // None: `hooks.timeout_ms` of the workspace root.
  std::optional<std::uint64_t> budget_ms;
  std::chrono::milliseconds grace = hook_settings::kCaptureGrace;
  // None: the updater's pending notice.
  std::function<std::optional<std::string>()> update_notice;
  // How SessionStart starts the resident service in the background (with memory switched on);
  // none: it starts nothing. The hook command uses mcp_tools::default_resident_starter.
  mcp_tools::ResidentStarter starter;
};

// The workspace root of a run: the canonical `cwd` (an empty one counts as absent), else the
// canonical fallback root; it must be the fallback root or lie below it, by whole path components.
Result<std::filesystem::path> resolve_root(const std::optional<std::string>& cwd,
                                           const std::filesystem::path& fallback_root);

// Searches the resident service with the prompt, else the tool name (top 5), and renders the hits
// as "\n- Source: {source}\n  {first 8 lines of the content}\n" blocks; the walk stops after the
// block with which the context passes 8,000 bytes. A blank query answers empty without a search.
// A failed search is the error.
Result<GeminiHookOutput> retrieve(const std::filesystem::path& root, std::string_view event_name,
                                  const GeminiHookInput& input,
                                  const mcp_tools::ResidentTransport& transport);

// Appends the texts found in `value`, depth first: a text gives its trimmed self when not empty;
// an array its elements in order; an object its members "content", "text", "message", "output",
// "response" and "result", in that order; every other value and member nothing.
void collect_capture_text(const nlohmann::json& value, std::vector<std::string>& texts);

// The text line by line: lines trimmed, empty ones dropped, a line naming an API key, an
// authorization, a password, a secret or a token (ASCII case ignored), or holding credential
// material, replaced by "[REDACTED]", any other cut to its first 8,000 characters; joined by
// line feeds.
std::string redact_capture_text(std::string_view text);

// Captures the conversation as the document "gemini-cli://{session}/{document type}", replacing
// the previous capture of that type in the session. The source is the transcript file when
// `transcript_path` names a regular file, else the response members of the input; a transcript
// that cannot be opened as a regular file is warned about on `err` and the input is used. Nothing
// is sent when the redacted text is blank. Fails when the transcript cannot be read or the
// service refuses the document.
Status capture(const std::filesystem::path& root, const GeminiHookInput& input,
               std::string_view document_type, const mcp_tools::ResidentTransport& transport,
               std::FILE* err = stderr);

// One whole run on the input text: decodes it and settles the root (errors returned, nothing
// written), then, on the worker under the budget, records, notes the session and does the event's
// work, and writes the answer line to `out`. Warnings go to `err`. Only a failure to write is
// returned after that.
Status run_hook_text(cli::GeminiCliHook event, std::string_view input_text,
                     const std::filesystem::path& fallback_root, std::FILE* out, std::FILE* err,
                     const GeminiHookRunOptions& options = {});

// The command behind `--gemini-cli-hook`: the input on standard input (at most 8 MiB), the answer
// on standard output. A process whose worker was abandoned at the deadline ends right after the
// answer.
Status run_hook_for(cli::GeminiCliHook event, const std::filesystem::path& root);

}  // namespace kelvarin::integrations::gemini_cli::hooks
