// Where a workspace's resident service and its clients meet: the private runtime folder, the
// socket named after the user and the workspace, the marker of a start in progress, the resident
// HTTP listener named in the workspace's settings file, and the request queue's folders and files.
// The service and its clients must pass the same bytes for the workspace root: both use the
// canonical root.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace kelvarin::local_ipc {

// "<root>/.kelvarin/runtime", created with its missing parents and then set to mode 0700.
// "could not create project runtime directory {path}" when it cannot be made; a failure to set
// the mode is the operating system's error.
Result<std::filesystem::path> runtime_dir(const std::filesystem::path& root);

// The socket name for `user` and `root`: "kl-" + the first 12 bytes of SHA-256(user, 0x00, root
// bytes as given) in lower-case hexadecimal + ".sock".
std::string socket_file_name(std::string_view user, const std::filesystem::path& root);

// "<runtime_dir>/kl-{24 hex}.sock" for the user named by USER (the empty name when unset or not
// UTF-8). Creates the runtime folder (runtime_dir's errors).
Result<std::filesystem::path> socket_path(const std::filesystem::path& root);

// The marker a client creates while it starts the resident service: the socket path with the
// extension "starting".
std::filesystem::path startup_marker_path(const std::filesystem::path& socket);

// `resident_http_bind` of "<root>/.kelvarin/server.toml" when the file reads, parses and holds a
// string there; absent otherwise. Never fails.
std::optional<std::string> configured_http_bind(const std::filesystem::path& root);

// The server token the workspace's resident service enforces on its loopback listener, as the
// service settles it from "<root>/.kelvarin/server.toml": the content of `server_token_file`
// (relative to `root`) when that key is set, else `server_token`; white space removed at both
// ends; absent when empty, when the file or the settings cannot be read, and when neither key is
// set. Never fails and never prints the token.
std::optional<std::string> configured_server_token(const std::filesystem::path& root);

// "host:port" split at the last colon, an IPv6 host without its brackets; none without a host or
// a port.
std::optional<std::pair<std::string, std::string>> split_bind(std::string_view bind);

// True when `bind` is present, resolves, and every address it resolves to is loopback
// (127.0.0.0/8 or ::1; an IPv4-mapped IPv6 address is not).
bool http_bind_is_loopback(const std::optional<std::string>& bind);

// ---- the request queue -----------------------------------------------------------------------

// One queued request: "{id}.json" in the pending folder, compact JSON {"id","path","payload"}.
struct QueueRequest {
  std::string id;
  std::string path;  // the route with an optional query string, beginning with one "/"
  nlohmann::json payload;
};
// One answer: "{id}.json" in the responses folder, compact JSON {"status","body"}.
struct QueueResponse {
  uint16_t status = 0;
  nlohmann::json body;
};

std::string queue_request_json(const QueueRequest& request);
// The record of a request file's text: the three fields required ("id" and "path" strings),
// other keys ignored.
Result<QueueRequest> parse_queue_request(std::string_view text);
std::string queue_response_json(const QueueResponse& response);
// Both fields required; a status that is not an unsigned 16-bit integer is an error.
Result<QueueResponse> parse_queue_response(std::string_view text);

// Whether `id` may name files in the queue's folders: [A-Za-z0-9][A-Za-z0-9._-]{0,127}, so that it
// never leaves them (no separator, no "..", nothing hidden).
bool valid_queue_id(std::string_view id);

// The queue's folders under "<runtime>/requests", in this order.
struct QueueDirs {
  std::filesystem::path pending;
  std::filesystem::path claimed;
  std::filesystem::path responses;
};
// Creates "requests/pending", "requests/claimed" and "requests/responses" inside the runtime
// folder (missing parents included), then sets "requests" and the three to mode 0700; the first
// failure is returned. The runtime folder's own mode is runtime_dir's business.
Result<QueueDirs> queue_dirs(const std::filesystem::path& root);

}  // namespace kelvarin::local_ipc
