// The AGY integration's installers: its memory skill, MCP entry, hook settings and the approval
// of agent-requested updates. AGY's MCP server is the shared one of gemini_cli.
#pragma once

#include <filesystem>
#include <optional>

#include "common/error.hpp"

namespace kelvarin::integrations::agy {

// Each installer returns the path it wrote. An absent path falls back to the agent's default
// location. `force` replaces a memory skill the user has changed.
Result<std::filesystem::path> install_memory_skill(const std::filesystem::path& root, bool force);
Result<std::filesystem::path> install_user_config(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& config_path);
Result<std::filesystem::path> install_hook_settings(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& settings_path);
Result<std::filesystem::path> install_update_permission(
    const std::optional<std::filesystem::path>& path);

}  // namespace kelvarin::integrations::agy
