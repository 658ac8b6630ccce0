#include "integrations/jix_runtime.hpp"

namespace kelvarin::integrations::jix_runtime {

Status run_hook(cli::JixRuntimeHook /*event*/) {
  return Error("command not available yet: hook jix-runtime");
}

Result<std::filesystem::path> install_hooks(const std::optional<std::filesystem::path>& /*path*/) {
  return Error("command not available yet: install jix-runtime");
}

}  // namespace kelvarin::integrations::jix_runtime
