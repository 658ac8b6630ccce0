#include "integrations/mcp_health.hpp"

namespace kelvarin::integrations::mcp_health {

namespace {

// The command each agent's serve flag is verified under.
struct VerifyName {
  std::string_view serve_flag;
  std::string_view command;
};

constexpr VerifyName kVerifyNames[] = {
    {"--claude-code-serve", "verify claude"}, {"--codex-serve", "verify codex"},
    {"--gemini-cli-serve", "verify gemini"},  {"--agy-serve", "verify agy"},
    {"--dovi-serve", "verify dovi"},          {"--openclaw-serve", "verify openclaw"},
    {"--hermes-serve", "verify hermes"},
};

}  // namespace

Status verify(const std::filesystem::path& /*root*/, std::string_view serve_flag,
              std::optional<std::uint64_t> /*timeout_ms*/) {
  std::string_view command = "verify";
  for (const VerifyName& name : kVerifyNames) {
    if (name.serve_flag == serve_flag) command = name.command;
  }
  return Error::format("command not available yet: {}", command);
}

}  // namespace kelvarin::integrations::mcp_health
