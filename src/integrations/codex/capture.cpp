// The Codex provider table, and Codex turn capture over the shared capture.
#include "integrations/codex/capture.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "integrations/agent_hooks/hooks.hpp"
#include "integrations/codex/transcript_search.hpp"
#include "integrations/mcp_tools.hpp"
#include "integrations/session_recording.hpp"
#include "records/source.hpp"

namespace kelvarin::integrations::codex {

namespace {

using agent_hooks::HookEvent;
using agent_hooks::HookWork;
using agent_hooks::MemoryType;

// In the order of cli::CodexHook. SessionEnd captures nothing but runs with the capture grace and
// is logged as a capture.
constexpr HookEvent kCodexCaptureEvents[] = {
    {"SessionStart", HookWork::RetrieveFixed, MemoryType::Outcome, false, true},
    {"UserPromptSubmit", HookWork::RetrievePrompt, MemoryType::Outcome, false, true},
    {"PreToolUse", HookWork::RetrieveTool},
    {"PostToolUse", HookWork::RetrieveToolFiveTerms},
    {"UserPromptExpansion", HookWork::RetrieveExpansion},
    {"PreCompact", HookWork::Capture, MemoryType::Checkpoint, true},
    {"PostCompact", HookWork::Capture, MemoryType::Checkpoint, true},
    {"Stop", HookWork::CaptureStop, MemoryType::Outcome, true},
    {"SessionEnd", HookWork::EndSession, MemoryType::SessionSummary, true},
    {"SubagentStart", HookWork::RetrievePrompt},
    {"SubagentStop", HookWork::Capture, MemoryType::Outcome, true},
};

// Fits find_transcript to the signature the provider table stores. The provider argument is not
// needed because the search below is already Codex's own.
std::optional<std::filesystem::path> codex_capture_find(const agent_hooks::Provider&,
                                                        const std::filesystem::path& root,
                                                        const agent_hooks::HookInput& input) {
  return capture::find_transcript(root, input);
}

// This table is what makes the shared agent code act for Codex. The source scheme, the id and the
// prefixes become part of the stored documents, so changing one gives later captures a different
// identity from earlier ones. The designated initializers must follow the order in which Provider
// declares its members.
constexpr agent_hooks::Provider kCodexCaptureProvider = {
    .display = "Codex",
    .id = "codex",
    .recording = session_recording::RecordingProvider::Codex,
    .events = kCodexCaptureEvents,
    .usage_label = "codex-transcript",
    .skip_operational_sources = false,
    .extended_input = true,
    .source_scheme = "codex://",
    .content_prefix = "Codex Code",
    .group_prefix = "codex-session:",
    .response_items = true,
    .find_transcript = codex_capture_find,
};

}  // namespace

namespace capture {

// The document is passed as its AgentDocument base. CodexDocument adds no fields, so nothing is
// lost on the way.
Result<records::source::SourceDocument> CodexDocument::into_source_document() const {
  return agent_hooks::into_source_document(provider(), *this);
}

// The table is a constant with static storage, so the reference stays valid for the whole run and
// callers may keep it.
const agent_hooks::Provider& provider() {
  return kCodexCaptureProvider;
}

// The table's response_items switch matters here: it lets a line of type "response_item" give its
// `payload` as the message.
std::vector<ConversationMessage> conversation_messages(std::string_view window_text,
                                                       std::uint64_t max_content_bytes) {
  return agent_hooks::conversation_messages(provider(), window_text, max_content_bytes);
}

// Of the input, only the transcript path and the session id take part in the search. The provider
// table reaches this function through codex_capture_find, so it must not call back into the
// table's find_transcript.
std::optional<std::filesystem::path> find_transcript(const std::filesystem::path& root,
                                                     const agent_hooks::HookInput& input) {
  return transcript_search::find_transcript(root, input.transcript_path, input.session_id);
}

// For a caller that already knows its transcript, which the request names; capture below starts
// from a hook input instead.
Result<CaptureReport> capture_transcript(const CaptureRequest& request,
                                         const mcp_tools::ResidentTransport& transport,
                                         std::uint64_t piece_bytes, std::uint64_t body_bytes) {
  return agent_hooks::capture_transcript(provider(), request, transport, piece_bytes, body_bytes);
}

// No transcript is passed here: it is found from `root` and `input`, through the finder in the
// provider table.
Result<agent_hooks::HookOutput> capture(const std::filesystem::path& root,
                                        const agent_hooks::HookInput& input, MemoryType type,
                                        const mcp_tools::ResidentTransport& transport) {
  return agent_hooks::capture(provider(), root, input, type, transport);
}

}  // namespace capture

}  // namespace kelvarin::integrations::codex
