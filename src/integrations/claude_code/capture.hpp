// Claude Code turn capture: what the session transcript gained since the previous capture becomes
// memory documents in the workspace's resident service. Each transcript message becomes an
// observation document, the capture as a whole a summary document (a checkpoint before
// compaction, an outcome after a turn, a session summary at the end), and a whole-session context
// document links them. Credential lines are replaced before anything leaves the hook, and the
// transcript cursor moves only past what the service accepted, so a failed capture is retried by
// the next capture event.
//
//   hooks::CaptureRequest request{document::MemoryType::Outcome, canonical_root, session_id,
//                                 transcript_path, hooks::affected_paths(extra)};
//   KELVARIN_ASSIGN_OR_RETURN(hooks::CaptureReport report, hooks::capture_transcript(request));
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "integrations/mcp_tools.hpp"
#include "records/source.hpp"

namespace kelvarin::integrations::claude_code::document {

// What a captured document records, chosen by the hook event.
enum class MemoryType {
  Checkpoint,      // "checkpoint": PreCompact
  Outcome,         // "outcome": Stop, SubagentStop
  SessionSummary,  // "session-summary": SessionEnd
};

// "checkpoint", "outcome" or "session-summary".
std::string_view as_str(MemoryType type);

// One document before it becomes a source document.
struct ClaudeCodeDocument {
  std::string document_key;  // unique within the session
  std::string session_id;
  std::string content;
  std::filesystem::path working_directory;  // the project root
  std::vector<std::string> affected_paths;
  std::optional<std::string> timestamp;
  std::optional<std::string> command_name;
  std::optional<std::string> command_args;
  MemoryType memory_type = MemoryType::Outcome;

  // The source document "claude-code://{project id}/{session}/{type}" with the id of that source,
  // a slash and the document key; the project id is the 16 digits of the stable id of the
  // canonical working directory. Fails with "failed to canonicalize Claude working directory {}"
  // when the working directory cannot be resolved.
  Result<records::source::SourceDocument> into_source_document() const;
};

// Sets filters[key] to the value when it is present and not blank.
void insert_optional(std::map<std::string, std::string>& filters, std::string_view key,
                     const std::optional<std::string>& value);

// The 16 hexadecimal digits of the stable document id of the canonical root's path text (ill-formed
// UTF-8 replaced). Fails as into_source_document does.
Result<std::string> project_id(const std::filesystem::path& working_directory);

}  // namespace kelvarin::integrations::claude_code::document

namespace kelvarin::integrations::claude_code::hooks {

using document::MemoryType;

// One transcript message, its content already redacted.
struct ConversationMessage {
  std::string role;
  std::string content;
  std::optional<std::string> timestamp;
  std::optional<std::string> id;

  bool operator==(const ConversationMessage&) const = default;
};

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

// The current UTC time by the process clock as RFC 3339 in whole seconds with "+00:00";
// "1970-01-01T00:00:00+00:00" when the clock is out of range.
std::string current_timestamp();

// The text elements of `affected_paths` in a hook input's extra members (an object), when that
// member is an array; none otherwise.
std::vector<std::string> affected_paths(const nlohmann::json& extra);

// The messages of complete transcript lines, in order: each JSON line with a `message` member
// gives one, its content redacted; other lines are skipped. A content longer than
// `max_content_bytes` (0: no limit) is cut at a character boundary and ends "[truncated]".
std::vector<ConversationMessage> conversation_messages(std::string_view window_text,
                                                       std::uint64_t max_content_bytes = 0);

// The summary text of a capture: the memory type, the observations with non-blank content, and
// the affected paths; empty when no message has non-blank content.
std::string summary_text(MemoryType type, const std::vector<ConversationMessage>& messages,
                         const std::vector<std::string>& affected_paths);

// The documents of one capture window starting at `start_offset`, in the order they are sent:
// one observation per message, the summary ("turn-{start_offset}") and the whole-session context
// linking the ids of all before it. `now` stamps the summary and the context document.
Result<std::vector<records::source::SourceDocument>> capture_documents(
    MemoryType type, const std::filesystem::path& project_root, std::string_view session_id,
    std::uint64_t start_offset, const std::vector<ConversationMessage>& messages,
    const std::vector<std::string>& affected_paths, const std::string& now);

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

// What a capture did.
struct CaptureReport {
  std::uint64_t requests_sent = 0;   // upsert requests the service accepted
  std::uint64_t documents_sent = 0;  // documents in them
  std::uint64_t cursor_offset = 0;   // the cursor after the capture (0 without a transcript)
};

// Captures the transcript lines written since the session's cursor (in
// `.kelvarin/claude-state/capture-cursors`) and sends their documents to the resident service
// with provider "claude". The window goes in pieces of at most `piece_bytes` bytes (0: one
// piece), each sent and then marked before the next; a piece without messages is only marked.
// A piece that is one line longer than `piece_bytes` has its message content cut to that size.
// A piece of several messages whose documents come to more than `body_bytes` of JSON is not
// sent: the rest of the window is read again from the cursor in pieces of half the size. The
// first failure ends the capture with that error: a piece that was not accepted leaves the
// cursor before it, for the next capture to send again.
Result<CaptureReport> capture_transcript(
    const CaptureRequest& request,
    const mcp_tools::ResidentTransport& transport = mcp_tools::default_resident_transport(),
    std::uint64_t piece_bytes = kCapturePieceBytes, std::uint64_t body_bytes = kCaptureBodyBytes);

}  // namespace kelvarin::integrations::claude_code::hooks
