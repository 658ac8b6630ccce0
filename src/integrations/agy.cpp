#include "integrations/agy.hpp"

namespace kelvarin::integrations::agy {

Result<std::filesystem::path> install_memory_skill(const std::filesystem::path& /*root*/,
                                                   bool /*force*/) {
  return Error("command not available yet: install agy");
}

Result<std::filesystem::path> install_user_config(
    const std::filesystem::path& /*root*/,
    const std::optional<std::filesystem::path>& /*config_path*/) {
  return Error("command not available yet: install agy");
}

Result<std::filesystem::path> install_hook_settings(
    const std::filesystem::path& /*root*/,
    const std::optional<std::filesystem::path>& /*settings_path*/) {
  return Error("command not available yet: install agy");
}

Result<std::filesystem::path> install_update_permission(
    const std::optional<std::filesystem::path>& /*path*/) {
  return Error("command not available yet: install agy");
}

}  // namespace kelvarin::integrations::agy
