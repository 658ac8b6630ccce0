// The memory-policy block that the Codex and Dovi Code installers keep in a project's AGENTS.md,
// between its two marker lines.
#pragma once

#include <string_view>

#include "integrations/agent_files/agent_files.hpp"

namespace kelvarin::integrations::agent_files {

inline constexpr Markers kMemoryPolicyMarkers{"<!-- kelvarin:memory-policy:start -->",
                                              "<!-- kelvarin:memory-policy:end -->"};

inline constexpr std::string_view kMemoryPolicyBlock =
    "<!-- kelvarin:memory-policy:start -->\n"
    "## Kelvarin memory policy\n"
    "\n"
    "For questions about project history, prior decisions, architectural choices, earlier work or\n"
    "why something was implemented, call the `search` tool of the `kelvarin` MCP server before\n"
    "reading files or searching the repository.\n"
    "\n"
    "1. Search with a concise query that describes the missing context.\n"
    "2. Read the sources the search returns before opening files.\n"
    "3. Say plainly when memory returned nothing, and only then fall back to the repository.\n"
    "\n"
    "Recorded sessions are memory of the project, not its documentation: a finding may be out of\n"
    "date. Verify it against the code before relying on it, and when two findings disagree,\n"
    "prefer the more recent one.\n"
    "<!-- kelvarin:memory-policy:end -->\n";

}  // namespace kelvarin::integrations::agent_files
