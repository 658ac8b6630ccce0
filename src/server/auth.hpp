// Request authorization: the one gate every request to the resident service's router passes
// before any handler runs, and the tenant check that handlers run on a request's body.
//
//   AuthDecision decision = authorize(config, {path, headers, /*local_ipc=*/false}, now_s);
//   if (!decision.allowed) answer(decision.status, {"detail": decision.detail});
//   else handler(..., decision.context);   // the JWT subject, when a token authenticated it
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kelvarin::server {

// The identity of a request authenticated by a JSON Web Token: its "sub" claim as given.
struct AuthContext {
  std::string subject;
};

// The claims the service reads from a token.
struct Claims {
  std::string sub;
};

// The credentials requests are checked against (the service state's). A present server token or
// JWT secret is never blank; a present tenant id may be empty and still means tenant mode.
struct AuthConfig {
  std::optional<std::string> server_token;
  std::optional<std::string> jwt_secret;
  std::optional<std::string> tenant_id;
};

// The first value of a request header by its lower-case name, or none.
using HeaderLookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// Whose socket is at the other end of a request's connection, where the transport asks the
// kernel (the resident service's loopback HTTP listener); unchecked everywhere else.
enum class PeerUser {
  kUnchecked,
  kSameUser,   // the service's own user
  kOtherUser,  // another user, or an owner that could not be found (counted as another)
};

// What authorization reads of a request: its raw path (without the query string), its headers,
// whether it came through a local transport (socket, file queue, loopback resident listener) and
// whose its connection is.
//
// A connection of another user passes only with a credential the service is configured with
// (else 403 "connection from another user is not allowed", on every path), and then meets every
// check a remote request meets. One of the service's own user on the loopback listener is local
// while the service has no server token or JWT secret; with one, it presents it like any caller.
struct AuthRequest {
  std::string_view path;
  HeaderLookup header;
  bool local_ipc = false;
  PeerUser peer = PeerUser::kUnchecked;
};

// Pass (with the identity of a JWT-authenticated request) or answer `status` {"detail": detail}.
struct AuthDecision {
  bool allowed = true;
  std::optional<AuthContext> context;
  uint16_t status = 0;
  std::string detail;
};

// The decision for one request at `now_seconds` (Unix time).
AuthDecision authorize(const AuthConfig& config, const AuthRequest& request, int64_t now_seconds);
// The browser check: the Host header read as the URL "http://{host}/" (WHATWG rules; without
// authentication only loopback hosts), an Origin equal to that URL's origin, and no
// "sec-fetch-site: cross-site". Headers outside visible ASCII and tab are refused.
bool browser_request_allowed(const HeaderLookup& header, bool authentication_configured);
bool is_workspace_operation_path(std::string_view path);
// Constant-time in the longer length: the token bare, or after "Bearer " or "Token ".
bool token_is_valid(std::string_view presented, std::string_view server_token);
// An HS256 token's claims, or why it is refused (kInvalidArgument): unpadded base64url parts,
// "alg" exactly "HS256", a signature that verifies, an integer "exp" no more than 60 seconds in
// the past, no "aud", a text "sub". "nbf" is not checked; a blank subject is the caller's test.
Result<Claims> validate_jwt(std::string_view token, std::string_view secret, int64_t now_seconds);

// A handler's check of the body's "user_id": equal to the token's subject when there is one,
// and to the tenant in tenant mode, byte for byte. A missing, non-text or blank user id fails
// whichever check applies. None when it passes, else the 403 answer's detail.
std::optional<std::string> tenant_check(const AuthConfig& config, const nlohmann::json& body,
                                        const std::optional<AuthContext>& context);
// The same check of a user id already read (null: the body names none as text).
std::optional<std::string> tenant_check_user(const AuthConfig& config, const std::string* user_id,
                                             const std::optional<AuthContext>& context);

}  // namespace kelvarin::server
