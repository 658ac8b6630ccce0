// The health check of an installed MCP server: start it as the agent would, shake hands, list
// the tools, stop it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace kelvarin::integrations::mcp_health {

// Starts a child copy of this program with `serve_flag` (such as "--codex-serve") for `root`,
// performs the MCP handshake and the tool listing within `timeout_ms` (30,000 when absent), stops
// the child and reports the outcome.
Status verify(const std::filesystem::path& root, std::string_view serve_flag,
              std::optional<std::uint64_t> timeout_ms);

}  // namespace kelvarin::integrations::mcp_health
