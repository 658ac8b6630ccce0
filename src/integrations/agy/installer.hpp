// The AGY installer: the project's memory skill (`.agents/skills/kelvarin-memory/SKILL.md`), the
// MCP server entry (`~/.gemini/config/mcp_config.json`), the hook entries
// (`~/.gemini/config/hooks.json`) and the approval asked before an agent-requested update
// (`~/.gemini/antigravity-cli/settings.json`). Every step keeps what is not the program's own,
// and a second install leaves every file as the first did. The install entry points are declared
// in integrations/agy.hpp.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "integrations/agy.hpp"

namespace kelvarin::integrations::agy {

// The text of the project's memory skill. The skill file is the program's own only while it holds
// exactly this text.
extern const std::string_view kMemorySkillText;

// The skill file of the project at `canonical_root`: ".agents/skills/kelvarin-memory/SKILL.md".
std::filesystem::path memory_skill_path(const std::filesystem::path& canonical_root);

// The top-level object of the file at `path`, strictly read: a path that cannot be examined (a
// missing file included) and a file that is empty or white space only give an empty object; a
// read failure, invalid JSON and JSON that is not an object are the reader's errors.
Result<nlohmann::json> read_json_object(const std::filesystem::path& path);

// Two blanks per level, members in byte order, one final line feed; written crash-safely (the
// file's mode kept, a symbolic link followed, missing folders made).
Status write_json_object(const std::filesystem::path& path, const nlohmann::json& object);

// A path in a hook command: bare when every character is an ASCII letter or digit or one of
// "-", ".", "/" and "_"; else between single quotes, a single quote inside written as '\''.
std::string shell_quote(std::string_view path);

}  // namespace kelvarin::integrations::agy
