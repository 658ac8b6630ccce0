// The Gemini CLI integration, and the MCP server it shares with AGY, OpenClaw, Hermes and Jix
// Runtime: the server, and the installers of Gemini CLI's MCP entry and hook settings.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "integrations/corpus_walk_limits.hpp"

namespace kelvarin::integrations::gemini_cli {

// Runs the shared MCP server for the project at `root` over standard input and output until the
// input ends, as the agent named by `provider_index` (2 Gemini CLI, 3 AGY, 5 OpenClaw, 6 Hermes,
// 7 Jix Runtime), `provider_id` ("gemini-cli", "agy", "openclaw", "hermes", "quorel_runtime")
// and `display_name` ("Gemini", "OpenClaw", "Hermes", "Jix Runtime").
Status run_server_for(const std::filesystem::path& root, std::size_t provider_index,
                      std::string_view provider_id, std::string_view display_name,
                      const CorpusWalkLimits& limits);

// Each installer returns the path it wrote. An absent path falls back to the agent's default
// location.
Result<std::filesystem::path> install_user_config(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& config_path);
Result<std::filesystem::path> install_hook_settings(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& settings_path);

}  // namespace kelvarin::integrations::gemini_cli
