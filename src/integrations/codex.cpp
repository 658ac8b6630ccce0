#include "integrations/codex.hpp"

#include <utility>

#include "integrations/mcp_front_end.hpp"

namespace kelvarin::integrations::codex {

Status run_status_line() {
  return Error("command not available yet: statusline codex");
}

CodexMcp::CodexMcp(std::filesystem::path root)
    : mcp_front_end::AgentMcp(mcp_front_end::kCodexFrontEnd, std::move(root)) {}

Status run_server(const std::filesystem::path& root, const CorpusWalkLimits& /*limits*/) {
  return mcp_front_end::run_front_end(mcp_front_end::kCodexFrontEnd, root);
}

Result<std::filesystem::path> install_user_config(
    const std::filesystem::path& /*root*/,
    const std::optional<std::filesystem::path>& /*config_path*/) {
  return Error("command not available yet: install codex");
}

Result<std::filesystem::path> install_project_config(const std::filesystem::path& /*root*/) {
  return Error("command not available yet: install codex");
}

Result<std::filesystem::path> install_hook_settings(
    const std::filesystem::path& /*root*/,
    const std::optional<std::filesystem::path>& /*settings_path*/) {
  return Error("command not available yet: install codex");
}

Result<std::filesystem::path> install_memory_policy(const std::filesystem::path& /*root*/) {
  return Error("command not available yet: install codex");
}

Status uninstall(const std::filesystem::path& /*root*/,
                 const std::optional<std::filesystem::path>& /*config_path*/,
                 const std::optional<std::filesystem::path>& /*settings_path*/) {
  return Error("command not available yet: uninstall codex");
}

}  // namespace kelvarin::integrations::codex
