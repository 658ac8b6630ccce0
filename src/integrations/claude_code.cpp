#include "integrations/claude_code.hpp"

#include <utility>

#include "integrations/mcp_front_end.hpp"

namespace kelvarin::integrations::claude_code {

Status run_status_line() {
  return Error("command not available yet: statusline claude");
}

ClaudeMcp::ClaudeMcp(std::filesystem::path root)
    : mcp_front_end::AgentMcp(mcp_front_end::kClaudeFrontEnd, std::move(root)) {}

Status run_server(const std::filesystem::path& root, const CorpusWalkLimits& /*limits*/) {
  return mcp_front_end::run_front_end(mcp_front_end::kClaudeFrontEnd, root);
}

Result<std::filesystem::path> install_memory_skill(const std::filesystem::path& /*root*/) {
  return Error("command not available yet: install claude");
}

Result<std::filesystem::path> install_user_config(
    const std::filesystem::path& /*root*/,
    const std::optional<std::filesystem::path>& /*config_path*/) {
  return Error("command not available yet: install claude");
}

Result<std::filesystem::path> install_hook_settings(
    const std::filesystem::path& /*root*/,
    const std::optional<std::filesystem::path>& /*settings_path*/) {
  return Error("command not available yet: install claude");
}

Status uninstall(const std::filesystem::path& /*root*/,
                 const std::optional<std::filesystem::path>& /*config_path*/,
                 const std::optional<std::filesystem::path>& /*settings_path*/) {
  return Error("command not available yet: uninstall claude");
}

}  // namespace kelvarin::integrations::claude_code
