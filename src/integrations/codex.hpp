// The Codex integration: its status line, its MCP server, the installers of its MCP entry,
// project configuration, hook settings and memory policy, and their removal.
#pragma once

#include <filesystem>
#include <optional>

#include "common/error.hpp"
#include "integrations/corpus_walk_limits.hpp"
#include "integrations/mcp_front_end.hpp"

namespace kelvarin::integrations::codex {

// Reads the agent's status-line input on standard input and prints the status line.
Status run_status_line();

// The MCP front end that speaks for Codex (provider id "codex").
class CodexMcp : public mcp_front_end::AgentMcp {
 public:
  explicit CodexMcp(std::filesystem::path root);
};

// Runs the MCP server for the project at `root` over standard input and output until the input
// ends.
Status run_server(const std::filesystem::path& root, const CorpusWalkLimits& limits);

// Each installer returns the path it wrote. An absent path falls back to the agent's default
// location.
Result<std::filesystem::path> install_user_config(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& config_path);
Result<std::filesystem::path> install_project_config(const std::filesystem::path& root);
Result<std::filesystem::path> install_hook_settings(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& settings_path);
Result<std::filesystem::path> install_memory_policy(const std::filesystem::path& root);

// Removes the integration's entries from the agent's configuration and settings; the project's
// memory data stays.
Status uninstall(const std::filesystem::path& root,
                 const std::optional<std::filesystem::path>& config_path,
                 const std::optional<std::filesystem::path>& settings_path);

}  // namespace kelvarin::integrations::codex
