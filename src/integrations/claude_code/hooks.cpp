#include "integrations/claude_code/hooks.hpp"

namespace kelvarin::integrations::claude_code::hooks {

Status run_hook(cli::ClaudeCodeHook /*event*/, const std::filesystem::path& /*root*/) {
  return Error("command not available yet: hook claude");
}

}  // namespace kelvarin::integrations::claude_code::hooks
