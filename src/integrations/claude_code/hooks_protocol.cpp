// The Claude Code hook record and answer: decoding the input object and writing the answer.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/json.hpp"
#include "integrations/claude_code/hooks.hpp"

namespace kelvarin::integrations::claude_code::hooks::protocol {
namespace {

using nlohmann::json;

// The members that decode_input handles by name; whatever is not listed goes to `extra`. The list
// and the decoding must change together: a member decoded but not listed would be kept twice, and
// one listed but not decoded would be lost without an error.
constexpr std::string_view kHookProtocolKnown[] = {
    "session_id",       "transcript_path", "cwd",           "hook_event_name", "prompt",
    "tool_name",        "tool_input",      "tool_response", "agent_id",        "agent_type",
    "turn_id",          "expansion_type",  "command_name",  "command_args",    "command_source",
    "stop_hook_active",
};

// A null counts as a wrong type here, unlike in the optional readers below. An empty string is
// accepted.
Result<std::string> hook_protocol_required_text(const json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end()) return Error(fmt::format("missing member `{}`", name));
  if (!it->is_string()) return Error(fmt::format("member `{}` is not a string", name));
  return it->get<std::string>();
}

// When the member is absent or null, `into` keeps whatever it held, so the caller must pass an
// empty optional to be able to tell absence.
Status hook_protocol_optional_text(const json& object, std::string_view name,
                                   std::optional<std::string>& into) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return Error(fmt::format("member `{}` is not a string", name));
  into = it->get<std::string>();
  return {};
}

// Accepts a value of any JSON type. Only null is treated as absent; false, 0 and "" count as
// present and are copied out.
std::optional<json> hook_protocol_optional_value(const json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return *it;
}

// Keeps an empty text apart from an absent one: "" stays "", and only a missing text becomes null.
json hook_protocol_or_null(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

}  // namespace

// Stops at the first bad member and returns its error, so a caller never gets a half-filled
// record.
Result<ClaudeHookInput> decode_input(const json& value) {
  if (!value.is_object()) return Error("hook input is not a JSON object");
  ClaudeHookInput input;
  KELVARIN_ASSIGN_OR_RETURN(input.session_id, hook_protocol_required_text(value, "session_id"));
  KELVARIN_ASSIGN_OR_RETURN(input.hook_event_name,
                            hook_protocol_required_text(value, "hook_event_name"));
  // A go-between for the two members whose fields are not optional strings: one becomes a path,
  // the other a plain string.
  std::optional<std::string> text;
  KELVARIN_TRY_STATUS(hook_protocol_optional_text(value, "transcript_path", text));
  if (text) input.transcript_path = std::filesystem::path(*text);
  // Needed because an absent `cwd` leaves `text` untouched; without the reset the transcript path
  // would pass for the working directory.
  text.reset();
  KELVARIN_TRY_STATUS(hook_protocol_optional_text(value, "cwd", text));
  // An absent `cwd` becomes the empty text, which resolve_root answers with the configured root.
  input.cwd = text.value_or("");
  KELVARIN_TRY_STATUS(hook_protocol_optional_text(value, "prompt", input.prompt));
  KELVARIN_TRY_STATUS(hook_protocol_optional_text(value, "tool_name", input.tool_name));
  KELVARIN_TRY_STATUS(hook_protocol_optional_text(value, "agent_id", input.agent_id));
  KELVARIN_TRY_STATUS(hook_protocol_optional_text(value, "agent_type", input.agent_type));
  KELVARIN_TRY_STATUS(hook_protocol_optional_text(value, "turn_id", input.turn_id));
  KELVARIN_TRY_STATUS(hook_protocol_optional_text(value, "expansion_type", input.expansion_type));
  KELVARIN_TRY_STATUS(hook_protocol_optional_text(value, "command_name", input.command_name));
  KELVARIN_TRY_STATUS(hook_protocol_optional_text(value, "command_args", input.command_args));
  KELVARIN_TRY_STATUS(hook_protocol_optional_text(value, "command_source", input.command_source));
  input.tool_input = hook_protocol_optional_value(value, "tool_input");
  input.tool_response = hook_protocol_optional_value(value, "tool_response");
  const auto active = value.find("stop_hook_active");
  if (active != value.end() && !active->is_null()) {
    if (!active->is_boolean()) return Error("member `stop_hook_active` is not a boolean");
    input.stop_hook_active = active->get<bool>();
  }
  // Keeps members this code has no field for. A record with `session_id`, `hook_event_name` and
  // "trigger": "auto" ends with `extra` holding just "trigger".
  for (const auto& [key, member] : value.items()) {
    const bool known = std::find(std::begin(kHookProtocolKnown), std::end(kHookProtocolKnown),
                                 key) != std::end(kHookProtocolKnown);
    if (!known) input.extra[key] = member;
  }
  return input;
}

// Writes its keys whether or not the input had them, so recorded events have one shape and a
// reader can look a key up without testing for it first.
json recorded_payload(const ClaudeHookInput& input) {
  json payload = json::object();
  payload["agent_id"] = hook_protocol_or_null(input.agent_id);
  payload["agent_type"] = hook_protocol_or_null(input.agent_type);
  payload["command_args"] = hook_protocol_or_null(input.command_args);
  payload["command_name"] = hook_protocol_or_null(input.command_name);
  payload["command_source"] = hook_protocol_or_null(input.command_source);
  payload["expansion_type"] = hook_protocol_or_null(input.expansion_type);
  payload["extra"] = input.extra;
  payload["hook_event_name"] = input.hook_event_name;
  payload["prompt"] = hook_protocol_or_null(input.prompt);
  payload["tool_input"] = input.tool_input.value_or(json(nullptr));
  payload["tool_name"] = hook_protocol_or_null(input.tool_name);
  payload["tool_response"] = input.tool_response.value_or(json(nullptr));
  payload["transcript_path"] =
      input.transcript_path ? json(input.transcript_path->string()) : json(nullptr);
  payload["turn_id"] = hook_protocol_or_null(input.turn_id);
  return payload;
}

// Builds the answer for retrieved context. A blank context leaves the optional part unset, so
// write_json then gives "{}" instead of an answer with empty context.
ClaudeHookOutput ClaudeHookOutput::additional_context(std::string_view event_name,
                                                      std::string context) {
  ClaudeHookOutput output;
  // all_of is true for an empty range, so an empty context counts as blank too. The test only
  // decides; a context that is kept goes out untrimmed.
  const bool blank = std::all_of(context.begin(), context.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
  if (!blank) {
    output.hookSpecificOutput =
        ClaudeHookSpecificOutput{std::string(event_name), std::move(context)};
  }
  return output;
}

// The member order is fixed by the calls: context "x" for SessionStart gives
// {"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"x"}}.
void write_json(common::json::Writer& w, const ClaudeHookOutput& output) {
  w.begin_object();
  if (output.hookSpecificOutput) {
    w.key("hookSpecificOutput").begin_object();
    w.key("hookEventName").string(output.hookSpecificOutput->hookEventName);
    w.key("additionalContext").string(output.hookSpecificOutput->additionalContext);
    w.end_object();
  }
  if (output.systemMessage) w.key("systemMessage").string(*output.systemMessage);
  w.end_object();
}

}  // namespace kelvarin::integrations::claude_code::hooks::protocol
