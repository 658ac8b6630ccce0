// The Claude Code and Codex MCP front end: the handshake, the tool list, the local switch tools
// and the hand-over of every other tool to the updater or the resident service.
#include "integrations/mcp_front_end.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "integrations/mcp_tools.hpp"
#include "memory_api/workspace.hpp"

namespace kelvarin::integrations::mcp_front_end {

namespace {

using nlohmann::json;
namespace tools = mcp_tools;

// The initialize reply states this version whatever the client asked for, since handle_request
// doesn't read that method's params.
constexpr const char* kFrontEndProtocolVersion = "2024-11-05";
constexpr const char* kFrontEndServerVersion = "0.6.0";

// The memory and board tools the resident service runs.
constexpr std::array<std::string_view, 13> kFrontEndResidentTools = {
    "search",        "info",       "list_memories", "add_memory", "get_memory",
    "delete_memory", "board_open", "board_list",    "board_info", "board_post",
    "board_read",    "board_get",  "board_search"};

// Indents by two spaces. The replace handler writes U+FFFD for bytes that are not valid UTF-8,
// where the library's default strict handler would throw out of the tool call.
std::string front_end_text(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

// The value travels as indented JSON text inside a text result, the same shape call_resident_tool
// builds, so a client reads local and forwarded tools alike.
JsonRpcResponse front_end_text_reply(const std::optional<json>& id, const json& value) {
  return mcp_transport::text_response(id, front_end_text(value));
}

// The object schema of a tool without arguments.
json front_end_no_arguments() {
  // The schema only tells the client what to send. For the switch and status tools,
  // front_end_no_arguments_check is what refuses extra keys when a call arrives.
  return json{{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}};
}

ToolDefinition front_end_tool(std::string name, std::string description, json schema) {
  return ToolDefinition{std::move(name), std::move(description), std::move(schema)};
}

// The argument error naming the smallest key of a non-empty object.
std::optional<JsonRpcResponse> front_end_no_arguments_check(const std::optional<json>& id,
                                                            const json& arguments) {
  // The allowed list is empty, so any key counts as unknown: {"force": true} gives "unknown
  // argument: force". A returned response is the finished refusal, and nullopt means the caller
  // may go on.
  if (auto key = tools::first_unknown_argument(arguments, {})) {
    return tools::argument_error_response(id, fmt::format("unknown argument: {}", *key));
  }
  return std::nullopt;
}

}  // namespace

AgentMcp::AgentMcp(FrontEndIdentity identity, std::filesystem::path root)
    : identity_(identity), root_(std::move(root)) {}

// The request handler captures this, so the object has to outlive the serve_requests call;
// run_front_end keeps it on its stack for that long. The observers capture nothing and only write
// trace events, such as "request:tools/list".
Status AgentMcp::serve(mcp_transport::InputReader& input, int output_fd) {
  mcp_transport::ServeObservers observers;
  observers.on_request = [](std::string_view method) {
    memory_api::workspace::trace_event(fmt::format("request:{}", method));
  };
  observers.on_error = [](std::string_view method, const Error& failure) {
    memory_api::workspace::trace_event(
        fmt::format("request-error:{}:{}", method, failure.to_string()));
  };
  observers.on_written = [] { memory_api::workspace::trace_event("response-written"); };
  return mcp_transport::serve_requests(
      input, output_fd,
      [this](JsonRpcRequest request) { return handle_request(std::move(request)); }, observers);
}

// Failures leave by two ways. An unknown method, a bad argument or an unknown tool is a normal
// reply with its error set, while a failed Result can come only from the tools/call branch, when a
// tool could not do its work.
Result<JsonRpcResponse> AgentMcp::handle_request(JsonRpcRequest request) {
  JsonRpcResponse reply;
  // Copied rather than moved, because the tools/call branch still passes the whole request on and
  // its id is read there.
  reply.id = request.id;
  if (request.method == "initialize") {
    // The brace depth matters: nlohmann::json turns a list into an object only when each element
    // is a pair starting with a string. Capabilities thus becomes {"tools": {"listChanged":
    // false}}; dropping a level would change the shape sent.
    reply.result = json{{"protocolVersion", kFrontEndProtocolVersion},
                        {"serverInfo", {{"name", "kelvarin"}, {"version", kFrontEndServerVersion}}},
                        {"capabilities", {{"tools", {{"listChanged", false}}}}}};
    return reply;
  }
  if (request.method == "tools/list") {
    json list = json::array();
    // Here tools() is the member function, while tools:: elsewhere in the class is the namespace
    // alias. Name lookup before :: ignores functions, so the two don't clash.
    for (const ToolDefinition& tool : tools())
      list.push_back(mcp_transport::to_value(tool));
    reply.result = json{{"tools", std::move(list)}};
    return reply;
  }
  if (request.method == "tools/call") {
    // The wrapper takes name and arguments out of the params, times the callback and records the
    // outcome, failed ones included. A missing or non-string name arrives in call_tool as an empty
    // string, missing arguments as an empty object.
    return tools::call_and_record_tool(
        root_, identity_.provider_id, request,
        [this](const std::optional<json>& id, const std::string& tool, const json& arguments) {
          return call_tool(id, tool, arguments);
        });
  }
  // -32601 is JSON-RPC's code for a method that was not found.
  reply.error =
      mcp_transport::JsonRpcError{-32601, fmt::format("unknown method: {}", request.method)};
  return reply;
}

// Names are matched exactly. A tool advertised by tools() also needs a branch here or an entry in
// kFrontEndResidentTools, or calling it ends in "unknown tool".
Result<JsonRpcResponse> AgentMcp::call_tool(const std::optional<json>& id, const std::string& name,
                                            const json& arguments) {
  if (std::find(kFrontEndResidentTools.begin(), kFrontEndResidentTools.end(), name) !=
      kFrontEndResidentTools.end()) {
    // call_resident_tool copies session_id from these arguments to the top level of its request,
    // so the session has to be settled before the call. The call history still gets the arguments
    // as the client sent them, since the wrapper keeps its own copy.
    return tools::call_resident_tool(
        id, root_, identity_.provider_id, name,
        tools::with_front_end_session(root_, identity_.provider_id, name, arguments));
  }
  if (name == "update_kelvarin") return tools::call_update_tool(id, arguments);
  if (name == "record_session") return record_session(id, arguments);
  if (name == "enable_kelvarin") return switch_kelvarin(id, arguments, true);
  if (name == "disable_kelvarin") return switch_kelvarin(id, arguments, false);
  if (name == "kelvarin_status") return status(id, arguments);
  return tools::argument_error_response(id, "unknown tool");
}

Result<JsonRpcResponse> AgentMcp::record_session(const std::optional<json>& id,
                                                 const json& arguments) {
  if (auto key = tools::first_unknown_argument(arguments, {"action"})) {
    return tools::argument_error_response(id,
                                          fmt::format("unknown record_session argument: {}", *key));
  }
  std::string action = "status";
  // An absent or non-string action keeps the default, so such a call only reads the state.
  if (arguments.is_object()) {
    auto given = arguments.find("action");
    if (given != arguments.end() && given->is_string()) action = given->get<std::string>();
  }
  // This check must come before the choice below, which treats whatever is neither "status" nor
  // "start" as stop: without it, "pause" would end a recording.
  if (action != "start" && action != "stop" && action != "status") {
    return tools::argument_error_response(id, "action must be start, stop, or status");
  }
  KELVARIN_ASSIGN_OR_RETURN(
      json state,
      action == "status"
          ? session_recording::recording_state(identity_.recording, root_)
          : session_recording::set_recording_state(identity_.recording, root_, action == "start"));
  return front_end_text_reply(id, state);
}

Result<JsonRpcResponse> AgentMcp::switch_kelvarin(const std::optional<json>& id,
                                                  const json& arguments, bool enabled) {
  // Refused before anything is written, so a call with stray arguments leaves both switches
  // untouched.
  if (auto refused = front_end_no_arguments_check(id, arguments)) return std::move(*refused);
  KELVARIN_ASSIGN_OR_RETURN(
      json written, session_recording::set_kelvarin_state(identity_.recording, root_, enabled));
  // Turning memory on turns recording on too; turning it off leaves recording as it is.
  if (enabled) {
    // The reply shows only the state written above; a failure of this second write is returned as
    // the call's error instead.
    KELVARIN_TRY_STATUS(session_recording::set_recording_state(identity_.recording, root_, true));
  }
  return front_end_text_reply(id, written);
}

Result<JsonRpcResponse> AgentMcp::status(const std::optional<json>& id, const json& arguments) {
  if (auto refused = front_end_no_arguments_check(id, arguments)) return std::move(*refused);
  KELVARIN_ASSIGN_OR_RETURN(bool enabled,
                            session_recording::kelvarin_enabled(identity_.recording, root_));
  KELVARIN_ASSIGN_OR_RETURN(json recording,
                            session_recording::recording_state(identity_.recording, root_));
  // Both branches give an iterator of the same value, so the comparison with end() also holds for
  // a non-object. A missing or non-boolean flag counts as off, and get<bool> runs only once the
  // type is known.
  auto flag = recording.is_object() ? recording.find("enabled") : recording.end();
  const bool recording_enabled = flag != recording.end() && flag->is_boolean() && flag->get<bool>();
  // With memory on and recording off, display reads "Kelvarin:ON | Record:OFF".
  return front_end_text_reply(
      id, json{{"display", fmt::format("Kelvarin:{} | Record:{}", enabled ? "ON" : "OFF",
                                       recording_enabled ? "ON" : "OFF")},
               {"enabled", enabled},
               {"provider", identity_.provider_id},
               {"recording_enabled", recording_enabled}});
}

std::vector<ToolDefinition> AgentMcp::tools() {
  std::vector<ToolDefinition> list;
  // Room for the 13 resident tools and the 5 handled locally. It is only a capacity, so a longer
  // list still works.
  list.reserve(18);
  // The bounds and default of top_k are declared for the client; call_tool doesn't check or fill
  // them in before forwarding.
  json search_properties{
      {"query", {{"type", "string"}}},
      {"top_k", {{"type", "integer"}, {"minimum", 1}, {"maximum", 20}, {"default", 5}}},
      {"provider", tools::provider_argument_schema()},
      {"session_id",
       {{"type", "string"},
        {"description",
         "Optional conversation session id. When supplied, the search resolves follow-up "
         "phrasing and temporal anchors against the bounded prior state for this session before "
         "retrieval. When omitted, the search inherits the session most recently seen active in "
         "this workspace (tracked by Kelvarin hooks); omit entirely only for stateless search."}}}};
  list.push_back(front_end_tool(
      "search",
      "Search the indexed workspace and return concise, self-contained relevant memories.",
      json{{"type", "object"},
           {"properties", std::move(search_properties)},
           {"required", json::array({"query"})},
           {"additionalProperties", false}}));
  list.push_back(front_end_tool("info", "Return basic information about the indexed workspace.",
                                front_end_no_arguments()));
  list.push_back(tools::list_memories_tool_definition());
  list.push_back(front_end_tool(
      "record_session",
      "Start, stop, or inspect opt-in local session recording. Recording is capture-only and "
      "does not inject memory.",
      json{{"type", "object"},
           {"properties",
            {{"action",
              {{"type", "string"},
               {"enum", json::array({"start", "stop", "status"})},
               {"default", "status"}}}}},
           {"additionalProperties", false}}));
  list.push_back(front_end_tool(
      "enable_kelvarin",
      "Enable Kelvarin memory retrieval and capture for future hook events. This also turns on "
      "session recording by default; use record_session stop to override recording "
      "independently.",
      front_end_no_arguments()));
  list.push_back(front_end_tool(
      "disable_kelvarin",
      "Disable Kelvarin memory retrieval and capture for future hook events. Session recording "
      "remains unchanged and can be controlled with record_session.",
      front_end_no_arguments()));
  list.push_back(front_end_tool(
      "kelvarin_status", "Report whether Kelvarin memory behavior is enabled for this project.",
      front_end_no_arguments()));
  // Each definition is moved out of the list being looped over, which is not used again
  // afterwards.
  for (ToolDefinition& tool : tools::board_tool_definitions())
    list.push_back(std::move(tool));
  for (ToolDefinition& tool : tools::memory_tool_definitions())
    list.push_back(std::move(tool));
  list.push_back(tools::update_tool_definition());
  return list;
}

// Requests are read from descriptor 0 and replies written to descriptor 1. Standard output
// therefore belongs to the protocol, and diagnostics have to go elsewhere, as
// record_mcp_tool_response does with stderr.
Status run_front_end(FrontEndIdentity identity, const std::filesystem::path& root) {
  memory_api::workspace::trace_event("server-start");
  AgentMcp front_end(identity, root);
  mcp_transport::InputReader input(0);
  return front_end.serve(input, 1);
}

}  // namespace kelvarin::integrations::mcp_front_end
