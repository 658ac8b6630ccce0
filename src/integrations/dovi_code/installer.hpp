// The Dovi Code installer: the MCP server entry and the hook groups in the user settings file of
// Dovi Code, and the marked memory-policy block in the project's AGENTS.md. The install entry
// points are declared in integrations/dovi_code.hpp.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>

#include "common/error.hpp"
#include "integrations/dovi_code.hpp"

namespace kelvarin::integrations::dovi_code {

// "dovi/settings.json" under XDG_CONFIG_HOME when that is set (whatever its value), else
// ".config/dovi/settings.json" under HOME; without either: "unable to determine Dovi Code config
// path; set --dovi-config".
Result<std::filesystem::path> default_dovi_config_path();

// The settings object of the file at `path`: a path that cannot be examined gives an empty
// object; JSON that is not an object is "Dovi Code settings must be a JSON object".
Result<nlohmann::json> read_json_object(const std::filesystem::path& path);

}  // namespace kelvarin::integrations::dovi_code
