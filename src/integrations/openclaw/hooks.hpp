// The OpenClaw hook runtime. OpenClaw's lifecycle events arrive either as a one-shot command
// (`--openclaw-hook <kind>`, the event on standard input, the answer on standard output) or on the
// resident service's route, which hands the request body here. Both run one event processor:
// bootstrap adds a fresh "KELVARIN.md" of recalled memories to the agent's bootstrap file list,
// agent-end stores the finished turn as an outcome document, before-reset stores the session as a
// session-summary document, and session-start, session-end and shutdown are only recorded and
// acknowledged. The processor keeps no state: a repeated event yields the same document ids.
// Every failure fails open: a warning on standard error and a well-formed answer that leaves the
// agent's event as it was. On the command path the processing runs on a worker thread under the
// workspace's hook budget (with the capture grace for agent-end and before-reset), so that a
// resident service that never answers cannot hold the agent; the budget running out fails open
// too. Answers are compact JSON objects with their members in byte order.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "integrations/hook_input.hpp"
#include "integrations/hook_settings.hpp"
#include "integrations/mcp_tools.hpp"
#include "records/source.hpp"

namespace kelvarin::integrations::openclaw::hooks {

// The provider id of searches, captures and recordings.
inline constexpr std::string_view kOpenClawProviderId = "openclaw";

// The event record: standard input of the command, the request body of the route.
struct OpenClawHookInput {
  nlohmann::json event;  // the event as OpenClaw delivers it; null when missing
  nlohmann::json ctx;    // the context of typed events; null when missing
  std::string query;     // the user's latest message (bootstrap); empty when missing
};

// Reads the record with the strict reader: an object whose `query`, when present, is a text;
// other members are ignored and a member given twice is refused ("duplicate field `...`").
Status read(const common::json::Value& v, OpenClawHookInput& out);

// The name an event is recorded under: "agent:bootstrap", "agent_end", "before_reset",
// "session_start", "session_end", "shutdown".
std::string_view recorded_event_name(cli::OpenClawHook kind);

// Stores one captured document.
using DocumentWriter = std::function<Status(const records::source::SourceDocument&)>;

// One message of a conversation as it is stored: its role and its untrimmed content.
struct MessageText {
  std::string role;
  std::string content;

  bool operator==(const MessageText&) const = default;
};

// The session id: "/context/sessionId" (bootstrap) or "/sessionId" (other kinds) of `ctx`, or of
// `event` only when `ctx` has nothing there; the trimmed text when it is a non-blank text, else
// "unknown".
std::string session_id(const OpenClawHookInput& input, cli::OpenClawHook kind);

// The answer of a failed event: for bootstrap the event's /context/bootstrapFiles as received (an
// empty list without one), for every other kind the acknowledgement.
nlohmann::json default_output(cli::OpenClawHook kind, const OpenClawHookInput& input);

// {"ok":true} without a reason, {"ok":false,"skipped":reason} with one.
nlohmann::json ack(const std::optional<std::string>& reason = std::nullopt);

// {"error":"invalid hook input","ok":false}.
nlohmann::json invalid_input_output();

// The stored messages of a conversation (an array of OpenClaw messages; any other value has
// none), in order. A message needs a text role; OpenClaw's runtime-context messages (role "custom"
// with customType "openclaw.runtime-context", details.runtimeContextCarrier true, or a content
// starting "<<<BEGIN_OPENCLAW_INTERNAL_CONTEXT>>>") are left out. A text content is taken as it
// is; an array content is built part by part, a text part ("text", "input_text", "output_text")
// giving its text and any other part its compact JSON, each followed by a line feed once the text
// is not empty. Messages with blank or other contents are left out.
std::vector<MessageText> message_texts(const nlohmann::json& messages);

// One message's line of a conversation: "{role}: {content}".
std::string capture_outcome(const MessageText& message);

// A copy of the bootstrap file list (an array; any other value gives an empty list) without the
// entries named exactly "KELVARIN.md", the others in their order.
nlohmann::json handle_bootstrap(const nlohmann::json& bootstrap_files);

// The event processor on the canonical workspace `root`: records the event, then does the kind's
// work, storing captures through `writer` and searching through `transport`. Always an answer; a
// failure of the work is warned about on `err` and answered with default_output.
nlohmann::json process_hook_at_root(
    cli::OpenClawHook kind, const OpenClawHookInput& input, const std::filesystem::path& root,
    const DocumentWriter& writer,
    const mcp_tools::ResidentTransport& transport = mcp_tools::default_resident_transport(),
    std::FILE* err = stderr);

// The resident route's processing of a request body for the workspace the route chose; `writer`
// stores one document. Always an answer: a body that cannot be decoded gives the invalid-input
// answer (with a warning), a root that cannot be canonicalised the default answer (quietly).
nlohmann::json process_http_hook_with_writer(
    cli::OpenClawHook kind, const nlohmann::json& body, const std::filesystem::path& workspace_root,
    std::function<Status(const records::source::SourceDocument&)> writer);

// Writes the answer as compact JSON and a line feed to `out` in one locked write and flushes it.
Status emit(const nlohmann::json& answer, std::FILE* out = stdout);

// What a command-path run may have replaced: the resident service and the budget.
struct OpenClawHookRunOptions {
  mcp_tools::ResidentTransport transport = mcp_tools::default_resident_transport();
  // None: `hooks.timeout_ms` of the workspace.
  std::optional<std::uint64_t> budget_ms;
  std::chrono::milliseconds grace = hook_settings::kCaptureGrace;
};

// The command path on the input read from `fd`: decodes it (at most 8 MiB), settles the workspace
// (the input's workspaceDir, which must lie within the canonical `root`, else `root`), processes
// the event under the budget with the resident service as writer and writes the answer to `out`.
// Warnings go to `err`; only a failure to write the answer is returned.
Status run_hook_fd(cli::OpenClawHook kind, int fd, const std::filesystem::path& root,
                   std::FILE* out, std::FILE* err, const OpenClawHookRunOptions& options);
// The same with the resident service `transport` and the workspace's budget.
Status run_hook_fd(
    cli::OpenClawHook kind, int fd, const std::filesystem::path& root, std::FILE* out,
    std::FILE* err,
    const mcp_tools::ResidentTransport& transport = mcp_tools::default_resident_transport());

// Handles one hook event for the project at `root`: the event's input on standard input, the
// answer on standard output. Fails open: a problem of the hook itself is a warning, not an error.
// A process whose worker was abandoned at the deadline ends right after the answer.
Status run_hook(cli::OpenClawHook event, const std::filesystem::path& root);

}  // namespace kelvarin::integrations::openclaw::hooks
