#include "integrations/claude_code/hooks.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/error.hpp"
#include "common/json.hpp"
#include "integrations/claude_code/capture.hpp"
#include "integrations/hook_input.hpp"
#include "integrations/recall.hpp"
#include "integrations/session_recording.hpp"
#include "services/memory_service.hpp"
#include "services/updater/check.hpp"

namespace kelvarin::integrations::claude_code::hooks {
namespace {

namespace fs = std::filesystem;
using cli::ClaudeCodeHook;
using session_recording::RecordingProvider;

constexpr std::size_t kHooksPostToolTerms = 5;

Result<fs::path> hooks_canonical(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return Error(ec.message(), ec.value());
  return canonical;
}

// Whether `candidate` is `root` or lies below it, by whole path components.
bool hooks_within(const fs::path& candidate, const fs::path& root) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (c == candidate.end() || *c != *r) return false;
  }
  return true;
}

fs::path hooks_shared_memory_root(const fs::path& root) {
  return root / ".kelvarin" / "memory";
}

bool hooks_is_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

void hooks_warn(std::FILE* err, std::string_view prefix, const Error& error) {
  const std::string line = fmt::format("warning: {}: {}\n", prefix, error.to_string());
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
}

std::optional<MemoryType> hooks_capture_type(ClaudeCodeHook event) {
  switch (event) {
    case ClaudeCodeHook::PreCompact:
      return MemoryType::Checkpoint;
    case ClaudeCodeHook::Stop:
    case ClaudeCodeHook::SubagentStop:
      return MemoryType::Outcome;
    case ClaudeCodeHook::SessionEnd:
      return MemoryType::SessionSummary;
    default:
      return std::nullopt;
  }
}

Result<ClaudeHookOutput> hooks_capture(const fs::path& root, const ClaudeHookInput& input,
                                       MemoryType type,
                                       const mcp_tools::ResidentTransport& transport) {
  CaptureRequest request;
  request.memory_type = type;
  request.project_root = root;
  request.session_id = input.session_id;
  request.transcript_path = input.transcript_path;
  request.affected_paths = affected_paths(input.extra);
  Result<CaptureReport> report = capture_transcript(request, transport);
  if (!report.ok()) return std::move(report).error();
  return ClaudeHookOutput{};
}

Result<ClaudeHookOutput> hooks_work(ClaudeCodeHook event, const ClaudeHookInput& input,
                                    const fs::path& root,
                                    const mcp_tools::ResidentTransport& transport) {
  const std::string_view name = event_name(event);
  switch (event) {
    case ClaudeCodeHook::SessionStart:
      return retrieve(root, name, input.session_id, std::string(kFixedRetrievalQuery), transport);
    case ClaudeCodeHook::UserPromptSubmit:
    case ClaudeCodeHook::SubagentStart:
      return retrieve(root, name, input.session_id, input.prompt.value_or(""), transport);
    case ClaudeCodeHook::UserPromptExpansion:
      return retrieve(root, name, input.session_id, expansion_query(input), transport);
    case ClaudeCodeHook::PreToolUse:
      return retrieve(root, name, input.session_id, tool_query(input), transport);
    case ClaudeCodeHook::PostToolUse: {
      const std::string query = tool_query(input);
      if (recall::query_terms(query).size() < kHooksPostToolTerms) return ClaudeHookOutput{};
      return retrieve(root, name, input.session_id, query, transport);
    }
    case ClaudeCodeHook::Stop:
      if (input.stop_hook_active) return ClaudeHookOutput{};
      return hooks_capture(root, input, MemoryType::Outcome, transport);
    case ClaudeCodeHook::SessionEnd: {
      KELVARIN_ASSIGN_OR_RETURN(ClaudeHookOutput output,
                                hooks_capture(root, input, MemoryType::SessionSummary, transport));
      const fs::path shared = hooks_shared_memory_root(root);
      if (hooks_is_directory(shared)) {
        services::MemoryService::deactivate_session_at_path(shared, "claude", input.session_id);
      }
      return output;
    }
    case ClaudeCodeHook::PreCompact:
    case ClaudeCodeHook::SubagentStop:
      return hooks_capture(root, input, *hooks_capture_type(event), transport);
  }
  return ClaudeHookOutput{};
}

Status hooks_write_line(std::FILE* out, const ClaudeHookOutput& output) {
  std::string text = common::json::to_text(output);
  text.push_back('\n');
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return Error("failed to write Claude hook output", errno);
  }
  return {};
}

}  // namespace

std::string_view event_name(ClaudeCodeHook event) {
  switch (event) {
    case ClaudeCodeHook::SessionStart:
      return "SessionStart";
    case ClaudeCodeHook::UserPromptSubmit:
      return "UserPromptSubmit";
    case ClaudeCodeHook::UserPromptExpansion:
      return "UserPromptExpansion";
    case ClaudeCodeHook::PreToolUse:
      return "PreToolUse";
    case ClaudeCodeHook::PostToolUse:
      return "PostToolUse";
    case ClaudeCodeHook::PreCompact:
      return "PreCompact";
    case ClaudeCodeHook::Stop:
      return "Stop";
    case ClaudeCodeHook::SessionEnd:
      return "SessionEnd";
    case ClaudeCodeHook::SubagentStart:
      return "SubagentStart";
    case ClaudeCodeHook::SubagentStop:
      return "SubagentStop";
  }
  return "";
}

bool is_capture_event(ClaudeCodeHook event) {
  return hooks_capture_type(event).has_value();
}

