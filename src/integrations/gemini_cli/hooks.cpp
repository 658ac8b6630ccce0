#include "integrations/gemini_cli/hooks.hpp"

namespace kelvarin::integrations::gemini_cli::hooks {

Status run_hook_for(cli::GeminiCliHook /*event*/, const std::filesystem::path& /*root*/) {
  return Error("command not available yet: hook gemini");
}

}  // namespace kelvarin::integrations::gemini_cli::hooks
