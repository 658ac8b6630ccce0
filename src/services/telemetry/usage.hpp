// One form of token usage. Agents report usage under one of five container keys, with snake-case,
// camel-case or prompt/completion counter names, often nested inside a larger message; the first
// report found becomes one object of five counters, so telemetry and recordings can compare usage
// across agents.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvarin::services::telemetry {

// Containers nested this deep are not looked into: values may come from readers without a depth
// limit, and a crafted payload must not exhaust the stack.
inline constexpr std::uint32_t kUsageMaxDepth = 128;

// The first usage report in `value`, as an object with the keys `cache_creation_input_tokens`,
// `cache_read_input_tokens`, `input_tokens`, `output_tokens`, `source` ("hook-payload") and
// `total_tokens`; counters not reported are null. Nothing when no report is found.
//
// The walk: an array yields its first element's result; an object tries the containers "usage",
// "token_usage", "tokenUsage", "last_token_usage", "total_token_usage" in this order (each only
// when it holds an object, its counters looked up in it first and then beside it) and then its
// values in byte order of keys; anything else yields nothing. A counter is a non-negative JSON
// integer. For the provider "codex" (any ASCII case) the input count excludes its cached part
// when the report names one ("cached_input_tokens" or "cache_write_input_tokens"). A missing
// total is input (before that rule) plus output.
std::optional<nlohmann::json> normalize_usage(std::string_view provider,
                                              const nlohmann::json& value);

}  // namespace kelvarin::services::telemetry
