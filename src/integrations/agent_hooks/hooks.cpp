/*
 * Carries one agent lifecycle event from its input text to its answer line. run_hook reads
 * standard input and chooses the transport, run_hook_text decodes the record and hands handle_hook
 * to a worker under a time budget, and handle_hook does the bookkeeping before agent_hooks_work
 * picks a retrieval, a capture or the end of the session. Failures up to the settled root go back
 * to the caller with no answer written. A failure of the worker's task turns into a warning and an
 * empty answer, so the timing line and the answer still follow.
 */
#include "integrations/agent_hooks/hooks.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/error.hpp"
#include "common/json.hpp"
#include "integrations/hook_input.hpp"
#include "integrations/hook_paths.hpp"
#include "integrations/hook_settings.hpp"
#include "integrations/recall.hpp"
#include "integrations/session_recording.hpp"
#include "local_ipc/client.hpp"
#include "services/memory_read_view.hpp"
#include "services/updater/check.hpp"

namespace kelvarin::integrations::agent_hooks {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kAgentHooksPostToolTerms = 5;

// The whole line is formatted first and handed over in one fwrite, so a warning from the worker
// and one from the calling thread do not mix within a line. Write failures are ignored here, as a
// lost warning must not change the answer.
void agent_hooks_warn(std::FILE* err, std::string_view prefix, const Error& error) {
  const std::string line = fmt::format("warning: {}: {}\n", prefix, error.to_string());
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
}

// The session is no longer active in the workspace's shared memory, when there is one.
void agent_hooks_end_session(const Provider& provider, const fs::path& root,
                             const HookInput& input) {
  const fs::path shared = hook_paths::shared_memory_root(root);
  if (hook_paths::is_directory(shared)) {
    services::MemoryReadView::deactivate_session_at_path(shared, provider.id, input.session_id);
  }
}

// SessionStart starts the workspace's service in the background, a workspace without a store
// too: the session's first prompt would otherwise find it opening the store and indexing. Whether
// a running service answered, so that this hook's own search gets its answer at once.
bool agent_hooks_start_service(const Provider& provider, const fs::path& root,
                               const mcp_tools::ResidentStarter& starter, std::FILE* err) {
  // Only kRunning counts as ready. Any other successful outcome gives false without a warning, and
  // the caller then skips its search just as it does after a failed start.
  Result<local_ipc::BackgroundStart> started = starter(root);
  if (started.ok()) return *started == local_ipc::BackgroundStart::kRunning;
  agent_hooks_warn(err, fmt::format("Kelvarin {} hook failed open", provider.display),
                   std::move(started).error().context(
                       "could not start the resident Kelvarin service in the background"));
  return false;
}

// Tells run_hook which works get the transport that does not wait. The switch has no default
// label, so a compiler can point out a newly added HookWork; the return after it covers values
// outside the enum.
bool agent_hooks_retrieves(HookWork work) {
  switch (work) {
    case HookWork::RetrieveFixed:
    case HookWork::RetrievePrompt:
    case HookWork::RetrieveExpansion:
    case HookWork::RetrieveTool:
    case HookWork::RetrieveToolFiveTerms:
      return true;
    case HookWork::Capture:
    case HookWork::CaptureStop:
    case HookWork::CaptureEndSession:
    case HookWork::EndSession:
      return false;
  }
  return false;
}

// A retrieval adds context to what the agent is about to do, or nothing: it never holds the agent
// up while the service starts (a capture waits, as its documents must arrive).
const mcp_tools::ResidentTransport& agent_hooks_retrieval_transport() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid; run_hook copies it into its options.
  static const mcp_tools::ResidentTransport transport =
      [](const fs::path& canonical_root, std::string_view route, std::string_view body) {
        local_ipc::ClientOptions options;
        options.wait_for_start_under_way = false;
        return local_ipc::post_text_with_transport(canonical_root, route, body, options);
      };
  return transport;
}

