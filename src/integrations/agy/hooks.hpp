// The AGY hook runtime: one lifecycle event per process. AGY writes the event's JSON record to
// standard input; the hook notes the conversation as the active session, records the event and
// then, with memory switched on, offers recalled memory as an injected step (before a tool use or
// an invocation) or stores the conversation's transcript line by line (when the agent stops). It
// answers with one compact JSON object. The work after the root is settled runs on a worker
// thread under the workspace's hook budget (with the capture grace when the agent stops), so that
// a resident service that never answers cannot hold the agent. Once the input is read and the
// root is settled, every failure, the budget running out included, is a warning and the hook still
// succeeds.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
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

namespace kelvarin::integrations::agy::hooks {

// The standard-input record; every member may be absent.
struct AgyHookInput {
  std::string conversation_id;                              // "conversationId"; absent: empty
  std::optional<std::vector<std::string>> workspace_paths;  // "workspacePaths"
  // "transcript_path", also accepted as "transcriptPath" (one member: both is a repeated member).
  std::optional<std::filesystem::path> transcript_path;
  std::optional<nlohmann::json> tool_call;          // "tool_call"
  nlohmann::json extra = nlohmann::json::object();  // every other member, by name
};

// Refuses a record that is not an object, a member given twice and a member of the wrong type.
Status read_json(const common::json::Value& value, AgyHookInput& out);

struct AgyInjectStep {
  std::string ephemeral_message;  // "ephemeralMessage"
};

// The answer: "injectSteps" then "decision", each left out when absent; "{}" when both are.
struct AgyHookOutput {
  std::optional<std::vector<AgyInjectStep>> inject_steps;
  std::optional<std::string> decision;
};

void write_json(common::json::Writer& w, const AgyHookOutput& output);

// The recording event name of an event: "PreToolUse", "PostToolUse", "PreInvocation",
// "PostInvocation", "Stop".
std::string_view event_name(cli::AgyHook event);

// The longest prefix of `text` of at most `limit` bytes that ends on a character boundary.
std::string truncate_utf8(std::string_view text, std::size_t limit);

// The request text of a user input: the text between the first "<USER_REQUEST>" and the next
// "</USER_REQUEST>" (or the end), else the whole content; without a leading benchmark instruction
// sentence; trimmed.
std::string request_text(std::string_view content);

// The canonical transcript path when the transcript lies inside the root or inside the folder of
// `hooks.agy_transcript_dir`; an error otherwise.
Result<std::filesystem::path> resolve_transcript_path(const std::filesystem::path& root,
                                                      const std::filesystem::path& transcript);

// The most observation content one upsert request carries; a longer line goes alone.
inline constexpr std::uint64_t kAgyCaptureBatchBytes = std::uint64_t{4} << 20;

// Receives one batch of capture documents; a failure ends the capture.
using CaptureBatchSender = std::function<Status(std::vector<records::source::SourceDocument>)>;
// Hands the documents of a stop capture for `session_key` in the canonical `root` to `send` in
// order, in batches of at most kAgyCaptureBatchBytes of content (a longer document goes alone):
// one observation per non-empty transcript line (credential lines stored as "[REDACTED]"), then
// the session-context document stamped `now` (linking every observation; its content cut after
// kAgyCaptureBatchBytes of them, with "[truncated]"). Sends nothing when the text has no
// non-empty line; stops at the first batch `send` fails and returns that failure.
Status capture_batches(const std::filesystem::path& root, std::string_view session_key,
                       std::string_view transcript_text, const std::string& now,
                       const CaptureBatchSender& send);
// The event's work; warnings go to `err`.
Result<AgyHookOutput> handle_hook(
    cli::AgyHook event, const AgyHookInput& input, const std::filesystem::path& root,
    const mcp_tools::ResidentTransport& transport = mcp_tools::default_resident_transport(),
    std::FILE* err = stderr);

// What a run may have replaced: the resident service and the budget.
struct AgyHookRunOptions {
  mcp_tools::ResidentTransport transport = mcp_tools::default_resident_transport();
  // None: `hooks.timeout_ms` of the workspace root.
  std::optional<std::uint64_t> budget_ms;
  std::chrono::milliseconds grace = hook_settings::kCaptureGrace;
};

// One whole run on the input text: decodes it and settles the root (errors returned, nothing
// written), then, on the worker under the budget, notes the session, records the event and does
// the work, and writes the answer line to `out`. Warnings go to `err`.
Status run_hook_text(cli::AgyHook event, std::string_view input_text,
                     const std::filesystem::path& root, std::FILE* out, std::FILE* err,
                     const AgyHookRunOptions& options);
// The same with the resident service `transport` and the workspace's budget.
Status run_hook_text(
    cli::AgyHook event, std::string_view input_text, const std::filesystem::path& root,
    std::FILE* out, std::FILE* err,
    const mcp_tools::ResidentTransport& transport = mcp_tools::default_resident_transport());

// Handles one hook event for the project at `root`: the event's input on standard input, the
// reply on standard output. A process whose worker was abandoned at the deadline ends right after
// the answer.
Status run_hook(cli::AgyHook event, const std::filesystem::path& root);

}  // namespace kelvarin::integrations::agy::hooks
