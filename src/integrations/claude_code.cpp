#include "integrations/claude_code.hpp"

namespace kelvarin::integrations::claude_code {

Status run_status_line() {
  return Error("command not available yet: statusline claude");
}

Status run_server(const std::filesystem::path& /*root*/, const CorpusWalkLimits& /*limits*/) {
  return Error("command not available yet: serve claude");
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
