// The memory and board tools of the MCP catalogue as the resident service runs them: argument
// checks with their error texts, the search hit rendering, the memory listing, the write an
// `add_memory` call becomes, `get_memory` / `delete_memory`, the seven board tools, and the tool
// definitions that the front ends list.
//
// Every check fails with a plain text (an Error whose one message the service answers as its
// 422 detail). Memory tools act for the one user "mcp". Where a check names the first offending
// argument, that is the smallest such key in byte order. "Trimmed" means Unicode white space
// removed at both ends; a "non-negative integer" is a JSON number written as plain digits that
// fits in 64 bits unsigned (nlohmann's unsigned kind), anything else counts as absent.
//
//   auto filters = search_provider_filters(arguments);               // {"provider": "codex"}
//   auto hits = view.search_agent_cached(query, provider, session, 5, *filters,
//                                        &search_results_for_query);   // {"results": [...]}
//   auto post = dispatch_board_tool("board_post", arguments, service, "mcp", root, "claude");
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "integrations/mcp_transport.hpp"
#include "local_ipc/client.hpp"
#include "records/memory_api/write.hpp"

namespace kelvarin::index::model {
struct SearchResult;
}  // namespace kelvarin::index::model

namespace kelvarin::records::source {
struct SourceDocument;
}  // namespace kelvarin::records::source

namespace kelvarin::services {
class MemoryReadView;
class MemoryService;
}  // namespace kelvarin::services

namespace kelvarin::services::board {
struct Board;
struct BoardPost;
}  // namespace kelvarin::services::board

