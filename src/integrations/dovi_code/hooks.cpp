/*
 * Turns the JSON text of one hook call into a typed input, records it as a session event and, at a
 * session start, may warm the resident service. Text is parsed, then decoded, then the working
 * folder is made canonical, and recording and warming both use that folder. Errors travel up as a
 * Status to the entry points, which print them as one warning and go on, so a failing hook does
 * not fail the agent that called it.
 */
#include "integrations/dovi_code/hooks.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/error.hpp"
#include "integrations/hook_input.hpp"
#include "integrations/hook_paths.hpp"
#include "integrations/mcp_tools.hpp"
#include "integrations/session_recording.hpp"

namespace kelvarin::integrations::dovi_code::hooks::protocol {
namespace {

using nlohmann::json;

// Members listed here stay out of `extra`. A newly decoded member must be added here too, or it
// would be recorded twice, once under its own key and once inside `extra`.
constexpr std::string_view kDoviHookKnown[] = {
    "session_id",
    "transcript_path",
    "cwd",
    "hook_event_name",
    "model",
    "permission_mode",
    "source",
    "reason",
    "prompt",
    "turn_id",
    "last_assistant_message",
    "tool_use_id",
    "stop_hook_active",
    "tool_input",
    "tool_response",
    "is_interrupt",
    "duration_ms",
};

}  // namespace

// The first member that fails ends the decoding, so no half-filled input gets out. The two
// required members are read first, so their errors win over those of the optional ones.
Result<DoviHookInput> decode_input(const json& value) {
  if (!value.is_object()) return Error("hook input is not a JSON object");
  DoviHookInput input;
  KELVARIN_ASSIGN_OR_RETURN(input.session_id, required_text_member(value, "session_id"));
  KELVARIN_ASSIGN_OR_RETURN(input.hook_event_name, required_text_member(value, "hook_event_name"));
  KELVARIN_TRY_STATUS(optional_text_member(value, "transcript_path", input.transcript_path));
  KELVARIN_TRY_STATUS(optional_text_member(value, "cwd", input.cwd));
  KELVARIN_TRY_STATUS(optional_text_member(value, "model", input.model));
  KELVARIN_TRY_STATUS(optional_text_member(value, "permission_mode", input.permission_mode));
  KELVARIN_TRY_STATUS(optional_text_member(value, "source", input.source));
  KELVARIN_TRY_STATUS(optional_text_member(value, "reason", input.reason));
  KELVARIN_TRY_STATUS(optional_text_member(value, "prompt", input.prompt));
  KELVARIN_TRY_STATUS(optional_text_member(value, "turn_id", input.turn_id));
  KELVARIN_TRY_STATUS(
      optional_text_member(value, "last_assistant_message", input.last_assistant_message));
  KELVARIN_TRY_STATUS(optional_text_member(value, "tool_use_id", input.tool_use_id));
  std::optional<bool> active;
  KELVARIN_TRY_STATUS(optional_bool_member(value, "stop_hook_active", active));
  // An unset flag becomes false here, while `is_interrupt` stays optional so that the payload can
  // tell unset from false.
  input.stop_hook_active = active.value_or(false);
  KELVARIN_TRY_STATUS(optional_bool_member(value, "is_interrupt", input.is_interrupt));
  input.tool_input = optional_value_member(value, "tool_input");
  input.tool_response = optional_value_member(value, "tool_response");
  const auto duration = value.find("duration_ms");
  // An explicit null counts as absent and leaves the duration unset.
  if (duration != value.end() && !duration->is_null()) {
    // A tree built in code holds a count as a signed integer, one read from text as unsigned.
    const bool count = duration->is_number_unsigned() ||
                       (duration->is_number_integer() && duration->get<std::int64_t>() >= 0);
    // 1500 passes and 0 passes, while -1, 1.5 and "1500" are errors.
    if (!count) {
      return Error("member `duration_ms` is not an unsigned integer");
    }
    input.duration_ms = duration->get<std::uint64_t>();
  }
  for (const auto& [key, member] : value.items()) {
    const bool known = std::find(std::begin(kDoviHookKnown), std::end(kDoviHookKnown), key) !=
                       std::end(kDoviHookKnown);
    // An unknown member is kept rather than rejected, so an agent that sends new fields still
    // decodes: {"foo": 1} ends up as `foo` in `extra`.
    if (!known) input.extra[key] = member;
  }
  return input;
}

// Unset values are written as null, so the payload has the same keys for every event. The session
// id, transcript path and working folder are not in it; the id goes to the recorder as an argument
// of its own.
json recorded_payload(const DoviHookInput& input) {
  json payload = json::object();
  payload["duration_ms"] = input.duration_ms ? json(*input.duration_ms) : json(nullptr);
  payload["extra"] = input.extra;
  payload["hook_event_name"] = input.hook_event_name;
  payload["is_interrupt"] = input.is_interrupt ? json(*input.is_interrupt) : json(nullptr);
  payload["last_assistant_message"] = text_or_null(input.last_assistant_message);
  payload["model"] = text_or_null(input.model);
  payload["permission_mode"] = text_or_null(input.permission_mode);
  payload["prompt"] = text_or_null(input.prompt);
  payload["reason"] = text_or_null(input.reason);
  payload["source"] = text_or_null(input.source);
  payload["stop_hook_active"] = input.stop_hook_active;
  payload["tool_input"] = input.tool_input.value_or(json(nullptr));
  payload["tool_response"] = input.tool_response.value_or(json(nullptr));
  payload["tool_use_id"] = text_or_null(input.tool_use_id);
  payload["turn_id"] = text_or_null(input.turn_id);
  return payload;
}

}  // namespace kelvarin::integrations::dovi_code::hooks::protocol

