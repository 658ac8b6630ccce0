// The agent hook record and answer: decoding the input object and writing the answer.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/json.hpp"
#include "integrations/agent_hooks/hooks.hpp"
#include "integrations/hook_input.hpp"

namespace kelvarin::integrations::agent_hooks {
namespace {

using nlohmann::json;

constexpr std::string_view kAgentProtocolKnown[] = {
    "session_id",       "transcript_path", "cwd",           "hook_event_name", "prompt",
    "tool_name",        "tool_input",      "tool_response", "agent_id",        "agent_type",
    "turn_id",          "expansion_type",  "command_name",  "command_args",    "command_source",
    "stop_hook_active",
};

// Known only to providers with the extended input.
constexpr std::string_view kAgentProtocolExtended[] = {"permission_mode", "trigger", "reason"};

bool agent_protocol_listed(std::span<const std::string_view> names, std::string_view key) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

}  // namespace

Result<HookInput> decode_input(const Provider& provider, const json& value) {
  if (!value.is_object()) return Error("hook input is not a JSON object");
  HookInput input;
  KELVARIN_ASSIGN_OR_RETURN(input.session_id, required_text_member(value, "session_id"));
  KELVARIN_ASSIGN_OR_RETURN(input.hook_event_name, required_text_member(value, "hook_event_name"));
  std::optional<std::string> text;
  KELVARIN_TRY_STATUS(optional_text_member(value, "transcript_path", text));
  if (text) input.transcript_path = std::filesystem::path(*text);
  text.reset();
  KELVARIN_TRY_STATUS(optional_text_member(value, "cwd", text));
  input.cwd = text.value_or("");
  KELVARIN_TRY_STATUS(optional_text_member(value, "prompt", input.prompt));
  KELVARIN_TRY_STATUS(optional_text_member(value, "tool_name", input.tool_name));
  KELVARIN_TRY_STATUS(optional_text_member(value, "agent_id", input.agent_id));
  KELVARIN_TRY_STATUS(optional_text_member(value, "agent_type", input.agent_type));
  KELVARIN_TRY_STATUS(optional_text_member(value, "turn_id", input.turn_id));
  KELVARIN_TRY_STATUS(optional_text_member(value, "expansion_type", input.expansion_type));
  KELVARIN_TRY_STATUS(optional_text_member(value, "command_name", input.command_name));
  KELVARIN_TRY_STATUS(optional_text_member(value, "command_args", input.command_args));
  KELVARIN_TRY_STATUS(optional_text_member(value, "command_source", input.command_source));
  if (provider.extended_input) {
    KELVARIN_TRY_STATUS(optional_text_member(value, "permission_mode", input.permission_mode));
    KELVARIN_TRY_STATUS(optional_text_member(value, "trigger", input.trigger));
    KELVARIN_TRY_STATUS(optional_text_member(value, "reason", input.reason));
  }
  input.tool_input = optional_value_member(value, "tool_input");
  input.tool_response = optional_value_member(value, "tool_response");
  const auto active = value.find("stop_hook_active");
  if (active != value.end() && !active->is_null()) {
    if (!active->is_boolean()) return Error("member `stop_hook_active` is not a boolean");
    input.stop_hook_active = active->get<bool>();
  }
  for (const auto& [key, member] : value.items()) {
    const bool known =
        agent_protocol_listed(kAgentProtocolKnown, key) ||
        (provider.extended_input && agent_protocol_listed(kAgentProtocolExtended, key));
    if (!known) input.extra[key] = member;
  }
  return input;
}

json recorded_payload(const Provider& provider, const HookInput& input) {
  json payload = json::object();
  payload["agent_id"] = text_or_null(input.agent_id);
  payload["agent_type"] = text_or_null(input.agent_type);
  payload["command_args"] = text_or_null(input.command_args);
  payload["command_name"] = text_or_null(input.command_name);
  payload["command_source"] = text_or_null(input.command_source);
  payload["expansion_type"] = text_or_null(input.expansion_type);
  payload["extra"] = input.extra;
  payload["hook_event_name"] = input.hook_event_name;
  payload["prompt"] = text_or_null(input.prompt);
  payload["tool_input"] = input.tool_input.value_or(json(nullptr));
  payload["tool_name"] = text_or_null(input.tool_name);
  payload["tool_response"] = input.tool_response.value_or(json(nullptr));
  payload["transcript_path"] =
      input.transcript_path ? json(input.transcript_path->string()) : json(nullptr);
  payload["turn_id"] = text_or_null(input.turn_id);
  if (provider.extended_input) {
    payload["permission_mode"] = text_or_null(input.permission_mode);
    payload["reason"] = text_or_null(input.reason);
    payload["trigger"] = text_or_null(input.trigger);
  }
  return payload;
}

HookOutput HookOutput::additional_context(std::string_view event_name, std::string context) {
  HookOutput output;
  const bool blank = std::all_of(context.begin(), context.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
  if (!blank) {
    output.hookSpecificOutput = HookSpecificOutput{std::string(event_name), std::move(context)};
  }
  return output;
}

void write_json(common::json::Writer& w, const HookOutput& output) {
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

}  // namespace kelvarin::integrations::agent_hooks
