// The hook runtime that the Claude Code and Codex hooks share: one lifecycle event per process,
// its JSON record on standard input, one compact JSON answer on standard output. A run notes the
// active session, records the event when session recording is on and then, with memory switched
// on, either retrieves memories as additional context for the model or captures the finished part
// of the session transcript into the workspace's resident service. Once the input is read and the
// project root settled, every failure fails open: a warning on standard error and a well-formed,
// possibly empty, answer.
//
// What tells the agents apart is a `Provider` table: the event list with each event's work, the
// texts of the messages, the provider identity, the capture's document identity and transcript
// lookup, and the retrieval's treatment of operational sources. Each agent's hook folder holds its
// table and thin entry points over the functions here.
//
//   const agent_hooks::Provider& codex = codex::capture::provider();
//   KELVARIN_TRY_STATUS(agent_hooks::run_hook_text(codex, index, input, root, out, err, {}));
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "integrations/hook_input.hpp"
#include "integrations/hook_settings.hpp"
#include "integrations/mcp_tools.hpp"
#include "integrations/session_recording.hpp"
#include "records/source.hpp"

namespace kelvarin::integrations::agent_hooks {

// ---- input and answer --------------------------------------------------------------------------

// The event record an agent writes to the hook's standard input. `permission_mode`, `trigger` and
// `reason` are members of their own only for providers that send them (Codex); for the others
// they stay absent and the members land in `extra` like any other unknown member.
struct HookInput {
  std::string session_id;
  std::optional<std::filesystem::path> transcript_path;
  std::string cwd;
  std::string hook_event_name;
  std::optional<std::string> prompt;
  std::optional<std::string> tool_name;
  std::optional<nlohmann::json> tool_input;
  std::optional<nlohmann::json> tool_response;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_type;
  std::optional<std::string> turn_id;
  std::optional<std::string> expansion_type;
  std::optional<std::string> command_name;
  std::optional<std::string> command_args;
  std::optional<std::string> command_source;
  std::optional<std::string> permission_mode;
  std::optional<std::string> trigger;
  std::optional<std::string> reason;
  bool stop_hook_active = false;
  // Every other member of the record, with its value.
  nlohmann::json extra = nlohmann::json::object();
};

struct HookSpecificOutput {
  std::string hookEventName;
  std::string additionalContext;
};

// The answer. Absent members are left out; the empty answer is "{}".
struct HookOutput {
  std::optional<HookSpecificOutput> hookSpecificOutput;
  std::optional<std::string> systemMessage;

  // The answer carrying `context` for the event when it has a character other than white space;
  // else the empty answer.
  static HookOutput additional_context(std::string_view event_name, std::string context);
};

void write_json(common::json::Writer& w, const HookOutput& output);

// ---- capture documents -------------------------------------------------------------------------

// What a captured document records, chosen by the hook event.
enum class MemoryType {
  Checkpoint,      // "checkpoint": before (and for Codex after) compaction
  Outcome,         // "outcome": after a turn or a subagent
  SessionSummary,  // "session-summary": at the end of a session
};

// "checkpoint", "outcome" or "session-summary".
std::string_view as_str(MemoryType type);

// One transcript message, its content already redacted.
struct ConversationMessage {
  std::string role;
  std::string content;
  std::optional<std::string> timestamp;
  std::optional<std::string> id;

