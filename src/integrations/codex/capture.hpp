// Codex turn capture: the shared agent capture with the Codex identities. The documents are those
// of every agent capture (an observation per transcript message, a summary, a whole-session
// context) under "codex://" sources, "Codex Code" contents and provider "codex"; the transcript is
// the input's `transcript_path` when it is a regular file, else the session's rollout file found
// below `hooks.codex_transcript_dir`; and a rollout line of type "response_item" carries its
// message as `payload`. The cursor lives in `.kelvarin/codex-state/capture-cursors`.
//
//   KELVARIN_ASSIGN_OR_RETURN(CodexHookOutput out,
//                             capture::capture(root, input, MemoryType::Checkpoint, transport));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "integrations/agent_hooks/hooks.hpp"
#include "integrations/mcp_tools.hpp"
#include "records/source.hpp"

namespace kelvarin::integrations::codex::capture {

using agent_hooks::as_str;
using agent_hooks::insert_optional;
using agent_hooks::MemoryType;

// One document before it becomes a source document.
struct CodexDocument : agent_hooks::AgentDocument {
  // The source document "codex://{project id}/{session}/{type}" with the id of that source, a
  // slash and the document key, its content "Codex Code {type}" and the trimmed content. Fails
  // with "failed to canonicalize Codex working directory {}".
  Result<records::source::SourceDocument> into_source_document() const;
};

// The Codex provider table: its eleven events, texts, identity and document identity.
const agent_hooks::Provider& provider();

using agent_hooks::CaptureReport;
using agent_hooks::CaptureRequest;
using agent_hooks::ConversationMessage;
using agent_hooks::kCaptureBodyBytes;
using agent_hooks::kCapturePieceBytes;
using agent_hooks::redact;
using agent_hooks::text_blocks;

// The messages of complete rollout lines, in order: a line with a `message` member, or of type
// "response_item" with a `payload`, gives one, its content redacted; other lines are skipped.
std::vector<ConversationMessage> conversation_messages(std::string_view window_text,
                                                       std::uint64_t max_content_bytes = 0);

// The transcript a capture of `input` reads: its `transcript_path` when that is a regular file,
// else the session's rollout file below the configured transcript folder; none without either.
std::optional<std::filesystem::path> find_transcript(const std::filesystem::path& root,
                                                     const agent_hooks::HookInput& input);

// Captures the request's transcript from the session's cursor with provider "codex", in pieces of
// at most `piece_bytes` bytes (agent_hooks::capture_transcript).
Result<CaptureReport> capture_transcript(
    const CaptureRequest& request,
    const mcp_tools::ResidentTransport& transport = mcp_tools::default_resident_transport(),
    std::uint64_t piece_bytes = kCapturePieceBytes, std::uint64_t body_bytes = kCaptureBodyBytes);

// The capture of a hook event: the transcript of find_transcript (none: the empty answer, nothing
// read or sent), the input's affected paths, the empty answer on success.
Result<agent_hooks::HookOutput> capture(
    const std::filesystem::path& root, const agent_hooks::HookInput& input, MemoryType type,
    const mcp_tools::ResidentTransport& transport = mcp_tools::default_resident_transport());

}  // namespace kelvarin::integrations::codex::capture
