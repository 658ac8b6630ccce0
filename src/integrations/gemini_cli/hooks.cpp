// The Gemini CLI hook run: the input record, the workspace root, recording and the active session,
// the event's work and the answer line.
#include "integrations/gemini_cli/hooks.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_tree.hpp"
#include "integrations/hook_input.hpp"
#include "integrations/hook_paths.hpp"
#include "integrations/hook_settings.hpp"
#include "integrations/session_recording.hpp"
#include "services/memory_read_view.hpp"
#include "services/updater/check.hpp"

namespace kelvarin::integrations::gemini_cli::hooks {
namespace {

namespace fs = std::filesystem;
using cli::GeminiCliHook;
using nlohmann::json;
using session_recording::RecordingProvider;

constexpr std::string_view kGeminiHooksDisplay = "Gemini";
// Selects both the recording and the memory switch. Active sessions are noted under the separate
// text `kGeminiProviderId`.
constexpr RecordingProvider kGeminiHooksRecording = RecordingProvider::GeminiCli;

// What session start would say; the pending update notice takes its place in every case, so the
// agent sees the notice or nothing.
constexpr std::string_view kGeminiHooksSessionStartText =
    "Kelvarin hooks active; session recording follows the configured recording state.";

// The line is built first and written with one call, then flushed at once so that it does not
// depend on an orderly exit. Write failures are ignored: a warning that cannot be printed does not
// change the run.
void gemini_hooks_warn(std::FILE* err, std::string_view what, const Error& error) {
  const std::string line =
      fmt::format("warning: Kelvarin {} {}: {}\n", kGeminiHooksDisplay, what, error.to_string());
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
}

// An optional text member: absent for null.
Status gemini_hooks_read_text(const common::json::Value& v, std::optional<std::string>& out) {
  return common::json::read(v, out);
}

// A member of any type: absent for null.
std::optional<json> gemini_hooks_any(const common::json::Value& v) {
  if (v.is_null()) return std::nullopt;
  return common::json_tree::to_tree(v);
}

// The capture's document type of an event, or none for the other events.
std::optional<std::string_view> gemini_hooks_capture_type(GeminiCliHook event) {
  // Two decisions rest on this table: whether `gemini_hooks_work` captures or retrieves, and
  // whether `run_hook_text` tells the budget runner that the event is a capture. A new capture
  // event needs its case here to get both.
  switch (event) {
    case GeminiCliHook::AfterAgent:
      return "outcome";
    case GeminiCliHook::PreCompress:
      return "checkpoint";
    case GeminiCliHook::SessionEnd:
      return "session-summary";
    default:
      return std::nullopt;
  }
}

// The memory work of every event but session start: nothing with memory switched off, else a
// capture or a retrieval.
Result<GeminiHookOutput> gemini_hooks_work(GeminiCliHook event, const fs::path& root,
                                           const GeminiHookInput& input,
                                           const mcp_tools::ResidentTransport& transport,
                                           std::FILE* err) {
  KELVARIN_ASSIGN_OR_RETURN(bool enabled,
                            session_recording::kelvarin_enabled(kGeminiHooksRecording, root));
  if (!enabled) return GeminiHookOutput{};
  // AfterAgent, for example, is captured as "outcome" and answers "{}", while BeforeTool has no
  // document type and falls through to the retrieval.
  if (const std::optional<std::string_view> type = gemini_hooks_capture_type(event)) {
    KELVARIN_TRY_STATUS(capture(root, input, *type, transport, err));
    return GeminiHookOutput{};
  }
  return retrieve(root, event_name(event), input, transport);
}

// The run's work on the worker: records the event, checks the event name, notes the session as
// active and, but for session start, does the memory work. A recording failure is a warning on
// `err`; the other failures are the result.
Result<GeminiHookOutput> gemini_hooks_handle(GeminiCliHook event, const GeminiHookInput& input,
                                             json recorded, const fs::path& root,
                                             const mcp_tools::ResidentTransport& transport,
                                             const mcp_tools::ResidentStarter& starter,
                                             std::FILE* err) {
  const std::string_view name = event_name(event);
  // Recording comes before the name check, so a record with the wrong event name is still
  // recorded, under the name of the command-line event. It also does not wait for the memory
  // switch, which is read later.
  Status status = session_recording::record_event_if_enabled(
      kGeminiHooksRecording, root, input.session_id, name, std::move(recorded));
  if (!status.ok()) gemini_hooks_warn(err, "session recording failed open", status.error());
  // A run started for AfterAgent with a record that says "BeforeAgent" stops here: the session is
  // not noted as active and no memory work is done.
  if (input.hook_event_name != name) {
    return Error(fmt::format("{} hook event mismatch", kGeminiHooksDisplay));
  }
  const fs::path shared = hook_paths::shared_memory_root(root);
  // The session is noted only where the shared memory directory already exists; this check keeps a
  // project without one from being touched.
  if (hook_paths::is_directory(shared)) {
    services::MemoryReadView::note_active_session_at_path(shared, kGeminiProviderId,
                                                          input.session_id);
  }
  if (event == GeminiCliHook::SessionStart) {
    // Without a starter there is nothing to warm, so the memory switch is not even read and cannot
    // fail the run.
    if (!starter) return GeminiHookOutput{};
    KELVARIN_ASSIGN_OR_RETURN(bool enabled,
                              session_recording::kelvarin_enabled(kGeminiHooksRecording, root));
    // The result is dropped on purpose: warming is a help for later events, and session start
    // answers the same whether or not it worked.
    if (enabled) (void)mcp_tools::warm_resident_service(root, kGeminiHooksDisplay, starter, err);
    return GeminiHookOutput{};
  }
  return gemini_hooks_work(event, root, input, transport, err);
}

// Both calls must be checked: with a buffered stream `fwrite` can accept every byte and the real
// failure shows only at the flush.
Status gemini_hooks_write_line(std::FILE* out, const GeminiHookOutput& output) {
  std::string text = common::json::to_text(output);
  text.push_back('\n');
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return Error(fmt::format("failed to write {} hook output", kGeminiHooksDisplay), errno);
  }
  return {};
}

}  // namespace