// Expects handle_hook to have matched the event name and found memory switched on. The retrieval
// works differ only in the query they build; the event name is passed along because the answer
// carries it.
Result<HookOutput> agent_hooks_work(const Provider& provider, const HookEvent& event,
                                    const HookInput& input, const fs::path& root,
                                    const mcp_tools::ResidentTransport& transport) {
  const std::string_view name = event.name;
  switch (event.work) {
    case HookWork::RetrieveFixed:
      return retrieve(provider, root, name, input.session_id, std::string(kFixedRetrievalQuery),
                      transport);
    case HookWork::RetrievePrompt:
      // An absent prompt becomes an empty query, which retrieve answers with the empty answer and
      // no search.
      return retrieve(provider, root, name, input.session_id, input.prompt.value_or(""), transport);
    case HookWork::RetrieveExpansion:
      return retrieve(provider, root, name, input.session_id, expansion_query(input), transport);
    case HookWork::RetrieveTool:
      return retrieve(provider, root, name, input.session_id, tool_query(provider, input),
                      transport);
    case HookWork::RetrieveToolFiveTerms: {
      const std::string query = tool_query(provider, input);
      // A query with four terms stops here with the empty answer; one with five goes on to the
      // search.
      if (recall::query_terms(query).size() < kAgentHooksPostToolTerms) return HookOutput{};
      return retrieve(provider, root, name, input.session_id, query, transport);
    }
    case HookWork::Capture:
      return capture(provider, root, input, event.memory_type, transport);
    case HookWork::CaptureStop:
      // Mirrors the condition around the usage record in handle_hook, so a stop event raised while
      // a stop hook is active neither records usage nor captures.
      if (input.stop_hook_active) return HookOutput{};
      return capture(provider, root, input, event.memory_type, transport);
    case HookWork::CaptureEndSession: {
      // A failed capture returns from here, so the session is marked as ended only after its
      // capture succeeded.
      KELVARIN_ASSIGN_OR_RETURN(HookOutput output,
                                capture(provider, root, input, event.memory_type, transport));
      agent_hooks_end_session(provider, root, input);
      return output;
    }
    case HookWork::EndSession:
      agent_hooks_end_session(provider, root, input);
      return HookOutput{};
  }
  return HookOutput{};
}

Status agent_hooks_write_line(const Provider& provider, std::FILE* out, const HookOutput& output) {
  std::string text = common::json::to_text(output);
  text.push_back('\n');
  // Output is buffered, so a closed or full destination may show up only at the flush; both
  // results therefore count as the write's outcome.
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return Error(fmt::format("failed to write {} hook output", provider.display), errno);
  }
  return {};
}

}  // namespace

// Decided by the capture_budget flag, not by the event's work, so a provider table has to set the
// flag on each event that should be logged as a capture.
std::string_view event_operation(const HookEvent& event) {
  return event.capture_budget ? "capture" : "retrieve";
}

Result<fs::path> resolve_root(const Provider& provider, std::string_view cwd,
                              const fs::path& configured_root) {
  Result<fs::path> root = hook_paths::canonical(configured_root);
  if (!root.ok()) {
    return std::move(root).error().context("failed to resolve {} fallback project root {}",
                                           provider.display, configured_root.string());
  }
  fs::path candidate = *root;
  if (!cwd.empty()) {
    Result<fs::path> resolved = hook_paths::canonical(fs::path(cwd));
    if (!resolved.ok()) {
      return std::move(resolved).error().context("failed to resolve {} project root {}",
                                                 provider.display, cwd);
    }
    candidate = std::move(*resolved);
  }
  // With /work/app configured, a cwd of /work/app/src is accepted and becomes the root itself,
  // while /work/application is refused although its text starts the same way.
  if (!hook_paths::within(candidate, *root)) {
    return Error(fmt::format("{} hook cwd {} is outside configured project root {}",
                             provider.display, candidate.string(), root->string()));
  }
  return candidate;
}

Result<HookOutput> handle_hook(const Provider& provider, std::size_t event, const HookInput& input,
                               const fs::path& configured_root,
                               const mcp_tools::ResidentTransport& transport, std::FILE* err,
                               const mcp_tools::ResidentStarter& starter) {
  // The index is not checked, so callers must pass one below provider.events.size().
  const HookEvent& hook = provider.events[event];
  const std::string_view expected = hook.name;
  if (input.hook_event_name != expected) {
    return Error(fmt::format("{} hook event mismatch: expected {}, got {}", provider.display,
                             expected, input.hook_event_name));
  }
  KELVARIN_ASSIGN_OR_RETURN(fs::path root, resolve_root(provider, input.cwd, configured_root));
  const fs::path shared = hook_paths::shared_memory_root(root);
  // Runs before the memory switch is read, so active sessions are noted even where memory is off.
  // A workspace without the shared folder is left as it is.
  if (hook_paths::is_directory(shared)) {
    services::MemoryReadView::note_active_session_at_path(shared, provider.id, input.session_id);
  }
  Status recorded = session_recording::record_event_if_enabled(
      provider.recording, root, input.session_id, expected, recorded_payload(provider, input));
  // Recording is a side task: its failure is reported and the event's own work still goes ahead.
  if (!recorded.ok()) {
    agent_hooks_warn(err, "Kelvarin session recording failed open", recorded.error());
  }
  if (hook.work == HookWork::CaptureStop && !input.stop_hook_active) {
    Result<bool> usage = session_recording::record_transcript_usage_if_available(
        provider.recording, root, input.session_id,
        {.transcript_path = input.transcript_path,
         .turn_id = input.turn_id,
         .agent_id = input.agent_id,
         .agent_type = input.agent_type,
         .source_label = provider.usage_label});
    if (!usage.ok()) {
      agent_hooks_warn(err,
                       fmt::format("{} transcript usage capture failed open", provider.display),
                       usage.error());
    }
  }
  // Unlike the two records above, an error in reading the switch ends the event, and run_hook_text
  // turns it into its fail-open warning.
  KELVARIN_ASSIGN_OR_RETURN(bool enabled,
                            session_recording::kelvarin_enabled(provider.recording, root));
  if (!enabled) return HookOutput{};
  // A search now would wait for the service's start; the session's first prompt will find it.
  if (starter && expected == "SessionStart" &&
      !agent_hooks_start_service(provider, root, starter, err)) {
    return HookOutput{};
  }
  return agent_hooks_work(provider, hook, input, root, transport);
}