namespace kelvarin::integrations::dovi_code::hooks {
namespace {

namespace fs = std::filesystem;

// Resolves links and dot segments, which requires the path to exist; a missing folder gives an
// error naming the path.
Result<fs::path> dovi_hook_canonical(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) {
    return Error::from_errno(ec.value())
        .context(fmt::format("failed to canonicalize {}", path.string()));
  }
  return canonical;
}

Status dovi_hook_handle(cli::DoviHook event, std::string_view input_text, const fs::path& root,
                        const mcp_tools::ResidentStarter& starter, std::FILE* err) {
  Result<nlohmann::json> value = decode_hook_json(input_text);
  if (!value.ok()) return std::move(value).error().context("failed to parse Dovi hook input");
  Result<DoviHookInput> input = protocol::decode_input(*value);
  if (!input.ok()) return std::move(input).error().context("failed to decode Dovi hook input");
  // A missing or empty `cwd` falls back to the configured root.
  const fs::path tried = input->cwd && !input->cwd->empty() ? fs::path(*input->cwd) : root;
  KELVARIN_ASSIGN_OR_RETURN(fs::path canonical, dovi_hook_canonical(tried));
  // Recording comes before any warming, and its failure ends the hook, so no service is started
  // then. The event name comes from the command's own event; the name in the input is only carried
  // in the payload.
  KELVARIN_TRY_STATUS(session_recording::record_event_if_enabled(
                          session_recording::RecordingProvider::Dovi, canonical, input->session_id,
                          event_name(event), protocol::recorded_payload(*input))
                          .context("failed to record Dovi hook event"));
  // An empty starter turns warming off, and events other than a session start finish here.
  if (!starter || event != cli::DoviHook::SessionStart) return ok_status();
  // Only the configured project's own folders: a session elsewhere starts nothing.
  Result<fs::path> configured = dovi_hook_canonical(root);
  // Both sides are canonical, so a link into the project compares by its real place. A root that
  // cannot be resolved ends quietly, since the event is already recorded.
  if (!configured.ok() || !hook_paths::within(canonical, *configured)) return ok_status();
  KELVARIN_ASSIGN_OR_RETURN(
      bool enabled,
      session_recording::kelvarin_enabled(session_recording::RecordingProvider::Dovi, canonical));
  // The result is dropped on purpose: a failed warm-up does not become an error of the hook.
  if (enabled) (void)mcp_tools::warm_resident_service(canonical, "Dovi", starter, err);
  return ok_status();
}

void dovi_hook_warn(std::FILE* err, const Error& error) {
  // The line is built whole and written with one call, then flushed so that it does not wait in a
  // buffer.
  const std::string line =
      fmt::format("warning: Kelvarin Dovi hook failed open: {}\n", error.to_string());
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
}

}  // namespace

std::string_view event_name(cli::DoviHook event) {
  switch (event) {
    case cli::DoviHook::SessionStart:
      return "SessionStart";
    case cli::DoviHook::UserPromptSubmit:
      return "UserPromptSubmit";
    case cli::DoviHook::PreToolUse:
      return "PreToolUse";
    case cli::DoviHook::PostToolUse:
      return "PostToolUse";
    case cli::DoviHook::PostToolUseFailure:
      return "PostToolUseFailure";
    case cli::DoviHook::Stop:
      return "Stop";
    case cli::DoviHook::SessionEnd:
      return "SessionEnd";
  }
  // Reached only by a value that matches no enumerator, which a cast could produce.
  return "Unknown";
}

// Nothing is returned, so a caller learns of a failure only through the warning on `err`.
void run_hook_text(cli::DoviHook event, std::string_view input_text, const fs::path& root,
                   std::FILE* err, const mcp_tools::ResidentStarter& starter) {
  const Status status = dovi_hook_handle(event, input_text, root, starter, err);
  if (!status.ok()) dovi_hook_warn(err, status.error());
}

// Both paths return success, even when standard input cannot be read; in that case the event is
// neither decoded nor recorded.
Status run_hook(cli::DoviHook event, const fs::path& root) {
  Result<std::string> input = read_bounded_input(STDIN_FILENO);
  if (!input.ok()) {
    dovi_hook_warn(stderr, std::move(input).error().context("failed to parse Dovi hook input"));
    return ok_status();
  }
  run_hook_text(event, *input, root, stderr, mcp_tools::default_resident_starter());
  return ok_status();
}

}  // namespace kelvarin::integrations::dovi_code::hooks
