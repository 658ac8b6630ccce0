#include "integrations/hermes.hpp"

namespace kelvarin::integrations::hermes {

Result<std::filesystem::path> install_memory_skill(
    const std::optional<std::filesystem::path>& /*skills_dir*/, bool /*force*/) {
  return Error("command not available yet: install hermes");
}

Result<std::filesystem::path> install_user_config(
    const std::filesystem::path& /*root*/,
    const std::optional<std::filesystem::path>& /*config_path*/) {
  return Error("command not available yet: install hermes");
}

}  // namespace kelvarin::integrations::hermes
