// The parts of the Codex installer beyond its four steps and the uninstall (integrations/codex.hpp
// declares those): where Codex keeps its files, how the program's entries are taken out of them,
// and the readers and writers of the files.
//
// Only the sources of the installers include this header: it brings in the TOML library.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "integrations/agent_files/toml_files.hpp"

namespace kelvarin::integrations::codex {

// `.codex/config.toml` under $HOME; without HOME "unable to determine Codex config path; set
// --codex-config".
Result<std::filesystem::path> default_codex_config_path();

// `.codex/hooks.json` under $HOME; without HOME "unable to determine Codex hooks path".
Result<std::filesystem::path> default_codex_settings_path();

// The "tools" table of the program's MCP server entry: Codex asks before it runs the update tool.
toml::value codex_update_tool_approval_config();

// Takes the "kelvarin" and "vostrel" servers (and an "mcp_servers" table they leave empty) out
// of the Codex config file at `config_path`, keeping every other line's text. A file that cannot
// be examined, or holds neither server, is left alone and not written.
Status remove_mcp_server(const std::filesystem::path& config_path);

// Takes the program's hook handlers (their command holds "--codex-hook") out of the "hooks"
// member of `settings`, with the groups and event members emptied by that and "hooks" itself
// when it became empty. Reports whether anything was removed.
bool remove_codex_hooks(nlohmann::json& settings);

// The top-level object of a Codex JSON file; a file that cannot be examined is an empty object,
// JSON that is not an object "Codex settings must be a JSON object".
Result<nlohmann::json> read_json_object(const std::filesystem::path& path);

// Writes the object pretty-printed (two blanks, members in byte order, no final line feed),
// replacing the file safely and making the missing parent folders.
Status write_json_object(const std::filesystem::path& path, const nlohmann::json& object);

// Writes the text, replacing the file safely and making the missing parent folders.
Status write_text_object(const std::filesystem::path& path, std::string_view text);

}  // namespace kelvarin::integrations::codex
