// The MCP call history: every tool call an agent makes through the MCP servers is appended as one
// JSON line to `.kelvarin/mcp-call-history.jsonl` (mode 0600, never rotated), so the dashboard and
// a person can see what agents asked and got back. Secrets in arguments and responses are masked
// first.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kelvarin::services::telemetry {

inline constexpr std::string_view kMcpCallHistoryFileName = "mcp-call-history.jsonl";

// One call as the history names it; its request id, arguments and response travel beside it.
struct McpCall {
  std::string_view provider;
  std::string_view tool;
  std::uint64_t duration_ms = 0;
  bool error = false;  // the tool answered with an error, or could not be reached
};

// One line of the history: a compact object with the keys `timestamp_ms`, `provider`, `tool`,
// `request_id` (null when the request had none), `arguments`, `duration_ms`, `error` and
// `response`, in this order, then "\n". `arguments` and `response` pass through mask_secrets:
// every value under a secret key and every text holding a credential marker reads "[REDACTED]",
// at any depth; nothing else is cut.
std::string mcp_call_line(std::uint64_t timestamp_ms, const McpCall& call,
                          const std::optional<nlohmann::json>& request_id,
                          const nlohmann::json& arguments, const nlohmann::json& response);

// Appends one call: creates `.kelvarin` when missing, reads the clock and appends the whole line
// with one write to the history (opened O_APPEND|O_NOFOLLOW, created 0600). Takes no lock: one
// append of a whole line cannot interleave with another's. Errors are returned; the MCP tool layer
// reports them and carries on.
Status record_mcp_call(const std::filesystem::path& root, const McpCall& call,
                       std::optional<nlohmann::json> request_id, const nlohmann::json& arguments,
                       nlohmann::json response);

}  // namespace kelvarin::services::telemetry
