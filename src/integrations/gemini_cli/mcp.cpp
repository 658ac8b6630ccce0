// The shared agent MCP server: the handshake, the tool list, the local switch tools and the
// hand-over of every other tool to the updater or the resident service.
#include "integrations/gemini_cli/mcp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace kelvarin::integrations::gemini_cli {

namespace {

using nlohmann::json;
using session_recording::RecordingProvider;

// The memory and board tools the resident service runs.
constexpr std::array<std::string_view, 13> kSharedMcpResidentTools = {
    "search",        "info",       "list_memories", "add_memory", "get_memory",
    "delete_memory", "board_open", "board_list",    "board_info", "board_post",
    "board_read",    "board_get",  "board_search"};

// A local tool's output: two-space indented JSON, keys in byte order.
JsonRpcResponse shared_mcp_text_reply(const std::optional<json>& id, const json& value) {
  // Bytes that are not UTF-8 are written as U+FFFD; with the default handler the dump would throw
  // instead.
  return text_response(id, value.dump(2, ' ', false, json::error_handler_t::replace));
}

ToolDefinition shared_mcp_tool(std::string name, std::string description, json schema) {
  return ToolDefinition{std::move(name), std::move(description), std::move(schema)};
}

}  // namespace

json initialize_result() {
  // The protocol version is fixed and does not depend on what the client asked for. "listChanged"
  // is false because the tool list stays the same while the server runs, so clients need not
  // expect a notice of changes.
  return json{{"protocolVersion", "2024-11-05"},
              {"serverInfo", {{"name", "kelvarin"}, {"version", KELVARIN_VERSION}}},
              {"capabilities", {{"tools", {{"listChanged", false}}}}}};
}

