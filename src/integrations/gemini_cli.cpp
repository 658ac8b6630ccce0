#include "integrations/gemini_cli.hpp"

namespace kelvarin::integrations::gemini_cli {

Status run_server_for(const std::filesystem::path& /*root*/, std::size_t provider_index,
                      std::string_view /*provider_id*/, std::string_view /*display_name*/,
                      const CorpusWalkLimits& /*limits*/) {
  switch (provider_index) {
    case 3:
      return Error("command not available yet: serve agy");
    case 5:
      return Error("command not available yet: serve openclaw");
    case 6:
      return Error("command not available yet: serve hermes");
    case 7:
      return Error("command not available yet: serve jix-runtime");
    default:
      return Error("command not available yet: serve gemini");
  }
}

Result<std::filesystem::path> install_user_config(
    const std::filesystem::path& /*root*/,
    const std::optional<std::filesystem::path>& /*config_path*/) {
  return Error("command not available yet: install gemini");
}

Result<std::filesystem::path> install_hook_settings(
    const std::filesystem::path& /*root*/,
    const std::optional<std::filesystem::path>& /*settings_path*/) {
  return Error("command not available yet: install gemini");
}

}  // namespace kelvarin::integrations::gemini_cli
