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
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "integrations/mcp_transport.hpp"
#include "records/memory_api/write.hpp"

namespace kelvarin::index::model {
struct SearchResult;
}  // namespace kelvarin::index::model

namespace kelvarin::services {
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
                                                             const services::MemoryService& service,
                                                             std::string_view provider);

// {"provider": id} when the trimmed `provider` argument is a provider id, empty when it is not a
// string or blank; "unknown provider \"{}\"; expected one of: {}" otherwise.
Result<FilterMap> search_provider_filters(const nlohmann::json& arguments);

// The schema of the `provider` argument: a string enumerating the provider ids.
nlohmann::json provider_argument_schema();

// {"results": [hit objects in rank order]}: each hit whose document the service holds, with its
// content excerpt (re-centred on the query's or a matched term's first occurrence when the excerpt
// misses it) under a "[session date: ...]" line when the document is dated. Never fails; the
// signature is the memory service's search renderer.
Result<nlohmann::json> search_results_for_query(const services::MemoryService& service,
                                                std::string_view query,
                                                std::vector<index::model::SearchResult> hits);

// Whether hooks may inject a rendered hit unasked: not a conflicted hit, and not a workspace
// file-change hit without a branch unless it names a revision.
bool automatic_context_allowed(const nlohmann::json& hit);

// {"count": n, "memories": [...]}: up to `limit` (clamped to 1..100) captured memories in
// ascending id order, each with a 2000-character preview.
nlohmann::json list_memories(const services::MemoryService& service, uint64_t limit);

// The write an `add_memory` call asks for, for the user "mcp" in the resolved session.
Result<records::memory_api::AddRequest> build_add_memory_request(
    const nlohmann::json& arguments, const services::MemoryService& service,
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
                                           services::MemoryService& service,
                                           std::string_view owner, std::string_view workspace,
                                           std::string_view provider);

// The trimmed text of a required string argument; "missing required argument: {}" otherwise.
Result<std::string> get_str(const nlohmann::json& arguments, std::string_view name);

// The board's six text fields; the post's seven fields ("sequence" a number).
nlohmann::json board_json(const services::board::Board& board);
nlohmann::json post_json(const services::board::BoardPost& post);

}  // namespace kelvarin::integrations::mcp_tools
