// The Gemini CLI installer: the MCP server entry and one hook group per lifecycle event in the
// user settings file (`~/.gemini/settings.json`). Both steps keep what is not the program's own,
// and a second install leaves the file as the first did. The install entry points
// (install_user_config, install_hook_settings) are declared in integrations/gemini_cli.hpp.
//
// The home folder, the project check and the hook-command quoting here are shared with the AGY
// installer, whose files live under the same `.gemini` folder.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "integrations/gemini_cli.hpp"

namespace kelvarin::integrations::gemini_cli {

// The user's home folder: HOME, else USERPROFILE; without either: "HOME or USERPROFILE is not
// set". An empty value counts as unset, so that no agent file lands in the working folder.
Result<std::filesystem::path> home_folder();

// `.gemini/settings.json` under the home folder.
Result<std::filesystem::path> default_settings_path();

// The canonical project folder as text. Failures, under "failed to canonicalize {root}" (the
// path as given): the system's error, or "path is not valid UTF-8" (a replaced byte would name
// another folder).
Result<std::string> canonical_project_text(const std::filesystem::path& root);

// The top-level object of the file at `path`, strictly read (a top-level member given twice is
// refused). A path that cannot be examined (a missing file included) and a file that is empty or
// white space only give an empty object; a read failure or invalid JSON is the error; other JSON
// is `not_object`, or with an empty `not_object` the reader's type error ("invalid type: sequence,
// expected a map at line 1 column 0").
Result<nlohmann::json> read_json_file(const std::filesystem::path& path,
                                      std::string_view not_object);

// As read_json_file, with JSON that is not an object refused as "Gemini settings must contain a
// JSON object".
Result<nlohmann::json> read_json_object(const std::filesystem::path& path);

// Two blanks per level, members in byte order, one final line feed; written crash-safely (the
// file's mode kept, a symbolic link followed, missing folders made).
Status write_json_object(const std::filesystem::path& path, const nlohmann::json& object);

// A path in a hook command: bare when every character is an ASCII letter or digit or one of
// "-", ".", "/" and "_"; else between single quotes, a single quote inside written as '\''.
std::string quote_if_needed(std::string_view path);

// Whether the compact JSON text of `value` contains `mark`; a value that cannot be written as
// JSON text does not.
bool json_text_contains(const nlohmann::json& value, std::string_view mark);

// Whether a hook entry is the program's own: its JSON text contains "--gemini-cli-hook".
bool contains_kelvarin_hook(const nlohmann::json& value);

}  // namespace kelvarin::integrations::gemini_cli
