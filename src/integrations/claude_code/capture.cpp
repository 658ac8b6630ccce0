// The Claude Code provider table, and Claude Code turn capture over the shared capture.
#include "integrations/claude_code/capture.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "integrations/agent_hooks/hooks.hpp"
#include "integrations/mcp_tools.hpp"
#include "integrations/session_recording.hpp"
#include "records/source.hpp"

namespace kelvarin::integrations::claude_code {

namespace {

using agent_hooks::HookEvent;
using agent_hooks::HookWork;
using agent_hooks::MemoryType;

// In the order of cli::ClaudeCodeHook.
constexpr HookEvent kClaudeCaptureEvents[] = {
    {"SessionStart", HookWork::RetrieveFixed, MemoryType::Outcome, false, true},
    {"UserPromptSubmit", HookWork::RetrievePrompt, MemoryType::Outcome, false, true},
    {"UserPromptExpansion", HookWork::RetrieveExpansion},
    {"PreToolUse", HookWork::RetrieveTool},
    {"PostToolUse", HookWork::RetrieveToolFiveTerms},
    {"PreCompact", HookWork::Capture, MemoryType::Checkpoint, true},
    {"Stop", HookWork::CaptureStop, MemoryType::Outcome, true},
    {"SessionEnd", HookWork::CaptureEndSession, MemoryType::SessionSummary, true},
    {"SubagentStart", HookWork::RetrievePrompt},
    {"SubagentStop", HookWork::Capture, MemoryType::Outcome, true},
};

constexpr agent_hooks::Provider kClaudeCaptureProvider = {
    .display = "Claude",
    .id = "claude",
    .recording = session_recording::RecordingProvider::Claude,
    .events = kClaudeCaptureEvents,
    .usage_label = "claude-transcript",
    .skip_operational_sources = true,
    .extended_input = false,
    .source_scheme = "claude-code://",
    .content_prefix = "Claude Code",
    .group_prefix = "claude-session:",
    .response_items = false,
    .find_transcript = nullptr,
};

}  // namespace

namespace capture {

// The struct adds no fields of its own, so the shared function finds all it needs in the
// AgentDocument part of this object.
Result<records::source::SourceDocument> ClaudeCodeDocument::into_source_document() const {
  return agent_hooks::into_source_document(provider(), *this);
}

// The provider supplies the name in the failure text, which speaks of a Claude working directory.
Result<std::string> project_id(const std::filesystem::path& working_directory) {
  return agent_hooks::project_id(provider(), working_directory);
}

// The table is a constexpr object of static lifetime, so callers may keep the reference, and calls
// made during static initialization already see it filled.
const agent_hooks::Provider& provider() {
  return kClaudeCaptureProvider;
}

std::vector<ConversationMessage> conversation_messages(std::string_view window_text,
                                                       std::uint64_t max_content_bytes) {
  return agent_hooks::conversation_messages(provider(), window_text, max_content_bytes);
}

// The offset names the summary: a window starting at 4096 gives the key "turn-4096", and a retry
// from a cursor that has not moved gives the same key again.
Result<std::vector<records::source::SourceDocument>> capture_documents(
    const CaptureRequest& request, std::uint64_t start_offset,
    const std::vector<ConversationMessage>& messages, const std::string& now) {
  return agent_hooks::capture_documents(provider(), request, start_offset, messages, now);
}

// Of the functions here only this one takes a transport and so reaches the resident service.
Result<CaptureReport> capture_transcript(const CaptureRequest& request,
                                         const mcp_tools::ResidentTransport& transport,
                                         std::uint64_t piece_bytes, std::uint64_t body_bytes) {
  return agent_hooks::capture_transcript(provider(), request, transport, piece_bytes, body_bytes);
}

}  // namespace capture

}  // namespace kelvarin::integrations::claude_code
