// The Jix Runtime integration: its hook runtime and the installer of its lifecycle hooks. Jix
// Runtime's MCP server is the shared one of gemini_cli.
#pragma once

#include <filesystem>
#include <optional>

#include "cli/args.hpp"
#include "common/error.hpp"

namespace kelvarin::integrations::jix_runtime {

// Handles one hook invocation (input on standard input, reply on standard output); the event
// names the project itself.
Status run_hook(cli::JixRuntimeHook event);

// Writes the lifecycle hooks into hooks.json at `path`, or at the agent's default location when
// absent; returns the path written.
Result<std::filesystem::path> install_hooks(const std::optional<std::filesystem::path>& path);

}  // namespace kelvarin::integrations::jix_runtime