// The result is compared with the record's own event name and is used for recording and retrieval,
// so the spelling must match what Gemini CLI sends. The switch has no default, which lets a
// compiler warn about an enumerator without a case; the last return covers values outside the
// enumeration.
std::string_view event_name(GeminiCliHook event) {
  switch (event) {
    case GeminiCliHook::SessionStart:
      return "SessionStart";
    case GeminiCliHook::BeforeAgent:
      return "BeforeAgent";
    case GeminiCliHook::AfterAgent:
      return "AfterAgent";
    case GeminiCliHook::BeforeModel:
      return "BeforeModel";
    case GeminiCliHook::BeforeToolSelection:
      return "BeforeToolSelection";
    case GeminiCliHook::BeforeTool:
      return "BeforeTool";
    case GeminiCliHook::AfterTool:
      return "AfterTool";
    case GeminiCliHook::PreCompress:
      return "PreCompress";
    case GeminiCliHook::SessionEnd:
      return "SessionEnd";
  }
  return "SessionStart";
}

// Walks the members once and stores each as it comes, so on an error `out` may be partly filled
// and must not be used.
Status read(const common::json::Value& v, GeminiHookInput& out) {
  namespace cj = common::json;
  if (!v.is_object()) return cj::invalid_type(v, "struct GeminiHookInput");
  std::set<std::string_view> seen;
  bool has_session = false;
  bool has_event = false;
  for (const cj::Member& member : v.members()) {
    const std::string_view key = member.key();
    // The check comes before the key is looked at, so it covers members that only end up in
    // `extra` as well.
    if (!seen.insert(key).second) return cj::duplicate_field(member);
    const cj::Value& value = member.value;
    if (key == "session_id") {
      KELVARIN_TRY_STATUS(cj::read(value, out.session_id));
      has_session = true;
    } else if (key == "hook_event_name") {
      KELVARIN_TRY_STATUS(cj::read(value, out.hook_event_name));
      has_event = true;
    } else if (key == "transcript_path") {
      std::optional<std::string> path;
      KELVARIN_TRY_STATUS(gemini_hooks_read_text(value, path));
      if (path) out.transcript_path = fs::path(*path);
    } else if (key == "cwd") {
      KELVARIN_TRY_STATUS(gemini_hooks_read_text(value, out.cwd));
    } else if (key == "prompt") {
      KELVARIN_TRY_STATUS(gemini_hooks_read_text(value, out.prompt));
    } else if (key == "tool_name") {
      KELVARIN_TRY_STATUS(gemini_hooks_read_text(value, out.tool_name));
    } else if (key == "tool_input") {
      out.tool_input = gemini_hooks_any(value);
    } else if (key == "tool_response") {
      out.tool_response = gemini_hooks_any(value);
    } else {
      // Unknown members are kept, not refused, so a record with newer fields still decodes.
      out.extra[std::string(key)] = common::json_tree::to_tree(value);
    }
  }
  // The flags are needed because an absent text and an empty one look alike in `out`: "session_id"
  // given as "" passes, while a record without it is refused.
  if (!has_session) return cj::missing_field(v, "session_id");
  if (!has_event) return cj::missing_field(v, "hook_event_name");
  return {};
}