// Builds the JSON Schema of a tool's arguments. A tool without arguments passes an empty object
// and an empty list, which still appear as {} and [].
json tool_schema(json properties, std::vector<std::string> required) {
  return json{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// The display name goes only into descriptions. The tool names are fixed, and call_tool dispatches
// on the same names, so a tool added or renamed here has to be known there as well.
std::vector<ToolDefinition> tool_definitions(std::string_view display_name) {
  std::vector<ToolDefinition> list;
  // Only room set aside; the list grows past it if the helpers below return more tools.
  list.reserve(18);
  json search_properties{
      {"query", {{"type", "string"}}},
      {"top_k", {{"type", "integer"}}},
      {"provider", mcp_tools::provider_argument_schema()},
      {"session_id",
       {{"type", "string"},
        {"description",
         "Optional conversation session id for follow-up resolution against prior session "
         "state. When omitted, the search inherits the session most recently seen active in this "
         "workspace (tracked by Kelvarin hooks); omit entirely only for stateless search."}}}};
  list.push_back(shared_mcp_tool("search", fmt::format("Search {} project memory.", display_name),
                                 tool_schema(std::move(search_properties), {"query"})));
  list.push_back(shared_mcp_tool("info",
                                 fmt::format("Show {} Kelvarin memory status.", display_name),
                                 tool_schema(json::object(), {})));
  list.push_back(mcp_tools::list_memories_tool_definition());
  // "action" is not listed as required, which matches record_session: a call without it reports
  // the state.
  list.push_back(shared_mcp_tool(
      "record_session", "Start, stop, or inspect session recording.",
      tool_schema(json{{"action",
                        {{"type", "string"}, {"enum", json::array({"start", "stop", "status"})}}}},
                  {})));
  list.push_back(shared_mcp_tool(
      "enable_kelvarin", fmt::format("Enable {} Kelvarin memory and recording.", display_name),
      tool_schema(json::object(), {})));
  list.push_back(shared_mcp_tool("disable_kelvarin",
                                 fmt::format("Disable {} Kelvarin memory injection.", display_name),
                                 tool_schema(json::object(), {})));
  list.push_back(shared_mcp_tool("kelvarin_status",
                                 fmt::format("Show {} Kelvarin and recording state.", display_name),
                                 tool_schema(json::object(), {})));
  for (ToolDefinition& tool : mcp_tools::board_tool_definitions())
    list.push_back(std::move(tool));
  for (ToolDefinition& tool : mcp_tools::memory_tool_definitions())
    list.push_back(std::move(tool));
  list.push_back(mcp_tools::update_tool_definition());
  return list;
}

// Indexes 0, 1 and 4 and those from 8 on have no provider here, so the caller must handle an empty
// result.
std::optional<RecordingProvider> shared_server_provider(std::size_t index) {
  switch (index) {
    case 2:
      return RecordingProvider::GeminiCli;
    case 3:
      return RecordingProvider::Agy;
    case 5:
      return RecordingProvider::OpenClaw;
    case 6:
      return RecordingProvider::Hermes;
    case 7:
      return RecordingProvider::QuorelRuntime;
    default:
      return std::nullopt;
  }
}

// Both forms of the provider are kept because they serve different calls: provider_ selects the
// recording and memory state and names the provider to the resident service, while provider_id_
// goes to call_and_record_tool and into the status reply. Nothing here checks that the two belong
// together.
GeminiMcp::GeminiMcp(std::filesystem::path root, RecordingProvider provider,
                     std::string provider_id, std::string display_name,
                     mcp_tools::ResidentTransport transport)
    : root_(std::move(root)),
      provider_(provider),
      provider_id_(std::move(provider_id)),
      display_name_(std::move(display_name)),
      transport_(std::move(transport)) {}

// Answers one request by its method. Protocol-level problems become a reply with an error member;
// a failed Result is left for errors that come up while a tool runs.
Result<JsonRpcResponse> GeminiMcp::handle_request(JsonRpcRequest request) {
  JsonRpcResponse reply;
  // Set first, so that each reply built here carries the id the client matches it by.
  reply.id = request.id;
  if (request.method == "notifications/initialized") {
    reply.result = json::object();
    return reply;
  }
  if (request.method == "initialize") {
    reply.result = initialize_result();
    return reply;
  }
  if (request.method == "tools/list") {
    json list = json::array();
    for (const ToolDefinition& tool : tool_definitions(display_name_))
      list.push_back(mcp_transport::to_value(tool));
    reply.result = json{{"tools", std::move(list)}};
    return reply;
  }
  if (request.method == "tools/call") {
    // The tool runs through the callback, which lets the helper record the call around it. The
    // callback holds `this`, so the server object must outlive the call.
    return mcp_tools::call_and_record_tool(
        root_, provider_id_, request,
        [this](const std::optional<json>& id, const std::string& tool, const json& arguments) {
          return call_tool(id, tool, arguments);
        });
  }
  // -32601 is the JSON-RPC code for an unknown method.
  reply.error = mcp_transport::JsonRpcError{-32601, "method not found"};
  return reply;
}

// Names in kSharedMcpResidentTools go to the resident service, the rest to the updater or a local
// method. An unknown name is answered as an argument error and does not fail the request.
Result<JsonRpcResponse> GeminiMcp::call_tool(const std::optional<json>& id, const std::string& name,
                                             const json& arguments) {
  if (std::find(kSharedMcpResidentTools.begin(), kSharedMcpResidentTools.end(), name) !=
      kSharedMcpResidentTools.end()) {
    const std::string_view provider = session_recording::as_str(provider_);
    return mcp_tools::call_resident_tool(
        id, root_, provider, name,
        mcp_tools::with_front_end_session(root_, provider, name, arguments), transport_);
  }
  if (name == "update_kelvarin") return mcp_tools::call_update_tool(id, arguments);
  if (name == "record_session") return record_session(id, arguments);
  if (name == "enable_kelvarin") return switch_kelvarin(id, true);
  if (name == "disable_kelvarin") return switch_kelvarin(id, false);
  if (name == "kelvarin_status") return status(id);
  return mcp_tools::argument_error_response(id, "unknown tool");
}

Result<JsonRpcResponse> GeminiMcp::record_session(const std::optional<json>& id,
                                                  const json& arguments) {
  // Stays in force when the arguments are no object or "action" is missing or not a string, so
  // such calls only read the state. A string other than the three is refused below, before
  // anything is changed.
  std::string action = "status";
  if (arguments.is_object()) {
    auto given = arguments.find("action");
    if (given != arguments.end() && given->is_string()) action = given->get<std::string>();
  }
  if (action != "start" && action != "stop" && action != "status") {
    return mcp_tools::argument_error_response(id, "action must be start, stop, or status");
  }
  // "start" passes true and "stop" passes false; "status" takes the other branch and writes
  // nothing. In each case the reply is the state that the call returned.
  KELVARIN_ASSIGN_OR_RETURN(json state, action == "status"
                                            ? session_recording::recording_state(provider_, root_)
                                            : session_recording::set_recording_state(
                                                  provider_, root_, action == "start"));
  return shared_mcp_text_reply(id, state);
}

Result<JsonRpcResponse> GeminiMcp::switch_kelvarin(const std::optional<json>& id, bool enabled) {
  // The memory switch is written first; if that fails, recording is not touched.
  KELVARIN_ASSIGN_OR_RETURN(json written,
                            session_recording::set_kelvarin_state(provider_, root_, enabled));
  // Turning memory on turns recording on too; turning it off leaves recording as it is.
  if (enabled) {
    // A failure here is returned as the error while the memory switch stays written. The state
    // this call returns is dropped, since the reply shows only the memory state.
    KELVARIN_TRY_STATUS(session_recording::set_recording_state(provider_, root_, true));
  }
  return shared_mcp_text_reply(id, written);
}

// Combines two separate states, the memory switch and the recording state, and changes neither.
Result<JsonRpcResponse> GeminiMcp::status(const std::optional<json>& id) {
  KELVARIN_ASSIGN_OR_RETURN(bool enabled, session_recording::kelvarin_enabled(provider_, root_));
  KELVARIN_ASSIGN_OR_RETURN(json recording, session_recording::recording_state(provider_, root_));
  // Stays null when the recording state is no object or has no "enabled" member, so the client can
  // tell an unknown state from recording that is off.
  json recording_enabled = nullptr;
  if (recording.is_object()) {
    auto flag = recording.find("enabled");
    if (flag != recording.end()) recording_enabled = *flag;
  }
  return shared_mcp_text_reply(id, json{{"enabled", enabled},
                                        {"provider", provider_id_},
                                        {"recording_enabled", std::move(recording_enabled)}});
}

}  // namespace kelvarin::integrations::gemini_cli
