#include "integrations/jix_runtime.hpp"

namespace kelvarin::integrations::jix_runtime {

Status run_hook(cli::JixRuntimeHook /*event*/) {
  return Error("command not available yet: hook jix-runtime");
}

}  // namespace kelvarin::integrations::jix_runtime