// With the fallback at /work/app, a `cwd` of /work/app/src becomes the root, and /work/app2 is
// refused because whole components are compared.
Result<fs::path> resolve_root(const std::optional<std::string>& cwd,
                              const fs::path& fallback_root) {
  // The fallback is resolved even when `cwd` is given, because it is also the boundary `cwd` is
  // held to. A fallback that cannot be resolved therefore fails the run whatever `cwd` says.
  Result<fs::path> fallback = hook_paths::canonical(fallback_root);
  if (!fallback.ok()) {
    return std::move(fallback).error().context("failed to resolve {} fallback root {}",
                                               kGeminiHooksDisplay, fallback_root.string());
  }
  fs::path root = *fallback;
  if (cwd && !cwd->empty()) {
    Result<fs::path> resolved = hook_paths::canonical(fs::path(*cwd));
    if (!resolved.ok()) {
      return std::move(resolved).error().context("failed to resolve {} hook cwd {}",
                                                 kGeminiHooksDisplay, *cwd);
    }
    root = std::move(*resolved);
  }
  // Both paths are canonical by now, so a link inside the project that leads out of it is judged
  // by its target. Without a `cwd` the two are equal and the check passes.
  if (!hook_paths::within(root, *fallback)) {
    return Error(
        fmt::format("{} hook cwd is outside configured project root", kGeminiHooksDisplay));
  }
  return root;
}

// Parsing, decoding and settling the root run on the calling thread and return their errors. From
// the worker on, a failure becomes a warning and the answer is still written.
Status run_hook_text(GeminiCliHook event, std::string_view input_text,
                     const fs::path& fallback_root, std::FILE* out, std::FILE* err,
                     const GeminiHookRunOptions& options) {
  Result<common::json::Document> document = common::json::Document::parse(input_text);
  if (!document.ok()) {
    return std::move(document).error().context("failed to parse {} hook input",
                                               kGeminiHooksDisplay);
  }
  GeminiHookInput input;
  if (Status decoded = read(document->root(), input); !decoded.ok()) {
    return std::move(decoded).error().context("failed to decode {} hook input",
                                              kGeminiHooksDisplay);
  }
  KELVARIN_ASSIGN_OR_RETURN(const fs::path root, resolve_root(input.cwd, fallback_root));

  // The budget depends on the settings of the root, which is why the root is settled first and
  // outside the budget.
  const std::uint64_t budget = options.budget_ms.value_or(hook_settings::hook_timeout_ms(root));
  // Copied before `input` is moved into the worker; the deactivation at the end still needs it.
  const std::string session_id = input.session_id;
  // The worker owns copies of everything it reads: it may outlive this call at the deadline.
  Result<GeminiHookOutput> worked = hook_settings::run_with_budget(
      budget, gemini_hooks_capture_type(event).has_value(),
      [event, input = std::move(input), recorded = common::json_tree::to_tree(document->root()),
       root, transport = options.transport, starter = options.starter, err]() mutable {
        // The recorded payload is the whole record as sent, not the decoded members. It is moved
        // on, so the lambda is mutable and good for one call only. `err` is captured as a bare
        // pointer: the stream must stay open for as long as the worker may run.
        return gemini_hooks_handle(event, input, std::move(recorded), root, transport, starter,
                                   err);
      },
      options.grace);
  // Starts as the empty answer, so a worker that failed or ran out of budget leaves "{}" to be
  // printed.
  GeminiHookOutput output;
  if (worked.ok()) {
    output = std::move(*worked);
  } else {
    gemini_hooks_warn(err, "hook failed open", worked.error());
  }

  if (event == GeminiCliHook::SessionStart) {
    output.systemMessage = std::string(kGeminiHooksSessionStartText);
    output.systemMessage =
        options.update_notice ? options.update_notice() : services::updater::take_update_notice();
  }
  const fs::path shared = hook_paths::shared_memory_root(root);
  // Done on the calling thread after the budgeted work, so the session is deactivated even when
  // the capture failed or the event name did not match. It undoes the note the worker makes for
  // every event, SessionEnd included, and so has to come after it.
  if (event == GeminiCliHook::SessionEnd && hook_paths::is_directory(shared)) {
    services::MemoryReadView::deactivate_session_at_path(shared, kGeminiProviderId, session_id);
  }
  return gemini_hooks_write_line(out, output);
}

// Input that cannot be read returns an error before any event work, and no answer line is printed.
Status run_hook_for(GeminiCliHook event, const fs::path& root) {
  Result<std::string> input = read_bounded_input(STDIN_FILENO);
  if (!input.ok()) {
    return std::move(input).error().context("failed to parse {} hook input", kGeminiHooksDisplay);
  }
  GeminiHookRunOptions options;
  // Set only here: `run_hook_text` called with default options starts no service in the
  // background.
  options.starter = mcp_tools::default_resident_starter();
  // The status passes through `end_hook_command` instead of being returned directly, because a
  // worker may still be running after the deadline and the process must not wait for it.
  return hook_settings::end_hook_command(
      run_hook_text(event, *input, root, stdout, stderr, options));
}

}  // namespace kelvarin::integrations::gemini_cli::hooks