Status run_hook_text(const Provider& provider, std::size_t event, std::string_view input_text,
                     const fs::path& configured_root, std::FILE* out, std::FILE* err,
                     const HookRunOptions& options) {
  Result<nlohmann::json> value = decode_hook_json(input_text);
  if (!value.ok()) {
    return std::move(value).error().context("failed to parse {} hook input", provider.display);
  }
  Result<HookInput> decoded = decode_input(provider, *value);
  if (!decoded.ok()) {
    return std::move(decoded).error().context("failed to decode {} hook input", provider.display);
  }
  KELVARIN_ASSIGN_OR_RETURN(fs::path root, resolve_root(provider, decoded->cwd, configured_root));
  // Taken after decoding and root resolution, so the logged time leaves out reading and parsing
  // the input. The steady clock keeps the difference right if the system time is changed
  // meanwhile.
  const auto started = std::chrono::steady_clock::now();
  const HookEvent& hook = provider.events[event];

  // The setting comes from the configured root, not from the root derived from cwd. value_or
  // evaluates its argument in any case, so the setting is looked up even when options.budget_ms is
  // given.
  const std::uint64_t budget =
      options.budget_ms.value_or(hook_settings::hook_timeout_ms(configured_root));
  // The worker owns copies of everything it reads: it may outlive this call at the deadline. The
  // provider tables are static.
  Result<HookOutput> result = hook_settings::run_with_budget(
      budget, hook.capture_budget,
      [&provider, event, input = *decoded, configured_root, transport = options.transport,
       starter = options.starter, err]() {
        // Only the pointer err is copied, not the stream, so the stream must stay open for as long
        // as a worker left behind could still write a warning.
        return handle_hook(provider, event, input, configured_root, transport, err, starter);
      },
      options.grace);
  // Starts out empty and stays so when the work fails, which leaves the steps below a valid answer
  // to complete and write.
  HookOutput output;
  if (result.ok()) {
    output = std::move(*result);
  } else {
    const Error failed = std::move(result).error().context("Kelvarin {} hook", hook.name);
    agent_hooks_warn(err, fmt::format("Kelvarin {} hook failed open", provider.display), failed);
  }

  // Done on the calling thread after the budgeted work, so the notice reaches the user even when
  // that work failed or memory is off.
  if (hook.update_notice) {
    output.systemMessage =
        options.update_notice ? options.update_notice() : services::updater::take_update_notice();
  }

  hook_settings::TimingLine timing;
  // Counts bytes, not characters: a context of one "é" in UTF-8 gives 2.
  timing.context_bytes =
      output.hookSpecificOutput ? output.hookSpecificOutput->additionalContext.size() : 0;
  timing.elapsed_ms = hook_settings::elapsed_ms_since(started);
  timing.event_name = std::string(hook.name);
  timing.operation = std::string(event_operation(hook));
  hook_settings::write_timing_line(root, timing);

  return agent_hooks_write_line(provider, out, output);
}

Status run_hook(const Provider& provider, std::size_t event, const fs::path& root) {
  Result<std::string> input = read_bounded_input(STDIN_FILENO);
  if (!input.ok()) {
    return std::move(input).error().context("failed to parse {} hook input", provider.display);
  }
  HookRunOptions options;
  // Set for every event, but handle_hook uses it only for SessionStart.
  options.starter = mcp_tools::default_resident_starter();
  // Other works keep the default transport that HookRunOptions starts with.
  if (agent_hooks_retrieves(provider.events[event].work)) {
    options.transport = agent_hooks_retrieval_transport();
  }
  // The argument is evaluated first, so the answer is written and flushed before end_hook_command
  // gets the status.
  return hook_settings::end_hook_command(
      run_hook_text(provider, event, *input, root, stdout, stderr, options));
}

}  // namespace kelvarin::integrations::agent_hooks
