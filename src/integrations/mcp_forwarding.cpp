// Forwarding from agent-side processes to the workspace's resident service: MCP tool calls become
// JSON-RPC replies, hook searches come back filtered for automatic context, captured documents are
// posted for storage, and every tool call of a front end lands in the MCP call history.
#include <fmt/format.h>
#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "integrations/hook_input.hpp"
#include "integrations/hook_settings.hpp"
#include "integrations/mcp_tools.hpp"
#include "integrations/mcp_transport.hpp"
#include "local_ipc/client.hpp"
#include "records/source.hpp"
#include "services/state_paths.hpp"
#include "services/telemetry/mcp.hpp"

namespace kelvarin::integrations::mcp_tools {

namespace {

namespace fs = std::filesystem;
using mcp_transport::JsonRpcError;
using mcp_transport::JsonRpcResponse;
using nlohmann::json;

constexpr std::string_view kForwardingToolRoute = "/provider-memory/mcp/tools/call";
constexpr std::string_view kForwardingUpsertRoute = "/provider-memory/mcp/documents/upsert";
constexpr int64_t kForwardingUnavailableCode = -32002;
constexpr int64_t kForwardingInvalidParamsCode = -32602;

// Compact or pretty JSON text; a string that is not valid UTF-8 is written with U+FFFD in place
// of its bad bytes rather than failing.
std::string forwarding_dump(const json& value, int indent = -1) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

// "422 Unprocessable Entity": the status and its reason phrase.
std::string forwarding_status_text(uint16_t status) {
  const auto reason =
      boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

bool forwarding_succeeded(uint16_t status) {
  return status >= 200 && status <= 299;
}

// The workspace root as the service names it: canonical, and valid UTF-8 because it travels as a
// JSON string.
Result<fs::path> forwarding_canonical_root(const fs::path& workspace_root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(workspace_root, ec);
  if (ec) {
    return Error(ec.message(), ec.value())
        .context(fmt::format("could not resolve workspace root {}",
                             common::unicode::from_utf8_lossy(workspace_root.native())));
  }
  if (!common::unicode::is_valid_utf8(canonical.native())) {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("workspace root is not valid UTF-8: {}",
                             common::unicode::from_utf8_lossy(canonical.native())));
  }
  return canonical;
}

JsonRpcResponse forwarding_error_response(std::optional<json> id, int64_t code,
                                          std::string message) {
  JsonRpcResponse response;
  response.id = std::move(id);
  response.error = JsonRpcError{code, std::move(message)};
  return response;
}

// The body's "detail" member when it is a string.
std::optional<std::string> forwarding_detail(const json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto found = body.find("detail");
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The text at /content/0/text of a text result, when there is one.
const std::string* forwarding_result_text(const json& result) {
  if (!result.is_object()) return nullptr;
  const auto content = result.find("content");
  if (content == result.end() || !content->is_array() || content->empty()) return nullptr;
  const json& item = content->front();
  if (!item.is_object()) return nullptr;
  const auto text = item.find("text");
  if (text == item.end() || !text->is_string()) return nullptr;
  return &text->get_ref<const std::string&>();
}

// Posts one batch of captured documents, with a replace group when one is given.
// The source group whose stored documents an upsert replaces.
struct ForwardingGroup {
  std::string_view key;
  std::string_view value;
};

Status forwarding_post_documents(const fs::path& workspace_root, std::string_view provider,
                                 std::string_view session_id,
                                 std::vector<records::source::SourceDocument> documents,
                                 std::optional<ForwardingGroup> replace_group,
                                 const ResidentTransport& transport) {
  if (!is_provider_id(provider)) return Error(ErrorCode::kInvalidArgument, "invalid provider");
  KELVARIN_ASSIGN_OR_RETURN(fs::path root, forwarding_canonical_root(workspace_root));

  // The records are written straight into the request's text, and freed before the call blocks.
  // Room for the usual body up front: escaping adds little to text, and each record's other
  // members come to a few hundred bytes; a large batch is not copied as its text grows.
  std::size_t expected = 1024;
  for (const records::source::SourceDocument& document : documents)
    expected += document.content.size() + document.content.size() / 8 + 1024;
  std::string body;
  body.reserve(expected);
  common::json::Writer w(body);
  w.begin_object();
  w.field("workspace", root.native());
  w.field("provider", provider);
  w.field("session_id", session_id);
  w.field("user_id", kMemoryToolUser);
  w.key("documents").begin_array();
  for (const records::source::SourceDocument& document : documents)
    write_json(w, document);
  w.end_array();
  documents.clear();
  documents.shrink_to_fit();
  if (replace_group) {
    w.key("replace_group").begin_object();
    w.field("key", replace_group->key);
    w.field("value", replace_group->value);
    w.end_object();
  }
  w.end_object();

  KELVARIN_ASSIGN_OR_RETURN(local_ipc::TransportResponse response,
                            transport(root, kForwardingUpsertRoute, body));
  if (forwarding_succeeded(response.status)) return ok_status();
  const ErrorCode code = response.status == 429 ? ErrorCode::kOverloaded : ErrorCode::kUnknown;
  return Error(code, fmt::format("resident memory server rejected hook capture: {} {}",
                                 forwarding_status_text(response.status),
                                 forwarding_detail(response.body).value_or("")));
}

}  // namespace

const ResidentTransport& default_resident_transport() {
  static const ResidentTransport transport = [](const fs::path& canonical_root,
                                                std::string_view route, std::string_view body) {
    local_ipc::ClientOptions options;
    // An agent waits on a tool call: a service that takes it and does not answer gives up within
    // the workspace's hook budget. A hook's worker leaves that to its own budget, which would
    // otherwise run out at the same moment and leave the answer to whichever thread wakes first.
    // Captured documents keep the client's own bound, as a large batch may take the service
    // longer.
    if (route == kForwardingToolRoute && !hook_settings::in_budgeted_worker()) {
      options.exchange_timeout =
          std::chrono::milliseconds(hook_settings::hook_timeout_ms(canonical_root));
    }
    return local_ipc::post_text_with_transport(canonical_root, route, body, options);
  };
  return transport;
}

const ResidentStarter& default_resident_starter() {
  static const ResidentStarter starter = [](const fs::path& canonical_root) {
    local_ipc::ClientOptions options;
    // A listening service takes a connection at once; the probe only bounds a stuck one.
    options.health_timeout = std::chrono::milliseconds(1'000);
    return local_ipc::start_service_in_background(canonical_root, options);
  };
  return starter;
}

bool warm_resident_service(const fs::path& canonical_root, std::string_view display,
                           const ResidentStarter& start, std::FILE* err) {
  if (!has_search_store(canonical_root)) return false;
  Result<local_ipc::BackgroundStart> started = start(canonical_root);
  if (started.ok()) return *started == local_ipc::BackgroundStart::kRunning;
  const std::string line =
      fmt::format("warning: Kelvarin {} hook failed open: {}\n", display,
                  std::move(started)
                      .error()
                      .context("could not start the resident Kelvarin service in the background")
                      .to_string());
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
  return false;
}

Result<JsonRpcResponse> call_resident_tool(std::optional<json> id, const fs::path& workspace_root,
                                           std::string_view provider, std::string_view tool,
                                           const json& arguments,
                                           const ResidentTransport& transport) {
  KELVARIN_ASSIGN_OR_RETURN(fs::path root, forwarding_canonical_root(workspace_root));

  json session_id = nullptr;
  if (arguments.is_object()) {
    const auto found = arguments.find("session_id");
    if (found != arguments.end()) session_id = *found;
  }
  json body = json::object();
  body["workspace"] = root.native();
  body["provider"] = std::string(provider);
  body["user_id"] = std::string(kMemoryToolUser);
  body["session_id"] = std::move(session_id);
  body["tool"] = std::string(tool);
  body["arguments"] = arguments;

  Result<local_ipc::TransportResponse> sent = transport(root, kForwardingToolRoute, body.dump());
  if (!sent.ok()) {
    // Only the outermost message: the causes name transport internals the agent cannot act on.
    return forwarding_error_response(
        std::move(id), kForwardingUnavailableCode,
        fmt::format("resident Kelvarin IPC service unavailable: {}", sent.error().message()));
  }
  local_ipc::TransportResponse response = std::move(sent).value();
  if (!forwarding_succeeded(response.status)) {
    std::string detail = forwarding_detail(response.body).value_or(forwarding_dump(response.body));
    return forwarding_error_response(std::move(id), kForwardingInvalidParamsCode,
                                     fmt::format("resident memory tool failed (HTTP {}): {}",
                                                 forwarding_status_text(response.status), detail));
  }
  if (tool == "info" && response.body.is_object()) {
    const std::optional<std::string> endpoint =
        local_ipc::transport_endpoint(root, response.transport);
    json server = json::object();
    server["transport"] = response.transport;
    server["status"] = "connected";
    server["endpoint"] = endpoint ? json(*endpoint) : json(nullptr);
    response.body["server"] = std::move(server);
  }
  return mcp_transport::text_response(std::move(id), forwarding_dump(response.body, 2));
}

Result<json> search_hook_documents(const fs::path& workspace_root, std::string_view provider,
                                   const std::optional<std::string>& session_id,
                                   std::string_view query, uint64_t top_k,
                                   const ResidentTransport& transport) {
  json arguments = json::object();
  arguments["query"] = std::string(query);
  arguments["top_k"] = top_k;
  if (session_id && !common::unicode::trim_white_space(*session_id).empty()) {
    arguments["session_id"] = *session_id;
  }
  KELVARIN_ASSIGN_OR_RETURN(
      JsonRpcResponse reply,
      call_resident_tool(std::nullopt, workspace_root, provider, "search", arguments, transport));
  if (reply.error) {
    const ErrorCode code = reply.error->code == kForwardingUnavailableCode ? ErrorCode::kUnavailable
                                                                           : ErrorCode::kUnknown;
    return Error(code, fmt::format("resident search failed: {}", reply.error->message));
  }
  const std::string* text = reply.result ? forwarding_result_text(*reply.result) : nullptr;
  if (text == nullptr) {
    return Error(ErrorCode::kCorrupt, "resident search returned no result payload");
  }

  json parsed;
  try {
    parsed = json::parse(*text);
  } catch (const json::exception& e) {
    return Error(ErrorCode::kCorrupt, e.what());
  }
  if (parsed.is_object()) {
    const auto results = parsed.find("results");
    if (results != parsed.end() && results->is_array()) {
      json kept = json::array();
      for (json& hit : *results) {
        if (automatic_context_allowed(hit)) kept.push_back(std::move(hit));
      }
      *results = std::move(kept);
    }
  }
  return parsed;
}

Status upsert_hook_documents(const fs::path& workspace_root, std::string_view provider,
                             std::string_view session_id,
                             std::vector<records::source::SourceDocument> documents,
                             const ResidentTransport& transport) {
  return forwarding_post_documents(workspace_root, provider, session_id, std::move(documents),
                                   std::nullopt, transport);
}

Status replace_hook_documents(const fs::path& workspace_root, std::string_view provider,
                              std::string_view session_id, std::string_view group_key,
                              std::string_view group_value,
                              std::vector<records::source::SourceDocument> documents,
                              const ResidentTransport& transport) {
  return forwarding_post_documents(workspace_root, provider, session_id, std::move(documents),
                                   ForwardingGroup{group_key, group_value}, transport);
}

bool has_search_store(const fs::path& workspace_root) {
  const fs::path state = workspace_root / services::state_paths::kStateDirName;
  std::error_code ec;
  // is_directory follows a symbolic link to its target.
  return fs::is_directory(state / "memory", ec) || fs::is_directory(state / "workspace-memory", ec);
}

void record_mcp_tool_response(const fs::path& workspace_root, std::string_view provider,
                              std::string_view tool, const std::optional<json>& request_id,
                              const json& arguments, uint64_t duration_ms,
                              const Result<JsonRpcResponse>& outcome) {
  json payload = json::object();
  bool error = true;
  if (outcome.ok()) {
    const JsonRpcResponse& reply = outcome.value();
    payload["result"] = reply.result ? *reply.result : json(nullptr);
    if (reply.error) {
      json rpc_error = json::object();
      rpc_error["code"] = reply.error->code;
      rpc_error["message"] = reply.error->message;
      payload["error"] = std::move(rpc_error);
    } else {
      payload["error"] = nullptr;
    }
    error = reply.error.has_value();
  } else {
    payload["transport_error"] = outcome.error().to_string();
  }
  const Status recorded = services::telemetry::record_mcp_call(
      workspace_root,
      {.provider = provider, .tool = tool, .duration_ms = duration_ms, .error = error}, request_id,
      arguments, std::move(payload));
  if (!recorded.ok()) {
    fmt::print(stderr, "Kelvarin could not append MCP call history: {}\n",
               recorded.error().to_string());
  }
}

Result<JsonRpcResponse> call_and_record_tool(const fs::path& workspace_root,
                                             std::string_view provider,
                                             const mcp_transport::JsonRpcRequest& request,
                                             const ToolCaller& call) {
  const json params =
      request.params && request.params->is_object() ? *request.params : json::object();
  const auto name = params.find("name");
  const std::string tool =
      name != params.end() && name->is_string() ? name->get<std::string>() : std::string();
  const auto given = params.find("arguments");
  const json arguments = given != params.end() ? *given : json::object();

  const auto started = std::chrono::steady_clock::now();
  Result<JsonRpcResponse> outcome = call(request.id, tool, arguments);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  record_mcp_tool_response(workspace_root, provider, tool, request.id, arguments,
                           static_cast<uint64_t>(elapsed.count()), outcome);
  return outcome;
}

}  // namespace kelvarin::integrations::mcp_tools