  bool operator==(const ConversationMessage&) const = default;
};

// One document before it becomes a source document.
struct AgentDocument {
  std::string document_key;  // unique within the session
  std::string session_id;
  std::string content;
  std::filesystem::path working_directory;  // the project root
  std::vector<std::string> affected_paths;
  std::optional<std::string> timestamp;
  std::optional<std::string> command_name;
  std::optional<std::string> command_args;
  MemoryType memory_type = MemoryType::Outcome;
};

// ---- the provider table ------------------------------------------------------------------------

// What an event does once memory is switched on.
enum class HookWork {
  RetrieveFixed,          // the fixed query, only in a workspace with a search store
  RetrievePrompt,         // the prompt, or nothing to search
  RetrieveExpansion,      // the expansion query
  RetrieveTool,           // the tool query
  RetrieveToolFiveTerms,  // the tool query when it holds at least five distinct terms
  Capture,                // capture with the event's memory type
  CaptureStop,            // usage record and capture, neither while a stop hook is active
  CaptureEndSession,      // capture, then the session is no longer active
  EndSession,             // no capture; the session is no longer active
};

struct HookEvent {
  std::string_view name;  // as the agent sends it and the answer carries it ("SessionStart")
  HookWork work;
  MemoryType memory_type = MemoryType::Outcome;  // of the capture works
  bool capture_budget = false;  // run with the capture grace and logged as "capture"
  bool update_notice = false;   // the pending update notice goes into the answer
};

struct Provider;

// Where a capture finds the session transcript; none: there is nothing to capture.
using TranscriptFinder = std::optional<std::filesystem::path> (*)(const Provider& provider,
                                                                  const std::filesystem::path& root,
                                                                  const HookInput& input);

struct Provider {
  std::string_view display;  // in the messages: "Claude", "Codex"
  std::string_view id;       // searches, upserts, telemetry, active sessions, author: "claude"
  session_recording::RecordingProvider recording;
  std::span<const HookEvent> events;  // in the order of the command-line values
  std::string_view usage_label;       // the Stop usage record's source: "claude-transcript"
  bool skip_operational_sources = true;
  // `permission_mode`, `trigger` and `reason` are read, recorded and part of the tool query.
  bool extended_input = false;
  // Capture.
  std::string_view source_scheme;   // "claude-code://"
  std::string_view content_prefix;  // "Claude Code"
  std::string_view group_prefix;    // "claude-session:"
  // Rollout lines: a line of type "response_item" with a `payload` is a message too.
  bool response_items = false;
  TranscriptFinder find_transcript = nullptr;  // none: the input's `transcript_path`
};

// The query SessionStart searches with.
inline constexpr std::string_view kFixedRetrievalQuery =
    "decisions unresolved work failures implemented changes";

// ---- protocol ----------------------------------------------------------------------------------

// Decodes the record: `session_id` and `hook_event_name` must be texts; an optional text must be
// a text or null (null counts as absent); `stop_hook_active` a boolean or null.
Result<HookInput> decode_input(const Provider& provider, const nlohmann::json& value);

// The recorded event: the known members but the session id and the working directory, and
// `extra`, absent ones null (an object, so its members are in alphabetical order).
nlohmann::json recorded_payload(const Provider& provider, const HookInput& input);

// ---- retrieval ---------------------------------------------------------------------------------

// The turn, agent, agent type and tool name (and for an extended input the permission mode,
// trigger and reason) that are present and not blank, then the compact JSON of the tool input and
// response (ill-formed UTF-8 replaced), each cut to 800 bytes; joined by single blanks.
std::string tool_query(const Provider& provider, const HookInput& input);

// "expansion_type command_name command_args command_source prompt", the present ones.
std::string expansion_query(const HookInput& input);

// Whether a search hit is one that the search found for its query. A follow-up searched in a
// session is reranked over every turn of the sessions it matched, and the turns that were not hits
// come back beside the hits bare: without a source and without a relation status. Such a turn
// shares only its session with what was asked, so hooks leave it out of the context they add
// unasked.
bool found_by_search(const nlohmann::json& hit);

// Searches the resident service with `query` and renders up to five allowed hits that the search
// found as context blocks of at most 8,000 bytes together; operational sources are skipped when
// the provider says so. A blank query, or SessionStart in a workspace without a search store, gives
// the empty answer without searching.
Result<HookOutput> retrieve(const Provider& provider, const std::filesystem::path& root,
                            std::string_view event_name, const std::string& session_id,
                            const std::string& query,
                            const mcp_tools::ResidentTransport& transport);

// ---- capture -----------------------------------------------------------------------------------

// The texts of a message's content blocks, in order: a "text", "input_text" or "output_text"
// block gives its non-empty `text`; any other block "[{type}] {pretty JSON of the block}" (type
// "content" when the block names none). Not an array: nothing.
std::vector<std::string> text_blocks(const nlohmann::json& content);

// The text with every line that holds a credential replaced by "[REDACTED]": the lines of a
// private-key block from its opening to its closing line, lines naming an API key, access token,
// authorization header, bearer credential, password or token assignment, and lines for which
// session_recording::contains_credential_material holds. Lines are joined by single line feeds
// (a carriage return before a line feed and a final line feed are dropped).
std::string redact(std::string_view text);

// The line-by-line decision of `redact`: given a text's lines in order (a private-key block spans
// lines), whether each is replaced.
class LineRedactor {
 public:
  bool replaces(std::string_view line);

