#include "integrations/openclaw/hooks.hpp"

namespace kelvarin::integrations::openclaw::hooks {

Status run_hook(cli::OpenClawHook /*event*/, const std::filesystem::path& /*root*/) {
  return Error("command not available yet: hook openclaw");
}

}  // namespace kelvarin::integrations::openclaw::hooks
