// Authorization by whose connection a request came on: another user's (or an unknown owner's)
// connection to the loopback listener opens nothing without a configured credential, on every
// path; the service's own user is local only while no credential is configured; the socket, the
// file queue and the plain TCP server keep their rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/auth.hpp"
#include "server/jwt_mint.hpp"

namespace kelvarin::server {
namespace {

// Passed to authorize as the current time, so the expiry check gives the same result whenever the
// test runs.
constexpr int64_t kPeerAuthNow = 1'800'000'000;
constexpr std::string_view kPeerAuthToken = "peer-token";
constexpr std::string_view kPeerAuthSecret = "peer-jwt-secret";

using PeerAuthHeaders = std::map<std::string, std::string>;

// Mints a token for "alice" that expires at 1800003600, one hour after the fixed clock. The digest
// has to match the HS256 header, and the secret is the one peer_auth_config sets for kJwt and
// kBoth, so the token validates under those two configurations.
std::string peer_auth_jwt() {
  const nlohmann::json claims = {{"sub", "alice"}, {"exp", kPeerAuthNow + 3600}};
  return jwt_test_mint_raw(R"({"alg":"HS256","typ":"JWT"})", claims.dump(), kPeerAuthSecret,
                           EVP_sha256());
}

enum class PeerAuthConfig { kNone, kToken, kJwt, kBoth };

// Leaves a credential unset when the kind does not include it, so kNone returns a default
// AuthConfig. No kind sets a tenant, which keeps tenant mode out of these answers.
AuthConfig peer_auth_config(PeerAuthConfig kind) {
  AuthConfig config;
  if (kind == PeerAuthConfig::kToken || kind == PeerAuthConfig::kBoth) {
    config.server_token = std::string(kPeerAuthToken);
  }
  if (kind == PeerAuthConfig::kJwt || kind == PeerAuthConfig::kBoth) {
    config.jwt_secret = std::string(kPeerAuthSecret);
  }
  return config;
}

// The paths asked, in the order of each row's answers: public ones, the dashboard's data, the
// memory routes and the OpenClaw hook route.
constexpr std::array<std::string_view, 6> kPeerAuthPaths = {
    "/health", "/dashboard",   "/api/status",
    "/search", "/v1/memories", "/integrations/openclaw/hooks/agent_end"};

// An answer: 0 when the request passes, else its status and detail.
struct PeerAuthAnswer {
  // Zero doubles as the mark for "allowed". The table test also compares the decision's own status
  // and detail with these fields, so a request that passes must report status 0 and an empty
  // detail.
  uint16_t status = 0;
  std::string_view detail;
};

constexpr PeerAuthAnswer kPass{};
constexpr PeerAuthAnswer kOtherUser{403, "connection from another user is not allowed"};
constexpr PeerAuthAnswer kUnauthorized{401, "unauthorized"};
constexpr PeerAuthAnswer kBrowser{403, "browser origin or host is not allowed"};
constexpr PeerAuthAnswer kNeedsToken{403,
                                     "workspace operations require server-token authentication"};

// One caller and configuration, asked on every path in kPeerAuthPaths. The answers array takes its
// length from that list, but a braced list that is too short still compiles: the missing entries
// become default answers, which mean "pass". When adding a path, extend every row that spells out
// its answers.
struct PeerAuthRow {
  const char* name;
  PeerUser peer;
  bool local_ipc;  // what the transport marked
  PeerAuthConfig config;
  PeerAuthHeaders headers;
  std::array<PeerAuthAnswer, kPeerAuthPaths.size()> answers;
};

TEST(AuthPeerUser, DecisionTable) {
  const std::string loopback = "127.0.0.1:8465";
  const std::string token(kPeerAuthToken);
  const std::string jwt = "Bearer " + peer_auth_jwt();
  // Gives the same answer for all six paths, for rows where the path makes no difference.
  const auto all = [](PeerAuthAnswer answer) {
    std::array<PeerAuthAnswer, kPeerAuthPaths.size()> answers;
    answers.fill(answer);
    return answers;
  };
  // Where answers differ by path, /api/status and the hook route are workspace operations and
  // /search and /v1/memories are not. A JWT therefore gets kNeedsToken on the first two. With both
  // credentials configured the server token opens those two but is kUnauthorized on the memory
  // routes, which then want a JWT. That answer is 401, not kOtherUser, because a valid token has
  // already lifted the refusal based on the peer.
  const std::vector<PeerAuthRow> rows = {
      // Another user, or an owner that could not be found.
      {"other user, nothing configured",
       PeerUser::kOtherUser,
       false,
       PeerAuthConfig::kNone,
       {{"host", loopback}},
       all(kOtherUser)},
      {"other user, nothing configured, a token sent anyway",
       PeerUser::kOtherUser,
       false,
       PeerAuthConfig::kNone,
       {{"host", loopback}, {"authorization", token}},
       all(kOtherUser)},
      {"other user, token configured, none sent",
       PeerUser::kOtherUser,
       false,
       PeerAuthConfig::kToken,
       {{"host", loopback}},
       all(kOtherUser)},
      {"other user, a wrong token",
       PeerUser::kOtherUser,
       false,
       PeerAuthConfig::kToken,
       {{"host", loopback}, {"authorization", "Bearer wrong"}},
       all(kOtherUser)},
      {"other user, the token",
       PeerUser::kOtherUser,
       false,
       PeerAuthConfig::kToken,
       {{"host", loopback}, {"x-api-key", token}},
       all(kPass)},
      {"other user, a valid JSON Web Token",
       PeerUser::kOtherUser,
       false,
       PeerAuthConfig::kJwt,
       {{"host", loopback}, {"authorization", jwt}},
       {kPass, kPass, kNeedsToken, kPass, kPass, kNeedsToken}},
      {"other user, a server token where only JWTs are configured",
       PeerUser::kOtherUser,
       false,
       PeerAuthConfig::kJwt,
       {{"host", loopback}, {"authorization", token}},
       all(kOtherUser)},
      {"other user, the token where both are configured",
       PeerUser::kOtherUser,
       false,
       PeerAuthConfig::kBoth,
       {{"host", loopback}, {"authorization", token}},
       {kPass, kPass, kPass, kUnauthorized, kUnauthorized, kPass}},
      {"other user, marked local by mistake",
       PeerUser::kOtherUser,
       true,
       PeerAuthConfig::kNone,
       {{"host", loopback}},
       all(kOtherUser)},
      // The service's own user on the loopback listener.
      {"same user, nothing configured, browser-safe",
       PeerUser::kSameUser,
       true,
       PeerAuthConfig::kNone,
       {{"host", loopback}},
       all(kPass)},
      {"same user, nothing configured, a foreign host",
       PeerUser::kSameUser,
       false,
       PeerAuthConfig::kNone,
       {{"host", "evil.com"}},
       {kPass, kPass, kBrowser, kBrowser, kBrowser, kBrowser}},
      {"same user, token configured, none sent",
       PeerUser::kSameUser,
       true,
       PeerAuthConfig::kToken,
       {{"host", loopback}},
       {kPass, kPass, kUnauthorized, kUnauthorized, kUnauthorized, kUnauthorized}},
      {"same user, the token",
       PeerUser::kSameUser,
       true,
       PeerAuthConfig::kToken,
       {{"host", loopback}, {"authorization", "Token " + token}},
       all(kPass)},
      {"same user, JWT configured, none sent",
       PeerUser::kSameUser,
       true,
       PeerAuthConfig::kJwt,
       {{"host", loopback}},
       {kPass, kPass, kUnauthorized, kUnauthorized, kUnauthorized, kUnauthorized}},
      // Transports that do not ask: the socket and the file queue stay local, the plain TCP
      // server checks as before.
      {"socket or file queue, token configured",
       PeerUser::kUnchecked,
       true,
       PeerAuthConfig::kToken,
       {},
       all(kPass)},
      {"plain TCP, token configured, none sent",
       PeerUser::kUnchecked,
       false,
       PeerAuthConfig::kToken,
       {{"host", loopback}},
       {kPass, kPass, kUnauthorized, kUnauthorized, kUnauthorized, kUnauthorized}},
      {"plain TCP, nothing configured",
       PeerUser::kUnchecked,
       false,
       PeerAuthConfig::kNone,
       {{"host", loopback}},
       all(kPass)},
  };
  for (const PeerAuthRow& row : rows) {
    const AuthConfig config = peer_auth_config(row.config);
    for (std::size_t i = 0; i < kPeerAuthPaths.size(); ++i) {
      // The returned view points into the row's header map, which outlives the call to authorize.
      // A missing header gives nullopt, which is not the same as a header sent empty. The map has
      // no heterogeneous lookup, so the name is copied into a string first.
      const HeaderLookup lookup = [&row](std::string_view name) -> std::optional<std::string_view> {
        auto found = row.headers.find(std::string(name));
        if (found == row.headers.end()) return std::nullopt;
        return std::string_view(found->second);
      };
      // The peer and the transport's local mark are passed separately because they can disagree:
      // the row marked local by mistake expects the peer to win.
      const AuthDecision decision = authorize(
          config, AuthRequest{kPeerAuthPaths[i], lookup, row.local_ipc, row.peer}, kPeerAuthNow);
      const PeerAuthAnswer& expected = row.answers[i];
      // Checks the flag, status and detail separately, each labelled with row and path, so a
      // failure shows which cell of the table broke.
      EXPECT_EQ(decision.allowed, expected.status == 0) << row.name << ", " << kPeerAuthPaths[i];
      EXPECT_EQ(decision.status, expected.status) << row.name << ", " << kPeerAuthPaths[i];
      EXPECT_EQ(decision.detail, expected.detail) << row.name << ", " << kPeerAuthPaths[i];
    }
  }
}

// Passing the peer rule with a JWT must still hand the token's subject on to the handlers, or they
// could not tie the request to a user.
TEST(AuthPeerUser, AnotherUsersJwtCarriesItsSubject) {
  const std::string jwt = "Bearer " + peer_auth_jwt();
  // No host header is sent, so the host rules do not come into play and the token alone decides.
  const PeerAuthHeaders headers = {{"authorization", jwt}};
  const HeaderLookup lookup = [&headers](std::string_view name) -> std::optional<std::string_view> {
    auto found = headers.find(std::string(name));
    if (found == headers.end()) return std::nullopt;
    return std::string_view(found->second);
  };
  // Uses /search because a JWT is accepted there; on a workspace path such as /api/status the same
  // token gets a 403.
  const AuthDecision decision =
      authorize(peer_auth_config(PeerAuthConfig::kJwt),
                AuthRequest{"/search", lookup, false, PeerUser::kOtherUser}, kPeerAuthNow);
  ASSERT_TRUE(decision.allowed);
  // Stops the test here if no context was attached, since the next line dereferences it.
  ASSERT_TRUE(decision.context.has_value());
  EXPECT_EQ(decision.context->subject, "alice");
}

}  // namespace
}  // namespace kelvarin::server
