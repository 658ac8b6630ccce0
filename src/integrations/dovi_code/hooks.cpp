#include "integrations/dovi_code/hooks.hpp"

namespace kelvarin::integrations::dovi_code::hooks {

Status run_hook(cli::DoviHook /*event*/, const std::filesystem::path& /*root*/) {
  return Error("command not available yet: hook dovi");
}

}  // namespace kelvarin::integrations::dovi_code::hooks
