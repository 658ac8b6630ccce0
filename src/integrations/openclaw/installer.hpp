// The OpenClaw installer's supporting operations: where OpenClaw keeps its files, the overwrite
// rule of the generated files, the configuration file and the texts filled into the hook script.
// The install steps themselves are declared in integrations/openclaw.hpp.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "integrations/openclaw.hpp"

namespace kelvarin::integrations::openclaw {

// OPENCLAW_STATE_DIR when it is set and not empty; else HOME, else USERPROFILE, joined with
// ".openclaw"; without either: "HOME or USERPROFILE is not set". Holds the hooks and extensions.
Result<std::filesystem::path> openclaw_home();

// HOME, else USERPROFILE, joined with ".openclaw/openclaw.json" (the state folder is not
// consulted); without either: "HOME or USERPROFILE is not set".
Result<std::filesystem::path> default_config_path();

// Writes one generated file: identical contents are left alone; an existing regular file that
// does not hold the install marker (one that cannot be read as UTF-8 text counts as empty) is
// refused unless `force`, with "refusing to overwrite existing {path}; it does not look like a
// kelvarin install; rerun with --openclaw-force-skill to replace it". The write is crash-safe.
Status write_install_asset(const std::filesystem::path& path, std::string_view contents,
                           bool force);

// The configuration's top-level object. A path that cannot be examined and a blank file give an
// empty object; a read failure is the system error; anything but one JSON object is the reader's
// error under the manual-installation message "could not parse {path} as JSON (it may use JSON5
// features like comments); add the server manually instead:" and its two commands.
Result<nlohmann::json> read_json_object(const std::filesystem::path& path);

// The object as JSON (two blanks per level, members in byte order) and a line feed, written
// crash-safely over the whole file.
Status write_json_object(const std::filesystem::path& path, const nlohmann::json& object);

// `text` as a JavaScript (and JSON) string literal that a script can hold in any context: quotes,
// backslashes, control characters and the line separators U+2028 and U+2029 escaped.
std::string js_string_literal(std::string_view text);

// The hook script with its root and server URL placeholders replaced by the string literals of
// `root` and `server_url`. Replaced text is never searched again, so a root that holds a
// placeholder's name stays as it is.
std::string fill_handler_template(std::string_view root, std::string_view server_url);

// The URL of the workspace's resident listener: "http://" and `resident_http_bind` of the
// project's ".kelvarin/server.toml" (an IPv6 host in brackets), or std::nullopt when the file
// does not read, parse or hold a "host:port" text there.
std::optional<std::string> resident_server_url(const std::filesystem::path& canonical_root);

}  // namespace kelvarin::integrations::openclaw
