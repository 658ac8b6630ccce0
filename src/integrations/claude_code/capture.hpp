// Claude Code turn capture: what the session transcript gained since the previous capture becomes
// memory documents in the workspace's resident service. Each transcript message becomes an
// observation document, the capture as a whole a summary document (a checkpoint before
// compaction, an outcome after a turn, a session summary at the end), and a whole-session context
// document links them. Credential lines are replaced before anything leaves the hook, and the
// transcript cursor moves only past what the service accepted, so a failed capture is retried by
// the next capture event.
//
//   capture::CaptureRequest request{capture::MemoryType::Outcome, canonical_root, session_id,
//                                   transcript_path, capture::affected_paths(extra)};
//   KELVARIN_ASSIGN_OR_RETURN(capture::CaptureReport report, capture::capture_transcript(request));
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
#include "integrations/agent_hooks/hooks.hpp"
#include "integrations/mcp_tools.hpp"
#include "records/source.hpp"

namespace kelvarin::integrations::claude_code::capture {

// What a captured document records, chosen by the hook event: "checkpoint" on PreCompact,
// "outcome" on Stop and SubagentStop, "session-summary" on SessionEnd.
using agent_hooks::as_str;
using agent_hooks::insert_optional;
using agent_hooks::MemoryType;

// One document before it becomes a source document.
struct ClaudeCodeDocument : agent_hooks::AgentDocument {
  // The source document "claude-code://{project id}/{session}/{type}" with the id of that source,
  // a slash and the document key; the project id is the 16 digits of the stable id of the
  // canonical working directory. Fails with "failed to canonicalize Claude working directory {}"
  // when the working directory cannot be resolved.
  Result<records::source::SourceDocument> into_source_document() const;
};

// The 16 hexadecimal digits of the stable document id of the canonical root's path text (ill-formed
// UTF-8 replaced). Fails as into_source_document does.
Result<std::string> project_id(const std::filesystem::path& working_directory);

// The Claude Code provider table: its ten events, texts, identity and document identity.
const agent_hooks::Provider& provider();

// One transcript message, its content already redacted.
using agent_hooks::ConversationMessage;

// Text blocks, redaction, the capture clock, the affected paths of an input and the summary text:
// see agent_hooks.
using agent_hooks::affected_paths;
using agent_hooks::current_timestamp;
using agent_hooks::redact;
using agent_hooks::summary_text;
using agent_hooks::text_blocks;

// The messages of complete transcript lines, in order: each JSON line with a `message` member
// gives one, its content redacted; other lines are skipped. A content longer than
// `max_content_bytes` (0: no limit) is cut at a character boundary and ends "[truncated]".
std::vector<ConversationMessage> conversation_messages(std::string_view window_text,
                                                       std::uint64_t max_content_bytes = 0);

using agent_hooks::CaptureReport;
using agent_hooks::CaptureRequest;
using agent_hooks::kCaptureBodyBytes;
using agent_hooks::kCapturePieceBytes;

// The documents of one window of `request`'s capture starting at `start_offset`, in the order
// they are sent: one observation per message, the summary ("turn-{start_offset}") and the
// whole-session context linking the ids of all before it. `now` stamps the summary and the context
// document. The request's transcript path is not read.
Result<std::vector<records::source::SourceDocument>> capture_documents(
    const CaptureRequest& request, std::uint64_t start_offset,
    const std::vector<ConversationMessage>& messages, const std::string& now);

// Captures the transcript lines written since the session's cursor (in
// `.kelvarin/claude-state/capture-cursors`) and sends their documents to the resident service
// with provider "claude", in pieces of at most `piece_bytes` bytes (agent_hooks::
// capture_transcript).
Result<CaptureReport> capture_transcript(
    const CaptureRequest& request,
    const mcp_tools::ResidentTransport& transport = mcp_tools::default_resident_transport(),
    std::uint64_t piece_bytes = kCapturePieceBytes, std::uint64_t body_bytes = kCaptureBodyBytes);

}  // namespace kelvarin::integrations::claude_code::capture
