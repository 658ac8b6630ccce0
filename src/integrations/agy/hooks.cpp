#include "integrations/agy/hooks.hpp"

namespace kelvarin::integrations::agy::hooks {

Status run_hook(cli::AgyHook /*event*/, const std::filesystem::path& /*root*/) {
  return Error("command not available yet: hook agy");
}

}  // namespace kelvarin::integrations::agy::hooks
