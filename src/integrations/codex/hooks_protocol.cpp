// The Codex hook record: decoding the input object and the recorded event.
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "integrations/agent_hooks/hooks.hpp"
#include "integrations/codex/hooks.hpp"

namespace kelvarin::integrations::codex::hooks::protocol {

Result<CodexHookInput> decode_input(const nlohmann::json& value) {
  return agent_hooks::decode_input(capture::provider(), value);
}

nlohmann::json recorded_payload(const CodexHookInput& input) {
  return agent_hooks::recorded_payload(capture::provider(), input);
}

}  // namespace kelvarin::integrations::codex::hooks::protocol
