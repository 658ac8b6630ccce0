#include "integrations/codex/hooks.hpp"

namespace kelvarin::integrations::codex::hooks {

Status run_hook(cli::CodexHook /*event*/, const std::filesystem::path& /*root*/) {
  return Error("command not available yet: hook codex");
}

}  // namespace kelvarin::integrations::codex::hooks
