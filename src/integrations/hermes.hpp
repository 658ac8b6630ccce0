// The Hermes integration's installers: its memory skill and MCP entry. Hermes's MCP server is the
// shared one of gemini_cli.
#pragma once

#include <filesystem>
#include <optional>

#include "common/error.hpp"

namespace kelvarin::integrations::hermes {

// Each installer returns the path it wrote. An absent directory or path falls back to the
// agent's default location. `force` replaces a memory skill the user has changed.
Result<std::filesystem::path> install_memory_skill(
    const std::optional<std::filesystem::path>& skills_dir, bool force);
Result<std::filesystem::path> install_user_config(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& config_path);

}  // namespace kelvarin::integrations::hermes