namespace kelvarin::integrations::mcp_tools {

using mcp_transport::ToolDefinition;
using FilterMap = std::map<std::string, std::string>;

// The agent providers, in the order of error texts and schemas.
inline constexpr std::array<std::string_view, 8> kProviderIds = {
    "claude", "codex", "gemini-cli", "agy", "dovi", "openclaw", "hermes", "quorel_runtime"};
// Whether `provider` is one of them, byte for byte.
bool is_provider_id(std::string_view provider);

// The user every memory tool acts for.
inline constexpr std::string_view kMemoryToolUser = "mcp";

// ---- argument readers ---------------------------------------------------------------------------

// The member's value when `arguments` is an object holding `key` as a non-negative integer.
std::optional<uint64_t> non_negative_integer(const nlohmann::json& arguments, std::string_view key);
// The member's trimmed text when it is a string that is not blank after trimming.
std::optional<std::string> trimmed_string(const nlohmann::json& arguments, std::string_view key);
// The count argument `key`: a non-negative integer raised to 1 and lowered to `most`; `fallback`
// for anything else.
uint64_t clamped_count(const nlohmann::json& arguments, std::string_view key, uint64_t fallback,
                       uint64_t most);
// The smallest key of an object `arguments` that is not in `allowed` (every key when `allowed`
// is empty); none for other values.
std::optional<std::string> first_unknown_argument(const nlohmann::json& arguments,
                                                  std::initializer_list<std::string_view> allowed);

// ---- memory tools -------------------------------------------------------------------------------

// The session a call belongs to: the trimmed `session_id` argument ("session_id must be a
// string", "... must not be blank", "... must be at most 256 bytes", "... must not contain
// control characters"); when it is absent or null, the provider's current session, marked active
// again; else none.
Result<std::optional<std::string>> resolve_search_session_id(const nlohmann::json& arguments,
                                                             const services::MemoryReadView& view,
                                                             std::string_view provider);

// {"provider": id} when the trimmed `provider` argument is a provider id, empty when it is not a
// string or blank; "unknown provider \"{}\"; expected one of: {}" otherwise.
Result<FilterMap> search_provider_filters(const nlohmann::json& arguments);

// The schema of the `provider` argument: a string enumerating the provider ids.
nlohmann::json provider_argument_schema();

// {"results": [hit objects in rank order]}: each hit whose document the view holds, with its
// content excerpt (re-centred on the query's or a matched term's first occurrence when the excerpt
// misses it) under a "[session date: ...]" line when the document is dated. A memory that a
// supersede of its owner hides while the store's relations still hold it current (a copy retired
// with the memory a correction named) is treated as superseded: left out, or "historical" with
// its replacement as `superseded_by` when the query asks about the past. Never fails; the
// signature is the read view's search renderer.
Result<nlohmann::json> search_results_for_query(const services::MemoryReadView& view,
                                                std::string_view query,
                                                std::vector<index::model::SearchResult> hits);

// Whether hooks may inject a rendered hit unasked: not a conflicted hit, and not a workspace
// file-change hit without a branch unless it names a revision.
bool automatic_context_allowed(const nlohmann::json& hit);

// {"count": n, "memories": [...]}: up to `limit` (clamped to 1..100) captured or written
// memories in ascending id order, each with a 2000-character preview.
nlohmann::json list_memories(const services::MemoryReadView& view, uint64_t limit);

// The write an `add_memory` call asks for, for the user "mcp" in the resolved session.
Result<records::memory_api::AddRequest> build_add_memory_request(
    const nlohmann::json& arguments, const services::MemoryReadView& view,
    std::string_view provider);

// Runs "get_memory" (the memory record) or "delete_memory" ({"deleted", "memory_id"}); any other
// name fails with "unknown memory tool: {}". A failure of the service gives its outermost message.
Result<nlohmann::json> dispatch_memory_tool(std::string_view tool, const nlohmann::json& arguments,
                                            services::MemoryService& service,
                                            std::string_view provider);

// "add_memory", "get_memory", "delete_memory", in this order.
std::vector<ToolDefinition> memory_tool_definitions();
ToolDefinition list_memories_tool_definition();

// ---- board tools --------------------------------------------------------------------------------

// "board_open", "board_list", "board_info", "board_post", "board_read", "board_get",
// "board_search", in this order.
std::vector<ToolDefinition> board_tool_definitions();

// Runs one board tool for `owner` in `workspace` as `provider`, with exclusive access to the
// service for the whole call: a board or post object, {"boards": [...]} or {"posts": [...]};
// "unknown board tool: {}" for any other name.
Result<nlohmann::json> dispatch_board_tool(std::string_view tool, const nlohmann::json& arguments,
                                           services::MemoryService& service, std::string_view owner,
                                           std::string_view workspace, std::string_view provider);

// The trimmed text of a required string argument; "missing required argument: {}" otherwise.
Result<std::string> get_str(const nlohmann::json& arguments, std::string_view name);

// The board's six text fields; the post's seven fields ("sequence" a number).
nlohmann::json board_json(const services::board::Board& board);
nlohmann::json post_json(const services::board::BoardPost& post);

// ---- forwarding to the resident service ---------------------------------------------------------
//
// Agent-side processes (MCP front ends, hooks, session promotion) never open the workspace's store:
// they post tool calls and captured documents to the workspace's resident service. Every request
// names the canonical workspace root and the user "mcp"; a canonical root that is not valid UTF-8
// fails before anything is sent.

// How a request reaches the resident service: local_ipc::post_text_with_transport unless a test
// puts its own in place. `body` is the request's JSON text. A tool call waits at most the
// workspace's hook budget (hook_settings::hook_timeout_ms) for a service that took it, except on
// a budgeted hook worker (hook_settings::in_budgeted_worker), whose budget ends the wait.
using ResidentTransport = std::function<Result<local_ipc::TransportResponse>(
    const std::filesystem::path& canonical_root, std::string_view route, std::string_view body)>;
const ResidentTransport& default_resident_transport();

// How a SessionStart hook starts the workspace's resident service without waiting for it:
// local_ipc::start_service_in_background (the running program, a one-second probe) unless a test
// puts its own in place.
using ResidentStarter =
    std::function<Result<local_ipc::BackgroundStart>(const std::filesystem::path& canonical_root)>;
const ResidentStarter& default_resident_starter();

// A SessionStart hook's warm-up, so that the session's first prompt finds the service running:
// in a workspace with a memory store (has_search_store), `start` starts its resident service in
// the background when none runs. Whether a running service answered, so that a search of this
// hook gets its answer at once; false without a store and while a start is under way. A failed
// start is the warning "warning: Kelvarin {display} hook failed open: ..." on `err`, and false.
bool warm_resident_service(const std::filesystem::path& canonical_root, std::string_view display,
                           const ResidentStarter& start, std::FILE* err);

// Posts {workspace, provider, user_id "mcp", session_id (the arguments' member as it is, else
// null), tool, arguments} to "/provider-memory/mcp/tools/call" and makes the reply carrying `id`:
// the answer pretty-printed as a text result ("info" answers gain a "server" object naming the
// transport), error -32002 when no transport delivered the request, error -32602 with the status
// and the service's detail for an answer outside 2xx. A root that cannot be resolved fails.
Result<mcp_transport::JsonRpcResponse> call_resident_tool(
    std::optional<nlohmann::json> id, const std::filesystem::path& workspace_root,
    std::string_view provider, std::string_view tool, const nlohmann::json& arguments,
    const ResidentTransport& transport = default_resident_transport());
// The "search" tool for a hook: the parsed answer with only the hits that may be injected unasked
// (automatic_context_allowed). A session id blank after trimming is not sent; another is sent as
// given. Fails with "resident search failed: {}" for an error reply and "resident search returned
// no result payload" for a reply without text.
Result<nlohmann::json> search_hook_documents(
    const std::filesystem::path& workspace_root, std::string_view provider,
    const std::optional<std::string>& session_id, std::string_view query, uint64_t top_k,
    const ResidentTransport& transport = default_resident_transport());
// Posts captured documents to "/provider-memory/mcp/documents/upsert"; succeeds only when the
// service accepted them. "invalid provider" unless `provider` is a provider id; an answer outside
// 2xx fails with "resident memory server rejected hook capture: {status} {reason} {detail}".
Status upsert_hook_documents(const std::filesystem::path& workspace_root, std::string_view provider,
                             std::string_view session_id,
                             std::vector<records::source::SourceDocument> documents,
                             const ResidentTransport& transport = default_resident_transport());
// As upsert_hook_documents, asking the service to replace the stored documents of the source group
// `group_key` = `group_value` with these.
Status replace_hook_documents(const std::filesystem::path& workspace_root,
                              std::string_view provider, std::string_view session_id,
                              std::string_view group_key, std::string_view group_value,
                              std::vector<records::source::SourceDocument> documents,
                              const ResidentTransport& transport = default_resident_transport());
// The session a front end's server process writes into when the agent names none and the
// workspace has no active session for its provider: "{provider}-mcp-server-{pid}-{ms}", the
// process id and the time of its first use, so it stays one session for the process's life.
std::string front_end_session_id(std::string_view provider);
// The arguments a front end forwards for `tool`: for "add_memory" and the board tools, which
// need a session, an absent or null `session_id` becomes front_end_session_id when the
// workspace's shared memory records no current session of `provider` (so the service's own
// choice, the current session, still comes first); anything else unchanged.
nlohmann::json with_front_end_session(const std::filesystem::path& workspace_root,
                                      std::string_view provider, std::string_view tool,
                                      nlohmann::json arguments);
// Whether the workspace has a memory store: ".kelvarin/memory" or ".kelvarin/workspace-memory" is
// a directory (a symbolic link to one counts).
bool has_search_store(const std::filesystem::path& workspace_root);
// A front end's call of one tool: the request id, the tool name and the arguments.
using ToolCaller = std::function<Result<mcp_transport::JsonRpcResponse>(
    const std::optional<nlohmann::json>& id, const std::string& tool,
    const nlohmann::json& arguments)>;
// Answers a "tools/call" request: the tool name is params' "name" when it is a text (else empty),
// the arguments are params' "arguments" whatever their type (else an empty object); `call` runs
// with them, and the call, its time and its outcome go to the MCP call history.
Result<mcp_transport::JsonRpcResponse> call_and_record_tool(
    const std::filesystem::path& workspace_root, std::string_view provider,
    const mcp_transport::JsonRpcRequest& request, const ToolCaller& call);
// What a front end produced for one tool call: its reply, or the failure that stopped it.
// Appends the call to the MCP call history; a failure to append is reported on standard error.
void record_mcp_tool_response(const std::filesystem::path& workspace_root,
                              std::string_view provider, std::string_view tool,
                              const std::optional<nlohmann::json>& request_id,
                              const nlohmann::json& arguments, uint64_t duration_ms,
                              const Result<mcp_transport::JsonRpcResponse>& outcome);

// ---- update tool --------------------------------------------------------------------------------

// "update_kelvarin": installs the release that the update notice named when the trimmed `version`
// argument names it. Never fails: argument problems are -32602 errors, a refused or failed
// installation is a text result "Kelvarin update was not installed: {}".
mcp_transport::JsonRpcResponse call_update_tool(std::optional<nlohmann::json> id,
                                                const nlohmann::json& arguments);
// The same with the installer given (tests stub it).
using UpdateInstaller = std::function<Result<std::string>(std::string_view version)>;
mcp_transport::JsonRpcResponse call_update_tool(std::optional<nlohmann::json> id,
                                                const nlohmann::json& arguments,
                                                const UpdateInstaller& install);
ToolDefinition update_tool_definition();
// The argument-error reply: no result, error -32602 with the message.
mcp_transport::JsonRpcResponse argument_error_response(std::optional<nlohmann::json> id,
                                                       std::string message);

}  // namespace kelvarin::integrations::mcp_tools
