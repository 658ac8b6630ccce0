// The Dovi Code integration: its MCP server and the installers of its MCP entry, hook settings
// (in the same file as the MCP entry) and memory policy.
#pragma once

#include <filesystem>
#include <optional>

#include "common/error.hpp"
#include "integrations/corpus_walk_limits.hpp"

namespace kelvarin::integrations::dovi_code {

// Runs the MCP server for the project at `root` over standard input and output until the input
// ends.
Status run_server(const std::filesystem::path& root, const CorpusWalkLimits& limits);

// Each installer returns the path it wrote. An absent path falls back to the agent's default
// location.
Result<std::filesystem::path> install_user_config(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& config_path);
Result<std::filesystem::path> install_hook_settings(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& config_path);
Result<std::filesystem::path> install_memory_policy(const std::filesystem::path& root);

}  // namespace kelvarin::integrations::dovi_code
