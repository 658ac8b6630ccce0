// The OpenClaw integration's installers: its memory skill, hook wrapper, typed plugin, plugin
// configuration and MCP entry. OpenClaw's MCP server is the shared one of gemini_cli.
#pragma once

#include <filesystem>
#include <optional>

#include "common/error.hpp"

namespace kelvarin::integrations::openclaw {

// Each installer returns the path it wrote. An absent directory or path falls back to the
// agent's default location. `force` replaces files the user has changed.
Result<std::filesystem::path> install_memory_skill(
    const std::optional<std::filesystem::path>& skills_dir, bool force);
Result<std::filesystem::path> install_hooks(const std::optional<std::filesystem::path>& hooks_dir,
                                            const std::filesystem::path& root, bool force);
Result<std::filesystem::path> install_plugin(const std::optional<std::filesystem::path>& plugin_dir,
                                             bool force);
Result<std::filesystem::path> install_plugin_config(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& config_path);
Result<std::filesystem::path> install_user_config(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& config_path);

}  // namespace kelvarin::integrations::openclaw
