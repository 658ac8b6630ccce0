/*
 * Each installer here returns the same error at once, whatever its arguments: no path is resolved,
 * no file is written and `force` has no effect. Callers therefore get a failed Result and must
 * handle it before asking for a path. The functions share no state, so they can be called in any
 * order.
 */
#include "integrations/openclaw.hpp"

namespace kelvarin::integrations::openclaw {

Result<std::filesystem::path> install_memory_skill(
    const std::optional<std::filesystem::path>& /*skills_dir*/, bool /*force*/) {
  return Error("command not available yet: install openclaw");
}

Result<std::filesystem::path> install_hooks(
    const std::optional<std::filesystem::path>& /*hooks_dir*/,
    const std::filesystem::path& /*root*/, bool /*force*/) {
  return Error("command not available yet: install openclaw");
}

Result<std::filesystem::path> install_plugin(
    const std::optional<std::filesystem::path>& /*plugin_dir*/, bool /*force*/) {
  return Error("command not available yet: install openclaw");
}

Result<std::filesystem::path> install_plugin_config(
    const std::filesystem::path& /*root*/,
    const std::optional<std::filesystem::path>& /*config_path*/) {
  return Error("command not available yet: install openclaw");
}

Result<std::filesystem::path> install_user_config(
    const std::filesystem::path& /*root*/,
    const std::optional<std::filesystem::path>& /*config_path*/) {
  return Error("command not available yet: install openclaw");
}

}  // namespace kelvarin::integrations::openclaw
