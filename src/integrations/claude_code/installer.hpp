// The Claude Code installer: the MCP server entry in the user config file (`~/.claude.json`),
// the hooks, the update-tool permission and the status line in the user settings file
// (`~/.claude/settings.json`), and the project's memory skill; and their removal. Every step
// keeps what is not the program's own, and a second install leaves every file as the first did.
//
//   KELVARIN_ASSIGN_OR_RETURN(fs::path skill, claude_code::install_memory_skill(project));
//   KELVARIN_ASSIGN_OR_RETURN(fs::path config, claude_code::install_user_config(project, {}));
//   KELVARIN_ASSIGN_OR_RETURN(fs::path settings, claude_code::install_hook_settings(project, {}));
//
// The install entry points and `uninstall` are declared in integrations/claude_code.hpp.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "integrations/claude_code.hpp"

namespace kelvarin::integrations::claude_code {

// The text of the project's memory skill. The skill file is the program's own only while it holds
// exactly this text.
extern const std::string_view kMemorySkillText;

// The skill file of the project at `canonical_root`: ".claude/skills/kelvarin-memory/SKILL.md".
std::filesystem::path memory_skill_path(const std::filesystem::path& canonical_root);

// `.claude.json` in the folder named by HOME; without HOME: "unable to determine Claude Code
// config path; set --claude-code-config".
Result<std::filesystem::path> default_claude_config_path();
// `.claude/settings.json` under HOME; without HOME: "unable to determine Claude Code settings
// path".
Result<std::filesystem::path> default_claude_settings_path();

// The user config file as read and written back.
struct ClaudeConfig {
  // The member "mcpServers"; empty when the file has none.
  std::map<std::string, nlohmann::json> mcpServers;
  // Every other top-level member, unchanged.
  std::map<std::string, nlohmann::json> other;
};

// A path that cannot be examined (a missing file included) gives an empty config; a read failure
// is the I/O error; a file that is not a JSON object, names "mcpServers" twice or holds an
// "mcpServers" that is not an object fails with the JSON reader's error.
Result<ClaudeConfig> read_claude_config(const std::filesystem::path& path);

// Two blanks per level, "mcpServers" first, then the other members in byte order of their names,
// every object inside with its members in byte order; no final line feed. Written crash-safely.
Status write_claude_config(const std::filesystem::path& path, const ClaudeConfig& config);

// The settings object of the file at `path`: a path that cannot be examined gives an empty
// object; JSON that is not an object is "Claude settings must be a JSON object".
Result<nlohmann::json> read_json_object(const std::filesystem::path& path);

// Writes `object` with two blanks per level and members in byte order, no final line feed,
// crash-safely.
Status write_json_object(const std::filesystem::path& path, const nlohmann::json& object);

// Between single quotes, a single quote inside written as '\'' (POSIX shell quoting).
std::string shell_quote(std::string_view text);

// Whether a status-line command runs the former program's status line: the text before
// "--claude-code-statusline", trimmed of white space and then of quotes, names a file whose stem
// is "vostrel" in any ASCII letter case.
bool is_legacy_vostrel_status_line(std::string_view command);

// Takes the program's hook handlers, status line and update-tool permission out of a settings
// object; reports whether anything changed.
bool remove_managed_settings(nlohmann::json& settings);

// Removes the folder when it is empty; a missing folder or one that is not empty is success.
Status remove_dir_if_empty(const std::filesystem::path& path);

}  // namespace kelvarin::integrations::claude_code
