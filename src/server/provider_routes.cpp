// The routes that serve the agent-side components rather than the memory API: the MCP tool call
// that the front ends and hooks forward to the workspace they name, the store of captured
// documents (hook captures, promoted sessions), and the provider batch of memory writes.
//
// The tool route checks the envelope, then reaches the workspace's memory service the way each
// tool needs: searches, listings and counts on the writer's published read view; `add_memory`
// through the writer's staged adds; `get_memory` and the board reads on the live service under
// its lock; and every tool that changes the store (`delete_memory`, `board_open`, `board_post`,
// `board_search`, which records key phrases and flushes) as a closure on the writer thread, so
// that the published view follows at once. Handlers run on the router's blocking pool.
#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/json_tree.hpp"
#include "common/unicode.hpp"
#include "integrations/mcp_tools.hpp"
#include "records/memory_api/write.hpp"
#include "records/source.hpp"
#include "server/request_readers.hpp"
#include "server/route_answers.hpp"
#include "server/router.hpp"
#include "server/routes.hpp"
#include "server/workspaces.hpp"

namespace kelvarin::server {

namespace {

namespace api = records::memory_api;
namespace tools = integrations::mcp_tools;
using records::source::SourceDocument;
using server_writer::WriterAnswer;
using ProviderToolResult = Result<nlohmann::json>;

constexpr uint64_t kProviderSearchDefault = 5;
constexpr uint64_t kProviderSearchMost = 20;
constexpr uint64_t kProviderListDefault = 20;
constexpr uint64_t kProviderListMost = 100;

// The body's member as text; none when it is absent or of another type.
std::optional<std::string> provider_text(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  auto member = body.find(key);
  if (member == body.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// The runtime of the body's "workspace" (the empty path when it has none), or the registry's
// refusal.
std::variant<std::shared_ptr<WorkspaceRuntime>, HttpResponse> provider_workspace(
    const AppState& state, const nlohmann::json& body) {
  if (!state.registry) {
    return HttpResponse::detail(resolve_error_status(WorkspaceResolveError::kInitializationFailed),
                                resolve_error_detail(WorkspaceResolveError::kInitializationFailed));
  }
  auto resolved =
      state.registry->resolve(std::filesystem::path(provider_text(body, "workspace").value_or("")));
  if (const auto* error = std::get_if<WorkspaceResolveError>(&resolved)) {
    return HttpResponse::detail(resolve_error_status(*error), resolve_error_detail(*error));
  }
  return std::get<std::shared_ptr<WorkspaceRuntime>>(std::move(resolved));
}

Result<std::shared_ptr<const services::MemoryReadView>> provider_read_view(
    const WorkspaceRuntime& runtime) {
  std::shared_ptr<const services::MemoryReadView> view = runtime.writer.read_view();
  if (!view) return Error("provider memory read view is unavailable");
  return view;
}

// "search": the route's own argument checks, then the agent search on the read view.
ProviderToolResult provider_search(const WorkspaceRuntime& runtime, const nlohmann::json& arguments,
                                   const std::string& provider) {
  if (tools::first_unknown_argument(arguments, {"session_id", "provider", "query", "top_k"})) {
    return Error("unknown search argument");
  }
  std::optional<std::string> query = tools::trimmed_string(arguments, "query");
  if (!query) return Error("query is required");
  const uint64_t top_k =
      tools::clamped_count(arguments, "top_k", kProviderSearchDefault, kProviderSearchMost);
  KELVARIN_ASSIGN_OR_RETURN(tools::FilterMap filters, tools::search_provider_filters(arguments));
  KELVARIN_ASSIGN_OR_RETURN(auto view, provider_read_view(runtime));
  KELVARIN_ASSIGN_OR_RETURN(std::optional<std::string> session,
                            tools::resolve_search_session_id(arguments, *view, provider));
  std::optional<std::string_view> session_view;
  if (session) session_view = *session;
  return view->search_agent_cached(*query, provider, session_view, top_k, filters,
                                   &tools::search_results_for_query);
}

// "add_memory": the request built under the read lock, then a staged add that waits until the
// memory is published. A refused or failed add reports its HTTP status.
ProviderToolResult provider_add_memory(const WorkspaceRuntime& runtime,
                                       const nlohmann::json& arguments,
                                       const std::string& provider) {
  Result<api::AddRequest> request = [&] {
    std::shared_lock lock(runtime.memory->mutex);
    return tools::build_add_memory_request(arguments, runtime.memory->service.reads(), provider);
  }();
  if (!request.ok()) return std::move(request).error();
  std::vector<api::AddRequest> requests;
  requests.push_back(std::move(request).value());
  WriterAnswer answer = runtime.writer.add_blocking(std::move(requests), true);
  if (answer.status != 0) {
    const auto reason =
        boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(answer.status));
    // The tool reports the writer's status in its text; only a full disk keeps its own status.
    const ErrorCode code = answer.status == 507 ? ErrorCode::kNoSpace : ErrorCode::kUnknown;
    return Error(code, fmt::format("provider write failed with {} {}", answer.status,
                                   std::string_view(reason.data(), reason.size())));
  }
  nlohmann::json value = writer_value_json(answer.value);
  if (value.is_array() && !value.empty()) return std::move(value.front());
  return value;
}

// A tool run on the live service under its write lock.
template <typename Run>
ProviderToolResult provider_locked(const WorkspaceRuntime& runtime, Run run) {
  std::unique_lock lock(runtime.memory->mutex);
  return run(runtime.memory->service);
}

// A tool run as a closure on the writer thread: the writer's refusal (pending write limit, a
// stopped writer) or the closure's result.
template <typename Run>
ProviderToolResult provider_on_writer(const WorkspaceRuntime& runtime, Run run) {
  return runtime.writer.mutate_blocking<nlohmann::json>(std::move(run));
}

ProviderToolResult provider_run_tool(const WorkspaceRuntime& runtime, const std::string& tool,
                                     const nlohmann::json& arguments, const std::string& provider,
                                     const std::string& root) {
  if (tool == "info") {
    if (!arguments.empty()) return Error("info takes no arguments");
    KELVARIN_ASSIGN_OR_RETURN(auto view, provider_read_view(runtime));
    return nlohmann::json{{"docs_count", view->docs_count()}, {"root", root}};
  }
  if (tool == "search") return provider_search(runtime, arguments, provider);
  if (tool == "list_memories") {
    if (tools::first_unknown_argument(arguments, {"limit"})) {
      return Error("unknown list_memories argument");
    }
    const uint64_t limit =
        tools::clamped_count(arguments, "limit", kProviderListDefault, kProviderListMost);
    KELVARIN_ASSIGN_OR_RETURN(auto view, provider_read_view(runtime));
    return tools::list_memories(*view, limit);
  }
  if (tool == "add_memory") return provider_add_memory(runtime, arguments, provider);
  if (tool == "get_memory") {
    return provider_locked(runtime, [&](services::MemoryService& service) {
      return tools::dispatch_memory_tool(tool, arguments, service, provider);
    });
  }
  if (tool == "delete_memory") {
    return provider_on_writer(runtime, [tool, arguments, provider](services::MemoryService& s) {
      return tools::dispatch_memory_tool(tool, arguments, s, provider);
    });
  }
  if (tool == "board_list" || tool == "board_info" || tool == "board_read" || tool == "board_get") {
    return provider_locked(runtime, [&](services::MemoryService& service) {
      return tools::dispatch_board_tool(tool, arguments, service, tools::kMemoryToolUser, root,
                                        provider);
    });
  }
  if (tool == "board_open" || tool == "board_post" || tool == "board_search") {
    return provider_on_writer(
        runtime, [tool, arguments, root, provider](services::MemoryService& service) {
          return tools::dispatch_board_tool(tool, arguments, service, tools::kMemoryToolUser, root,
                                            provider);
        });
  }
  return Error(fmt::format("unknown memory tool: {}", tool));
}

// Whether every document carries the request's provider, and its session when one is named; the
// first document that does not decides the refusal.
std::optional<HttpResponse> provider_documents_mismatch(
    const std::vector<SourceDocument>& documents, const std::string& provider,
    const std::optional<std::string>& session_id) {
  for (const SourceDocument& document : documents) {
    auto found = document.filters.find("provider");
    if (found == document.filters.end() || found->second != provider) {
      return HttpResponse::detail(422, "document provider does not match request context");
    }
    if (session_id) {
      found = document.filters.find("session_id");
      if (found == document.filters.end() || found->second != *session_id) {
        return HttpResponse::detail(422, "document session does not match request context");
      }
    }
  }
  return std::nullopt;
}

// The documents of an upsert body: "documents", else "document" as a list of one.
using ProviderDocuments = std::variant<std::vector<SourceDocument>, HttpResponse>;

// The elements of an array value, for a range-for.
const nlohmann::json& provider_items(const nlohmann::json& array) {
  return array;
}
std::span<const common::json::Value> provider_items(const common::json::Value& array) {
  return array.items();
}

// provider_documents over the body's values, each read by `read` (a document, or its refusal).
template <typename Value, typename Read>
ProviderDocuments provider_documents_of(const Value* many, const Value* one, Read read) {
  std::vector<const Value*> values;
  if (many != nullptr) {
    if (!many->is_array()) return HttpResponse::detail(422, "invalid documents");
    for (const Value& value : provider_items(*many))
      values.push_back(&value);
  } else if (one != nullptr) {
    values.push_back(one);
  } else {
    return HttpResponse::detail(422, "documents are required");
  }
  std::vector<SourceDocument> documents;
  documents.reserve(values.size());
  for (const Value* value : values) {
    Result<SourceDocument> document = read(*value);
    if (!document.ok()) return HttpResponse::detail(422, "invalid documents");
    documents.push_back(std::move(document).value());
  }
  if (documents.empty()) return HttpResponse::detail(422, "invalid documents");
  return documents;
}

ProviderDocuments provider_documents(const nlohmann::json& body) {
  auto many = body.find("documents");
  auto one = body.find("document");
  return provider_documents_of<nlohmann::json>(
      many != body.end() ? &*many : nullptr, one != body.end() ? &*one : nullptr,
      [](const nlohmann::json& value) { return SourceDocument::from_json_tree(value); });
}

// What both provider routes check first, in this order: the tenant, the workspace (resolved and
// held until the answer is built) and the provider id.
struct ProviderEnvelope {
  std::shared_ptr<WorkspaceRuntime> runtime;
  std::string provider;
};
std::variant<ProviderEnvelope, HttpResponse> provider_envelope(
    const AppState& state, const std::optional<AuthContext>& auth, const nlohmann::json& body) {
  if (auto refused = tenant_check(state, body, auth)) return std::move(*refused);
  auto workspace = provider_workspace(state, body);
  if (auto* refused = std::get_if<HttpResponse>(&workspace)) return std::move(*refused);
  std::optional<std::string> provider = provider_text(body, "provider");
  if (!provider || !tools::is_provider_id(*provider)) {
    return HttpResponse::detail(422, "invalid provider");
  }
  return ProviderEnvelope{std::get<std::shared_ptr<WorkspaceRuntime>>(std::move(workspace)),
                          std::move(*provider)};
}

HttpResponse provider_write_failed(const Error& error) {
  return failure_response(error, 500, "provider memory write failed");
}

void provider_mcp_tool_call(AppState state, std::optional<AuthContext> auth, nlohmann::json body,
                            Responder respond) {
  auto envelope = provider_envelope(state, auth, body);
  if (auto* refused = std::get_if<HttpResponse>(&envelope)) return respond(std::move(*refused));
  const auto& [runtime, provider] = std::get<ProviderEnvelope>(envelope);
  std::optional<std::string> tool = provider_text(body, "tool");
  if (!tool) return respond(HttpResponse::detail(422, "tool is required"));
  nlohmann::json arguments = nlohmann::json::object();
  if (auto given = body.find("arguments"); given != body.end()) {
    if (!given->is_object())
      return respond(HttpResponse::detail(422, "arguments must be an object"));
    arguments = *given;
  }
  if (std::optional<std::string> session = provider_text(body, "session_id")) {
    auto named = arguments.find("session_id");
    if (named != arguments.end() && named->is_string() && named->get<std::string>() != *session) {
      return respond(HttpResponse::detail(422, "session_id context does not match tool arguments"));
    }
    arguments["session_id"] = *session;
  }
  const std::string root = common::unicode::from_utf8_lossy(runtime->project_root.string());

  ProviderToolResult result = provider_run_tool(*runtime, *tool, arguments, provider, root);
  // A tool's refusal is the caller's to read: 422 with the whole message, unless the writer's
  // load or a full disk says otherwise.
  if (!result.ok()) {
    return respond(failure_response(result.error(), 422, result.error().to_string()));
  }
  respond(HttpResponse::json_value(200, *result));
}

// The upsert of `documents` (or their refusal) that `body`, whose other members are given, holds.
void provider_upsert_documents(const AppState& state, const std::optional<AuthContext>& auth,
                               const nlohmann::json& body, ProviderDocuments parsed,
                               Responder respond) {
  auto envelope = provider_envelope(state, auth, body);
  if (auto* refused = std::get_if<HttpResponse>(&envelope)) return respond(std::move(*refused));
  const auto& [runtime, provider] = std::get<ProviderEnvelope>(envelope);
  if (auto* refused = std::get_if<HttpResponse>(&parsed)) return respond(std::move(*refused));
  std::vector<SourceDocument> documents = std::get<std::vector<SourceDocument>>(std::move(parsed));
  const std::optional<std::string> session_id = provider_text(body, "session_id");
  if (auto refused = provider_documents_mismatch(documents, provider, session_id)) {
    return respond(std::move(*refused));
  }
  server_writer::CaptureAudit audit{provider, provider_text(body, "user_id").value_or("mcp"),
                                    session_id.value_or("unknown")};

  auto group = body.find("replace_group");
  if (group == body.end()) {
    WriterAnswer answer = runtime->writer.upsert_captured_blocking(std::move(documents), audit);
    if (answer.status != 0) return respond(provider_write_failed(*answer.failure));
    return respond(HttpResponse::json_value(200, {{"durable", true}, {"success", true}}));
  }

  const std::string key = provider_text(*group, "key").value_or("");
  const std::string value = provider_text(*group, "value").value_or("");
  if (key.empty() || value.empty()) {
    return respond(HttpResponse::detail(422, "replace_group requires key and value"));
  }
  std::vector<std::string> doc_ids;
  doc_ids.reserve(documents.size());
  for (const SourceDocument& document : documents)
    doc_ids.push_back(document.doc_id);
  WriterAnswer replaced = runtime->writer.replace_group_blocking(key, value, std::move(documents));
  if (replaced.status != 0) return respond(provider_write_failed(*replaced.failure));
  Result<server_writer::WriterValue> recorded =
      runtime->writer.mutate_blocking_value(server_writer::MutateClosure(
          [audit = std::move(audit), doc_ids = std::move(doc_ids)](
              services::MemoryService& service) -> Result<server_writer::WriterValue> {
            KELVARIN_TRY_STATUS(service.record_capture_mutation(audit.provider, audit.user_id,
                                                                audit.session_id, doc_ids));
            return server_writer::WriterValue();
          }));
  if (!recorded.ok()) return respond(provider_write_failed(recorded.error()));
  respond(HttpResponse::json_value(200, {{"durable", true}, {"success", true}}));
}

void provider_mcp_document_upsert(AppState state, std::optional<AuthContext> auth,
                                  nlohmann::json body, Responder respond) {
  ProviderDocuments documents = provider_documents(body);
  provider_upsert_documents(state, auth, body, std::move(documents), std::move(respond));
}

bool provider_mcp_document_upsert_parsed(AppState state, std::optional<AuthContext> auth,
                                         const common::json::Document& body, Responder& respond) {
  // The documents, most of a capture's body, are read from the parsed values; the envelope's few
  // members become the tree that the checks read.
  nlohmann::json envelope = nlohmann::json::object();
  const common::json::Value* many = nullptr;
  const common::json::Value* one = nullptr;
  for (const common::json::Member& member : body.root().members()) {
    if (member.key() == "documents") {
      many = &member.value;
    } else if (member.key() == "document") {
      one = &member.value;
    } else {
      envelope[std::string(member.key())] = common::json_tree::to_tree(member.value);
    }
  }
  ProviderDocuments documents =
      provider_documents_of<common::json::Value>(many, one, [](const common::json::Value& value) {
        return common::json::from_value<SourceDocument>(value);
      });
  // A body whose documents this reader refuses is left to the tree's reader, which decides the
  // answer as it always did (where a repeated member keeps its last value).
  if (std::holds_alternative<HttpResponse>(documents)) return false;
  provider_upsert_documents(state, auth, envelope, std::move(documents), std::move(respond));
  return true;
}

void provider_memory_add_batch(AppState state, std::optional<AuthContext> auth,
                               std::vector<api::AddRequest> requests, Responder respond) {
  if (auto refused = add_batch_check(state, requests, auth)) return respond(std::move(*refused));
  // Only an admission test: the lock is not held while the batch is written.
  if (!state.direct_write_lock->try_lock()) return respond(writer_busy());
  if (!state.writer) return respond(HttpResponse::bare(503));
  WriterAnswer answer = state.writer->add_blocking(std::move(requests), true);
  if (answer.status != 0) return respond(failure_response(*answer.failure, 500, ""));
  respond(HttpResponse::json_value(200, writer_value_json(answer.value)));
}

// The route of captured documents: a capture's body is most of a request's bytes, so one that the
// strict reader parses as an object, documents and all, is parsed once; any other body is read
// as every JSON route reads it.
RouteHandler provider_document_upsert_route() {
  return [](const RequestContext& context, Responder respond) {
    if (auto refused = json_body_refused(context)) return respond(std::move(*refused));
    std::optional<common::json::Document> document = parse_once(context.request->body);
    if (document && document->root().is_object() &&
        provider_mcp_document_upsert_parsed(*context.state, context.auth, *document, respond)) {
      return;
    }
    document.reset();
    nlohmann::json body;
    if (auto rejected = read_json(context, body)) return respond(std::move(*rejected));
    provider_mcp_document_upsert(*context.state, context.auth, std::move(body), std::move(respond));
  };
}

}  // namespace

void add_provider_routes(RouteTable& table) {
  table.add("/provider-memory/add/batch", "POST", "provider_memory_add_batch",
            [](const RequestContext& context, Responder respond) {
              std::vector<api::AddRequest> requests;
              if (auto rejected = read_add_requests(context, requests)) {
                return respond(std::move(*rejected));
              }
              provider_memory_add_batch(*context.state, context.auth, std::move(requests),
                                        std::move(respond));
            });
  table.add("/provider-memory/mcp/tools/call", "POST", "provider_mcp_tool_call",
            json_route(&provider_mcp_tool_call));
  table.add("/provider-memory/mcp/documents/upsert", "POST", "provider_mcp_document_upsert",
            provider_document_upsert_route());
}

}  // namespace kelvarin::server