std::string_view event_operation(ClaudeCodeHook event) {
  return is_capture_event(event) ? "capture" : "retrieve";
}

Result<fs::path> resolve_root(std::string_view cwd, const fs::path& configured_root) {
  Result<fs::path> root = hooks_canonical(configured_root);
  if (!root.ok()) {
    return std::move(root).error().context("failed to resolve Claude fallback project root {}",
                                           configured_root.string());
  }
  fs::path candidate = *root;
  if (!cwd.empty()) {
    Result<fs::path> resolved = hooks_canonical(fs::path(cwd));
    if (!resolved.ok()) {
      return std::move(resolved).error().context("failed to resolve Claude project root {}", cwd);
    }
    candidate = std::move(*resolved);
  }
  if (!hooks_within(candidate, *root)) {
    return Error(fmt::format("Claude hook cwd {} is outside configured project root {}",
                             candidate.string(), root->string()));
  }
  return candidate;
}

Result<ClaudeHookOutput> handle_hook(ClaudeCodeHook event, const ClaudeHookInput& input,
                                     const fs::path& configured_root,
                                     const mcp_tools::ResidentTransport& transport,
                                     std::FILE* err) {
  const std::string_view expected = event_name(event);
  if (input.hook_event_name != expected) {
    return Error(fmt::format("Claude hook event mismatch: expected {}, got {}", expected,
                             input.hook_event_name));
  }
  KELVARIN_ASSIGN_OR_RETURN(fs::path root, resolve_root(input.cwd, configured_root));
  const fs::path shared = hooks_shared_memory_root(root);
  if (hooks_is_directory(shared)) {
    services::MemoryService::note_active_session_at_path(shared, "claude", input.session_id);
  }
  Status recorded =
      session_recording::record_event_if_enabled(RecordingProvider::Claude, root, input.session_id,
                                                 expected, protocol::recorded_payload(input));
  if (!recorded.ok()) {
    hooks_warn(err, "Kelvarin session recording failed open", recorded.error());
  }
  if (event == ClaudeCodeHook::Stop && !input.stop_hook_active) {
    Result<bool> usage = session_recording::record_transcript_usage_if_available(
        RecordingProvider::Claude, root, input.session_id, input.transcript_path, input.turn_id,
        input.agent_id, input.agent_type, "claude-transcript");
    if (!usage.ok()) hooks_warn(err, "Claude transcript usage capture failed open", usage.error());
  }
  KELVARIN_ASSIGN_OR_RETURN(bool enabled,
                            session_recording::kelvarin_enabled(RecordingProvider::Claude, root));
  if (!enabled) return ClaudeHookOutput{};
  return hooks_work(event, input, root, transport);
}

Status run_hook_text(ClaudeCodeHook event, std::string_view input_text,
                     const fs::path& configured_root, std::FILE* out, std::FILE* err,
                     const HookRunOptions& options) {
  Result<nlohmann::json> value = decode_hook_json(input_text);
  if (!value.ok()) return std::move(value).error().context("failed to parse Claude hook input");
  Result<ClaudeHookInput> decoded = protocol::decode_input(*value);
  if (!decoded.ok()) {
    return std::move(decoded).error().context("failed to decode Claude hook input");
  }
  KELVARIN_ASSIGN_OR_RETURN(fs::path root, resolve_root(decoded->cwd, configured_root));
  const auto started = std::chrono::steady_clock::now();

  const std::uint64_t budget =
      options.budget_ms.value_or(hook_settings::hook_timeout_ms(configured_root));
  // The worker owns copies of everything it reads: it may outlive this call at the deadline.
  Result<ClaudeHookOutput> result = hook_settings::run_with_budget(
      budget, is_capture_event(event),
      [event, input = *decoded, configured_root, transport = options.transport, err]() {
        return handle_hook(event, input, configured_root, transport, err);
      },
      options.grace);
  ClaudeHookOutput output;
  if (result.ok()) {
    output = std::move(*result);
  } else {
    const Error failed = std::move(result).error().context("Kelvarin {} hook", event_name(event));
    hooks_warn(err, "Kelvarin Claude hook failed open", failed);
  }

  if (event == ClaudeCodeHook::SessionStart || event == ClaudeCodeHook::UserPromptSubmit) {
    output.systemMessage =
        options.update_notice ? options.update_notice() : services::updater::take_update_notice();
  }

  hook_settings::TimingLine timing;
  timing.context_bytes =
      output.hookSpecificOutput ? output.hookSpecificOutput->additionalContext.size() : 0;
  timing.elapsed_ms = hook_settings::elapsed_ms_since(started);
  timing.event_name = std::string(event_name(event));
  timing.operation = std::string(event_operation(event));
  hook_settings::write_timing_line(root, timing);

  return hooks_write_line(out, output);
}

Status run_hook(ClaudeCodeHook event, const fs::path& root) {
  Result<std::string> input = read_bounded_input(STDIN_FILENO);
  if (!input.ok()) return std::move(input).error().context("failed to parse Claude hook input");
  Status status = run_hook_text(event, *input, root, stdout, stderr);
  if (hook_settings::worker_abandoned()) {
    // The abandoned worker still runs: end here, without the static destructors beside it.
    if (!status.ok()) {
      const std::string report = status.error().report();
      std::fwrite(report.data(), 1, report.size(), stderr);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status.ok() ? 0 : 1);
  }
  return status;
}

}  // namespace kelvarin::integrations::claude_code::hooks
