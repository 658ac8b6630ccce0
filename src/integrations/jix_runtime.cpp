#include "integrations/jix_runtime.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "integrations/hook_input.hpp"
#include "integrations/hook_paths.hpp"
#include "integrations/hook_settings.hpp"
#include "integrations/session_recording.hpp"

namespace kelvarin::integrations::jix_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using JixContext = std::optional<std::string>;

bool jix_run_tool_event(cli::JixRuntimeHook event) {
  return event == cli::JixRuntimeHook::PreToolUse || event == cli::JixRuntimeHook::PostToolUse;
}

// Whether the workspace holds a `.kelvarin` folder itself (a link to one does not count): only
// such a workspace is acted on, so that an invocation cannot have the hook start a resident
// service in any folder it names.
bool jix_run_initialised(const fs::path& root) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(root / ".kelvarin", ec));
}

// What the foreground settled of an invocation: nothing to do, or the work for the worker.
struct JixWork {
  HookInvocation invocation;
  fs::path root;                 // canonical, holding a `.kelvarin` folder
  bool workspace_named = false;  // the invocation's workspaceRoot is not blank
};

// Validates the invocation and settles its workspace; none when there is nothing to do.
Result<std::optional<JixWork>> jix_run_settle(cli::JixRuntimeHook event,
                                              const Result<std::string>& input) {
  if (!input.ok()) return Error(input.error()).context("failed to parse Jix Runtime hook input");
  Result<HookInvocation> decoded = common::json::from_text<HookInvocation>(*input);
  if (!decoded.ok()) {
    return std::move(decoded).error().context("failed to parse Jix Runtime hook input");
  }
  HookInvocation invocation = std::move(decoded).value();
  if (invocation.schema_version != 1) {
    return Error(fmt::format("unsupported Jix Runtime hook schema version {}",
                             static_cast<unsigned>(invocation.schema_version)));
  }
  const std::string_view expected = event_name(event);
  if (invocation.event != expected) {
    return Error(fmt::format("Jix Runtime hook event mismatch: expected {}, got {}", expected,
                             invocation.event));
  }

  const json& payload = invocation.payload;
  const json* workspace = payload.is_object() && payload.contains("workspaceRoot")
                              ? &payload["workspaceRoot"]
                              : nullptr;
  if (workspace == nullptr || !workspace->is_string()) {
    if (event == cli::JixRuntimeHook::RunStart || event == cli::JixRuntimeHook::RunEnd) {
      return std::optional<JixWork>();
    }
    if (jix_run_tool_event(event)) return Error("Jix tool hook payload is missing workspaceRoot");
    return Error("Jix memory hook payload is missing workspaceRoot");
  }
  const std::string workspace_text = workspace->get<std::string>();
  Result<fs::path> canonical = hook_paths::canonical(fs::path(workspace_text));
  if (!canonical.ok()) {
    return std::move(canonical).error().context("cannot resolve Jix workspace {}", workspace_text);
  }
  fs::path root = std::move(canonical).value();
  if (!jix_run_initialised(root)) return std::optional<JixWork>();

  if (jix_run_tool_event(event) && payload.contains("toolName") &&
      payload["toolName"] == "workspace_memory_search") {
    return std::optional<JixWork>();
  }
  const bool named = !common::unicode::trim_white_space(workspace_text).empty();
  return std::optional<JixWork>(JixWork{std::move(invocation), std::move(root), named});
}

// The event's work on the worker; the context of the answer, when there is one.
Result<JixContext> jix_run_work(cli::JixRuntimeHook event, JixWork work,
                                const mcp_tools::ResidentTransport& transport) {
  const fs::path& root = work.root;
  HookInvocation& invocation = work.invocation;
  KELVARIN_TRY_STATUS(load_payload_references(root, invocation.payload));
  KELVARIN_ASSIGN_OR_RETURN(const bool enabled,
                            session_recording::kelvarin_enabled(
                                session_recording::RecordingProvider::QuorelRuntime, root));
  if (!enabled) return JixContext();

  switch (event) {
    case cli::JixRuntimeHook::RunStart:
      return JixContext();
    case cli::JixRuntimeHook::AgentTurnStart:
      return recall(root, invocation, transport);
    case cli::JixRuntimeHook::AgentTurnEnd:
      KELVARIN_TRY_STATUS(capture(root, invocation, "turn", transport));
      return JixContext();
    case cli::JixRuntimeHook::RunEnd:
      if (work.workspace_named) KELVARIN_TRY_STATUS(capture(root, invocation, "run", transport));
      return JixContext();
    case cli::JixRuntimeHook::PreToolUse:
      KELVARIN_TRY_STATUS(capture_tool_event(root, invocation, "tool_call", transport));
      return JixContext();
    case cli::JixRuntimeHook::PostToolUse: {
      JixContext context;
      KELVARIN_TRY_STATUS(capture_tool_event(root, invocation, "tool_result", transport, &context));
      return context;
    }
  }
  return JixContext();
}

// Every event but the start of a run and of a turn stores what it carries.
bool jix_run_captures(cli::JixRuntimeHook event) {
  return event != cli::JixRuntimeHook::RunStart && event != cli::JixRuntimeHook::AgentTurnStart;
}

// The whole run: settles the invocation, then does its work on a worker under the workspace's
// hook budget.
Result<JixContext> jix_run_handle(cli::JixRuntimeHook event, const Result<std::string>& input,
                                  const JixHookRunOptions& options) {
  KELVARIN_ASSIGN_OR_RETURN(std::optional<JixWork> work, jix_run_settle(event, input));
  if (!work) return JixContext();
  const std::uint64_t budget =
      options.budget_ms.value_or(hook_settings::hook_timeout_ms(work->root));
  // The worker owns everything it reads: it may outlive this call at the deadline.
  return hook_settings::run_with_budget(
      budget, jix_run_captures(event),
      [event, work = std::move(*work), transport = options.transport]() mutable {
        return jix_run_work(event, std::move(work), transport);
      },
      options.grace);
}

Status jix_run_write(std::FILE* out, const JixContext& context) {
  std::string reply;
  common::json::Writer writer(reply);
  writer.begin_object();
  if (context) writer.field("additionalContext", *context);
  writer.end_object();
  if (std::fwrite(reply.data(), 1, reply.size(), out) != reply.size() || std::fflush(out) != 0) {
    return Error("failed to write Jix Runtime hook output", errno);
  }
  return {};
}

}  // namespace

Status run_hook_text(cli::JixRuntimeHook event, const Result<std::string>& input, std::FILE* out,
                     std::FILE* err, const JixHookRunOptions& options) {
  JixContext context;
  Result<JixContext> handled = jix_run_handle(event, input, options);
  if (handled.ok()) {
    context = std::move(handled).value();
  } else {
    const std::string line = fmt::format("warning: Jix Runtime Kelvarin hook failed open: {}\n",
                                         handled.error().to_string());
    std::fwrite(line.data(), 1, line.size(), err);
    std::fflush(err);
  }
  return jix_run_write(out, context);
}

Status run_hook_text(cli::JixRuntimeHook event, const Result<std::string>& input, std::FILE* out,
                     std::FILE* err, const mcp_tools::ResidentTransport& transport) {
  JixHookRunOptions options;
  options.transport = transport;
  return run_hook_text(event, input, out, err, options);
}

Status run_hook(cli::JixRuntimeHook event) {
  const Result<std::string> input = read_bounded_input(STDIN_FILENO);
  return hook_settings::end_hook_command(run_hook_text(event, input, stdout, stderr));
}

}  // namespace kelvarin::integrations::jix_runtime