 private:
  bool in_key_block_ = false;
};

// The current UTC time by the process clock as RFC 3339 in whole seconds with "+00:00";
// "1970-01-01T00:00:00+00:00" when the clock is out of range.
std::string current_timestamp();

// The text elements of `affected_paths` in a hook input's extra members (an object), when that
// member is an array; none otherwise.
std::vector<std::string> affected_paths(const nlohmann::json& extra);

// Sets filters[key] to the value when it is present and not blank.
void insert_optional(std::map<std::string, std::string>& filters, std::string_view key,
                     const std::optional<std::string>& value);

// The 16 hexadecimal digits of the stable document id of the canonical root's path text (ill-formed
// UTF-8 replaced). Fails with "failed to canonicalize {display} working directory {}".
Result<std::string> project_id(const Provider& provider,
                               const std::filesystem::path& working_directory);

// The source document "{scheme}{project id}/{session}/{type}" with the id of that source, a slash
// and the document key, its content "{content prefix} {type}" and a line feed before the trimmed
// content. Fails as project_id does.
Result<records::source::SourceDocument> into_source_document(const Provider& provider,
                                                             const AgentDocument& document);

// The messages of complete transcript lines, in order: each JSON line with a `message` member
// (or, for rollout transcripts, of type "response_item" with a `payload`) gives one, its content
// redacted; other lines are skipped. A content longer than `max_content_bytes` (0: no limit) is
// cut at a character boundary and ends "[truncated]".
std::vector<ConversationMessage> conversation_messages(const Provider& provider,
                                                       std::string_view window_text,
                                                       std::uint64_t max_content_bytes = 0);

// The summary text of a capture: the memory type, the observations with non-blank content, and
// the affected paths; empty when no message has non-blank content.
std::string summary_text(MemoryType type, const std::vector<ConversationMessage>& messages,
                         const std::vector<std::string>& affected_paths);

// The most transcript bytes one capture request carries: a longer window is sent in pieces of
// whole lines, each a window of its own.
inline constexpr std::uint64_t kCapturePieceBytes = std::uint64_t{4} << 20;

// The most bytes of document JSON one capture request carries, well inside the resident
// service's limit of 16 MiB a body. Many short messages give far more document bytes than
// transcript bytes, so a piece over this is sent in smaller pieces.
inline constexpr std::uint64_t kCaptureBodyBytes = std::uint64_t{12} << 20;

// One capture event of a session.
struct CaptureRequest {
  MemoryType memory_type = MemoryType::Outcome;
  std::filesystem::path project_root;  // canonical
  std::string session_id;
  std::optional<std::filesystem::path> transcript_path;  // none: nothing to capture
  std::vector<std::string> affected_paths;
};

// The documents of one window of `request`'s capture starting at `start_offset`, in the order
// they are sent: one observation per message, the summary ("turn-{start_offset}") and the
// whole-session context linking the ids of all before it. `now` stamps the summary and the context
// document. The request's transcript path is not read.
Result<std::vector<records::source::SourceDocument>> capture_documents(
    const Provider& provider, const CaptureRequest& request, std::uint64_t start_offset,
    const std::vector<ConversationMessage>& messages, const std::string& now);

// What a capture did.
struct CaptureReport {
  std::uint64_t requests_sent = 0;   // upsert requests the service accepted
  std::uint64_t documents_sent = 0;  // documents in them
  std::uint64_t cursor_offset = 0;   // the cursor after the capture (0 without a transcript)
};

// Captures the transcript lines written since the session's cursor (in the provider's state
// folder, `capture-cursors`) and sends their documents to the resident service under the
// provider's id. The window goes in pieces of at most `piece_bytes` bytes (0: one piece), each
// sent and then marked before the next; a piece without messages is only marked. A piece that is
// one line longer than `piece_bytes` has its message content cut to that size. A piece of several
// messages whose documents come to more than `body_bytes` of JSON is not sent: the rest of the
// window is read again from the cursor in pieces of half the size. The first failure ends the
// capture with that error: a piece that was not accepted leaves the cursor before it, for the
// next capture to send again.
Result<CaptureReport> capture_transcript(const Provider& provider, const CaptureRequest& request,
                                         const mcp_tools::ResidentTransport& transport,
                                         std::uint64_t piece_bytes = kCapturePieceBytes,
                                         std::uint64_t body_bytes = kCaptureBodyBytes);

// The capture of a hook event: the provider's transcript (its finder, or the input's path), the
// affected paths of the input, the empty answer. Without a transcript nothing is read or sent.
Result<HookOutput> capture(const Provider& provider, const std::filesystem::path& root,
                           const HookInput& input, MemoryType type,
                           const mcp_tools::ResidentTransport& transport);

// ---- the run -----------------------------------------------------------------------------------

// What a run may have replaced: the resident service, the budget and the update notice.
struct HookRunOptions {
  mcp_tools::ResidentTransport transport = mcp_tools::default_resident_transport();
  // None: `hooks.timeout_ms` of the configured root.
  std::optional<std::uint64_t> budget_ms;
  std::chrono::milliseconds grace = hook_settings::kCaptureGrace;
  // None: the updater's pending notice.
  std::function<std::optional<std::string>()> update_notice;
  // How SessionStart starts the resident service in the background; none: it starts nothing and
  // searches as any other event does. The hook command uses mcp_tools::default_resident_starter.
  mcp_tools::ResidentStarter starter;
};

// "retrieve" or "capture".
std::string_view event_operation(const HookEvent& event);

// The project root of the run: the canonical `cwd` when it lies within the canonical configured
// root (whole path components; the root itself counts), the canonical configured root when `cwd`
// is empty; an error otherwise.
Result<std::filesystem::path> resolve_root(const Provider& provider, std::string_view cwd,
                                           const std::filesystem::path& configured_root);

// The work of event `event` (an index into the provider's events) on the worker thread: checks
// the event name, notes the active session, records the event, switches on memory, then
// retrieves or captures. With a `starter`, SessionStart first starts the resident service in the
// background (also in a workspace without a store yet, so that the first prompt does not wait
// for it) and searches only when one was already running: it never waits for a start. A failed
// start is the warning "warning: Kelvarin {display} hook failed open: could not start the
// resident Kelvarin service in the background: ...". Warnings go to `err`.
Result<HookOutput> handle_hook(const Provider& provider, std::size_t event, const HookInput& input,
                               const std::filesystem::path& configured_root,
                               const mcp_tools::ResidentTransport& transport, std::FILE* err,
                               const mcp_tools::ResidentStarter& starter = {});

// One whole run on the input text: decodes it and settles the root (errors returned, nothing
// written), then does the work under the budget, takes the update notice, writes the timing line
// and the answer line to `out`. Warnings go to `err`. Only a failure to write is returned after
// the answer stage starts.
Status run_hook_text(const Provider& provider, std::size_t event, std::string_view input_text,
                     const std::filesystem::path& configured_root, std::FILE* out, std::FILE* err,
                     const HookRunOptions& options = {});

// The hook command: the input on standard input, the answer on standard output. A process whose
// worker was abandoned at the deadline ends right after the answer. A retrieval does not wait for
// a service that is starting (local_ipc::ClientOptions::wait_for_start_under_way): it starts one
// when none is starting and answers "{}" with a fail-open warning at once.
Status run_hook(const Provider& provider, std::size_t event, const std::filesystem::path& root);

}  // namespace kelvarin::integrations::agent_hooks
