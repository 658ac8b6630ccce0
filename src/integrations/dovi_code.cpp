#include "integrations/dovi_code.hpp"

namespace kelvarin::integrations::dovi_code {

Result<std::filesystem::path> install_user_config(
    const std::filesystem::path& /*root*/,
    const std::optional<std::filesystem::path>& /*config_path*/) {
  return Error("command not available yet: install dovi");
}

Result<std::filesystem::path> install_hook_settings(
    const std::filesystem::path& /*root*/,
    const std::optional<std::filesystem::path>& /*config_path*/) {
  return Error("command not available yet: install dovi");
}

Result<std::filesystem::path> install_memory_policy(const std::filesystem::path& /*root*/) {
  return Error("command not available yet: install dovi");
}

}  // namespace kelvarin::integrations::dovi_code
