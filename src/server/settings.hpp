// The resident service's settings file (`server.toml` in a workspace's `.kelvarin` folder) and
// the two rules that guard the service's network exposure: blank secrets count as absent, and a
// bind address off the loopback interface needs an explicit opt-in plus authentication.
//
//   KELVARIN_ASSIGN_OR_RETURN(ServerSettings settings,
//                             load_server_settings(path, args.server_token.has_value()));
//   auto token = normalize_secret(args.server_token ? args.server_token : settings.server_token);
//   KELVARIN_TRY_STATUS(ensure_bind_allowed(bind, args.allow_non_loopback, has_auth,
//                                           args.allow_unauthenticated));
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kelvarin::server {

// The keys of the settings file; an absent key leaves its value unset. Keys the record does not
// know (such as `dashboard_url`, which is written for people and never read) are ignored.
struct ServerSettings {
  std::optional<std::string> bind;
  std::optional<std::string> resident_http_bind;
  std::optional<bool> resident_http_auto_port;
  std::optional<std::filesystem::path> index;
  std::optional<std::filesystem::path> project_root;
  // The token in effect from the file: the token file's trimmed content when the token file was
  // read (see load_server_settings), else the inline `server_token` as written.
  std::optional<std::string> server_token;
  std::optional<std::filesystem::path> server_token_file;
  std::optional<std::string> tenant_id;
  std::optional<std::string> jwt_secret;
  std::optional<std::size_t> adaptive_segment_max_n;
};

// Reads the settings file at `path`. A file whose metadata cannot be read (typically: there is
// none) gives empty settings, without a message. Otherwise the file must be UTF-8 TOML whose known
// keys have their types: failures are "failed to read settings file {path}" and "failed to parse
// settings file {path}" (a syntax error, a wrong type or a key given twice) over the cause.
//
// When `token_on_command_line` is false and `server_token_file` is set, that file is read too
// ("failed to read token file {path}" when it cannot be) and its content without surrounding
// white space replaces `server_token`; when the command line gives the token, the token file is
// not touched, as its content would not be used.
//
// A settings file holding a server token or JWT secret, or a token file, that the group or others
// may read is used all the same, with "warning: {path} holds a secret and is readable by other
// users" on standard error.
Result<ServerSettings> load_server_settings(const std::filesystem::path& path,
                                            bool token_on_command_line);

// The secret without surrounding Unicode white space; absent when it is absent or nothing else.
std::optional<std::string> normalize_secret(const std::optional<std::string>& secret);

// Checks a listen address ("host:port", a host name or "[v6]:port") against the bind rules:
// every address it resolves to must be a loopback address unless `allow_non_loopback`, and
// `allow_non_loopback` needs `has_authentication` (a server token or JWT secret after
// normalisation) and no `allow_unauthenticated`, even for a loopback address. A failed lookup is
// returned as it is.
Status ensure_bind_allowed(std::string_view bind, bool allow_non_loopback, bool has_authentication,
                           bool allow_unauthenticated);

}  // namespace kelvarin::server
