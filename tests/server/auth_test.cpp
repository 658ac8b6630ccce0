// Request authorization: the browser check (Host, Origin, Sec-Fetch-Site), the server token in
// its three forms and two headers, JSON Web Tokens minted here with HMAC-SHA-256, the order in
// which authorize decides, and the tenant check that handlers run on a request body.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/auth.hpp"
#include "server/jwt_mint.hpp"

namespace kelvarin::server {
namespace {

// The clock for every check in this file. Payloads written as raw JSON carry 1800003600, which is
// this value plus one hour, so changing it means changing them too.
constexpr int64_t kAuthTestNow = 1'800'000'000;
// The token comparison table spells this value and its near misses out as literals, so the two
// have to change together.
constexpr std::string_view kAuthTestToken = "s3cret-token";
constexpr std::string_view kAuthTestSecret = "jwt-signing-secret";

using AuthTestHeaders = std::map<std::string, std::string>;

// A lookup over a fixed header map, as the router gives one per request.
HeaderLookup auth_test_lookup(const AuthTestHeaders& headers) {
  // Captures the map by reference and returns views into it, so the map must outlive the lookup. A
  // map built in the argument list of a call is fine, as it lives until the full expression ends.
  return [&headers](std::string_view name) -> std::optional<std::string_view> {
    auto it = headers.find(std::string(name));
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->second);
  };
}

// A token over the given header and payload JSON texts, signed with `md` (SHA-256 for HS256).
std::string auth_test_mint_raw(std::string_view header, std::string_view payload,
                               std::string_view secret = kAuthTestSecret,
                               const EVP_MD* md = EVP_sha256()) {
  return jwt_test_mint_raw(header, payload, secret, md);
}

// Signs claims given as JSON. Tests that need a malformed payload or another header go through
// auth_test_mint_raw, because a JSON value cannot express broken text.
std::string auth_test_mint(const nlohmann::json& claims) {
  return auth_test_mint_raw(R"({"alg":"HS256","typ":"JWT"})", claims.dump());
}

// Expires one hour after the fixed clock, so a test that varies the subject is not decided by the
// expiry.
std::string auth_test_valid_jwt(std::string_view subject = "alice") {
  return auth_test_mint({{"sub", subject}, {"exp", kAuthTestNow + 3600}});
}

// Runs authorize at the fixed time and leaves the request's peer field at its default. Cases that
// depend on whose connection it is are in auth_peer_test.cpp.
AuthDecision auth_test_run(const AuthConfig& config, std::string_view path,
                           const AuthTestHeaders& headers, bool local_ipc = false) {
  return authorize(config, AuthRequest{path, auth_test_lookup(headers), local_ipc}, kAuthTestNow);
}

// Sets only the server token. The JWT secret and tenant stay unset, and tests that need them add
// them to the returned copy.
AuthConfig auth_test_token_config() {
  AuthConfig config;
  config.server_token = std::string(kAuthTestToken);
  return config;
}

AuthConfig auth_test_jwt_config() {
  AuthConfig config;
  config.jwt_secret = std::string(kAuthTestSecret);
  return config;
}

// ---- browser check ------------------------------------------------------------------------------

struct AuthHostCase {
  // The Host header exactly as sent, before any parsing.
  std::string host;
  // Expected result when the second argument of browser_request_allowed is false, meaning no
  // credential is configured: the host must then be a loopback name or address.
  bool allowed_without_auth;
  // Expected result when that argument is true: a foreign host is accepted, but one that does not
  // parse as a bare host with an optional port is still refused.
  bool allowed_with_auth;
};

TEST(BrowserRequestAllowed, HostHeaderTable) {
  const std::vector<AuthHostCase> cases = {
      {"localhost:8080", true, true},
      {"localhost", true, true},
      {"LocalHost:8080", true, true},
      {"[::1]:8080", true, true},
      {"[::1]", true, true},
      {"[0:0:0:0:0:0:0:1]:9", true, true},
      {"[0000::0001]", true, true},
      {"127.0.0.1:8080", true, true},
      {"127.0.0.2", true, true},
      {"127.1", true, true},
      {"127.0.0.1.", true, true},
      {"2130706433", true, true},
      {"0x7f.1", true, true},
      {"0177.0.0.1", true, true},
      {"local%68ost", true, true},
      {"local\thost:8080", true, true},  // the URL parser drops tabs
      {"localhost:", true, true},
      // Dot segments resolve: "http://localhost/./" and "http://localhost/a/../" have path "/".
      {"localhost/.", true, true},
      {"localhost/a/%2e%2E", true, true},
      {"localhost/./", false, false},
      {"evil.com", false, true},
      {"evil.com:8080", false, true},
      {"128.0.0.1", false, true},
      {"[::2]", false, true},
      {"[::ffff:127.0.0.1]", false, true},
      {"localhost.evil.com", false, true},
      {"127.0.0.1.evil.com", false, true},
      {"localhost.", false, true},
      {"user@localhost", false, false},
      {"user:pw@localhost", false, false},
      {"localhost/path", false, false},
      {"localhost/a/b", false, false},
      {"localhost?x=1", false, false},
      {"localhost?", false, false},
      {"localhost#frag", false, false},
      {"localhost:99999", false, false},
      {"localhost:80a", false, false},
      {"local host", false, false},
      {"localhost\x01", false, false},
      {"localhost\xc3\xa9", false, false},
      {"256.0.0.1", false, false},
      {"1.2.3.4.5", false, false},
      {"example.08", false, false},
      {"[::1", false, false},
      {"[::1:]", false, false},
      {"[1:2:3:4:5:6:7:8:9]", false, false},
      {":8080", false, false},
      {"", false, false},
  };
  for (const AuthHostCase& c : cases) {
    const AuthTestHeaders headers = {{"host", c.host}};
    // Each host is asked twice, since the flag changes the answer for foreign hosts but not for
    // malformed ones.
    EXPECT_EQ(browser_request_allowed(auth_test_lookup(headers), false), c.allowed_without_auth)
        << "host " << c.host;
    EXPECT_EQ(browser_request_allowed(auth_test_lookup(headers), true), c.allowed_with_auth)
        << "host " << c.host << " with authentication";
  }
}

TEST(BrowserRequestAllowed, NoHostHeaderSkipsTheHostRules) {
  // Clients other than browsers may send neither Host nor Origin, and they must not be locked out.
  // A default-constructed HeaderLookup has to give the same answer as one that finds nothing.
  EXPECT_TRUE(browser_request_allowed(auth_test_lookup({}), false));
  EXPECT_TRUE(browser_request_allowed(HeaderLookup(), false));
}

struct AuthOriginCase {
  std::string host;
  std::string origin;
  bool allowed;
};

TEST(BrowserRequestAllowed, OriginTable) {
  const std::vector<AuthOriginCase> cases = {
      {"localhost:8080", "http://localhost:8080", true},
      {"localhost:8080", "http://localhost:8080/", true},
      {"localhost:8080", "HTTP://LOCALHOST:8080", true},
      {"localhost", "http://localhost:80", true},  // the default port filled in on both sides
      {"localhost:80", "http://localhost", true},
      {"[::1]:8080", "http://[0::1]:8080", true},
      {"localhost:8080", "http://localhost:8081", false},
      {"localhost:8080", "https://localhost:8080", false},
      {"localhost:443", "https://localhost", false},
      {"localhost:8080", "null", false},
      {"localhost:8080", "", false},
      {"localhost:8080", "http://127.0.0.1:8080", false},
      {"localhost:8080", "http://evil.com:8080", false},
      {"localhost:8080", "http://localhost:8080/page", false},
      {"localhost:8080", "http://localhost:8080?q", false},
      {"localhost:8080", "http://user@localhost:8080", false},
      {"localhost:8080", "ws://localhost:8080", false},
      {"localhost:8080", "file:///tmp", false},
  };
  for (const AuthOriginCase& c : cases) {
    // Every host in the table is a loopback one that passes on its own, so a refusal can only come
    // from the origin.
    const AuthTestHeaders headers = {{"host", c.host}, {"origin", c.origin}};
    EXPECT_EQ(browser_request_allowed(auth_test_lookup(headers), false), c.allowed)
        << "host " << c.host << " origin " << c.origin;
  }
}

// With no Host there is nothing to compare the origin with, so the request is refused, and
// configuring a credential does not change that. Without the Origin header the same request would
// pass.
TEST(BrowserRequestAllowed, OriginWithoutHostIsRefused) {
  const AuthTestHeaders headers = {{"origin", "http://localhost:8080"}};
  EXPECT_FALSE(browser_request_allowed(auth_test_lookup(headers), false));
  EXPECT_FALSE(browser_request_allowed(auth_test_lookup(headers), true));
}

// The comparison is exact: only the literal "cross-site" is refused. A different case or a
// trailing blank makes it another value, which passes.
TEST(BrowserRequestAllowed, FetchSiteTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"cross-site", false}, {"same-origin", true}, {"same-site", true},
      {"none", true},        {"Cross-Site", true},  {"cross-site ", true},
  };
  for (const auto& [value, allowed] : cases) {
    // The loopback host and the absent origin pass by themselves, which leaves sec-fetch-site to
    // decide.
    const AuthTestHeaders headers = {{"host", "localhost:8080"}, {"sec-fetch-site", value}};
    EXPECT_EQ(browser_request_allowed(auth_test_lookup(headers), false), allowed) << value;
  }
}

// ---- paths and token comparison -----------------------------------------------------------------

TEST(AuthWorkspacePaths, Table) {
  // Paths compare by case, and some entries match whole while others match as a prefix ending in a
  // slash. So "/api/sessions/abc/events" is a workspace operation but "/api/sessionsx" is not, and
  // "/integrations/openclaw/hooks" without anything after it is not one either. A path that drops
  // out of this set is no longer closed to JWT callers.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/metrics", true},
      {"/api/status", true},
      {"/api/events", true},
      {"/api/metrics", true},
      {"/api/sessions", true},
      {"/api/sessions/abc/events", true},
      {"/api/timeseries", true},
      {"/api/integrations", true},
      {"/provider-memory/mcp/documents/upsert", true},
      {"/provider-memory/mcp/tools/call", true},
      {"/integrations/openclaw/hooks/agent", true},
      {"/search", false},
      {"/metrics/", false},
      {"/Metrics", false},
      {"/api/sessionsx", false},
      {"/integrations/openclaw/hooks", false},
      {"/provider-memory/search", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(is_workspace_operation_path(path), expected) << path;
  }
}

// Accepts the bare token or one after "Bearer " or "Token ", with that exact case and a single
// space. In "Bearer  s3cret-token" the second space stays part of the token, so the comparison
// fails. The near misses cover a token one character short, one character long, and of equal
// length with a different last character.
TEST(AuthTokenIsValid, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"s3cret-token", true},
      {"Bearer s3cret-token", true},
      {"Token s3cret-token", true},
      {"bearer s3cret-token", false},
      {"token s3cret-token", false},
      {"Bearer  s3cret-token", false},
      {"Bearer", false},
      {"", false},
      {"s3cret-toke", false},
      {"s3cret-token ", false},
      {" s3cret-token", false},
      {"s3cret-tokem", false},
      {"Basic s3cret-token", false},
  };
  for (const auto& [presented, expected] : cases) {
    EXPECT_EQ(token_is_valid(presented, kAuthTestToken), expected) << presented;
  }
}

// ---- authorize ----------------------------------------------------------------------------------

TEST(AuthAuthorize, NothingConfiguredPassesLoopbackAndRefusesForeignHosts) {
  // With no credential configured the browser check is the only gate, so a loopback host or no
  // host at all passes and a foreign host gets 403.
  AuthConfig none;
  EXPECT_TRUE(auth_test_run(none, "/search", {{"host", "localhost:8080"}}).allowed);
  EXPECT_TRUE(auth_test_run(none, "/search", {}).allowed);
  AuthDecision foreign = auth_test_run(none, "/search", {{"host", "evil.com"}});
  EXPECT_FALSE(foreign.allowed);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.detail, "browser origin or host is not allowed");
  // With a server token the foreign host passes the browser check and then needs the token.
  AuthDecision needs_token = auth_test_run(auth_test_token_config(), "/search", {{"host", "evil"}});
  // 401 instead of 403 shows that the request got past the host check and failed on the missing
  // token.
  EXPECT_EQ(needs_token.status, 401);
  EXPECT_EQ(needs_token.detail, "unauthorized");
  EXPECT_TRUE(auth_test_run(auth_test_token_config(), "/search",
                            {{"host", "evil.com"}, {"x-api-key", std::string(kAuthTestToken)}})
                  .allowed);
}

// Public paths answer under every configuration, even for a foreign host. The dashboard is matched
// as itself or with a slash after it, so "/dashboardx" and "/healthz" do not become public by
// sharing a prefix.
TEST(AuthAuthorize, PublicPaths) {
  const AuthTestHeaders foreign = {{"host", "evil.com"}};
  for (const AuthConfig& config :
       {AuthConfig{}, auth_test_token_config(), auth_test_jwt_config()}) {
    EXPECT_TRUE(auth_test_run(config, "/health", foreign).allowed);
    EXPECT_TRUE(auth_test_run(config, "/dashboard", foreign).allowed);
    EXPECT_TRUE(auth_test_run(config, "/dashboard/app.js", foreign).allowed);
  }
  // The same path is refused by two different gates: with a token configured it lacks the
  // credential (401), and with nothing configured it fails on its foreign host (403).
  AuthDecision not_public = auth_test_run(auth_test_token_config(), "/dashboardx", {});
  EXPECT_FALSE(not_public.allowed);
  EXPECT_EQ(not_public.status, 401);
  EXPECT_EQ(auth_test_run(AuthConfig{}, "/dashboardx", foreign).status, 403);
  EXPECT_EQ(auth_test_run(AuthConfig{}, "/healthz", foreign).status, 403);
}

// Sets up several reasons to refuse at once: tenant mode on a workspace MCP path, a foreign host,
// a cross-site mark and no credential. The local mark must win over all of them. This holds with
// the peer field at its default; a connection known to be another user's is refused even when
// marked local.
TEST(AuthAuthorize, LocalTransportSkipsEveryCheck) {
  AuthConfig config = auth_test_token_config();
  config.jwt_secret = std::string(kAuthTestSecret);
  config.tenant_id = "acme";
  const AuthTestHeaders hostile = {{"host", "evil.com"}, {"sec-fetch-site", "cross-site"}};
  AuthDecision decision = auth_test_run(config, "/provider-memory/mcp/tools/call", hostile, true);
  EXPECT_TRUE(decision.allowed);
  // No token was read, so there is no subject, and tenant_check will not hold the body to one.
  EXPECT_FALSE(decision.context.has_value());
}

// The browser check runs before credentials are looked at. If the order were reversed, a page on
// another site could use a token that the browser attaches for it.
TEST(AuthAuthorize, CrossSiteIsRefusedEvenWithAValidToken) {
  const AuthTestHeaders headers = {{"host", "localhost:8080"},
                                   {"sec-fetch-site", "cross-site"},
                                   {"authorization", std::string(kAuthTestToken)}};
  AuthDecision decision = auth_test_run(auth_test_token_config(), "/search", headers);
  EXPECT_EQ(decision.status, 403);
  EXPECT_EQ(decision.detail, "browser origin or host is not allowed");
}

// Headers to send with only the server token configured, and whether they should open the path.
struct AuthCredentialCase {
  AuthTestHeaders headers;
  bool allowed;
};

// If an authorization header is present, it alone is judged: a wrong or even empty one is refused
// although x-api-key holds the right token. The key header is read only when authorization is
// absent, and it takes the same three forms. A tab after "Bearer" does not count as the separating
// space.
TEST(AuthAuthorize, ServerTokenFormsAndHeaders) {
  const std::string token(kAuthTestToken);
  const std::vector<AuthCredentialCase> cases = {
      {{{"authorization", token}}, true},
      {{{"authorization", "Bearer " + token}}, true},
      {{{"authorization", "Token " + token}}, true},
      {{{"x-api-key", token}}, true},
      {{{"x-api-key", "Bearer " + token}}, true},
      {{{"x-api-key", "Token " + token}}, true},
      {{{"authorization", "bearer " + token}}, false},
      {{{"authorization", "token " + token}}, false},
      {{{"x-api-key", "bearer " + token}}, false},
      {{{"authorization", "wrong"}, {"x-api-key", token}}, false},
      {{{"authorization", ""}, {"x-api-key", token}}, false},
      {{{"authorization", token + "\x80"}}, false},
      {{{"authorization", "Bearer\t" + token}}, false},
      {{}, false},
  };
  for (const AuthCredentialCase& c : cases) {
    // One ordinary path and one workspace operation. With only the server token configured, both
    // must answer alike.
    for (std::string_view path : {"/search", "/metrics"}) {
      AuthDecision decision = auth_test_run(auth_test_token_config(), path, c.headers);
      EXPECT_EQ(decision.allowed, c.allowed) << path << " " << c.headers.begin()->second;
      if (!c.allowed) {
        EXPECT_EQ(decision.status, 401);
        EXPECT_EQ(decision.detail, "unauthorized");
      }
      // The server token names no user, so even an accepted request carries no context.
      EXPECT_FALSE(decision.context.has_value());
    }
  }
}

// The blanks around the name are kept on purpose. tenant_check compares the subject with user_id
// exactly, so trimming here would change which bodies match.
TEST(AuthAuthorize, JwtAttachesTheSubject) {
  const AuthTestHeaders headers = {{"authorization", "Bearer " + auth_test_valid_jwt(" alice ")}};
  AuthDecision decision = auth_test_run(auth_test_jwt_config(), "/search", headers);
  ASSERT_TRUE(decision.allowed);
  ASSERT_TRUE(decision.context.has_value());
  EXPECT_EQ(decision.context->subject, " alice ");  // as the token holds it, not trimmed
}

// A JWT identifies a user, not the operator of the workspace. The token itself is valid, so the
// answer is 403 with its own detail and not the 401 given for a bad credential.
TEST(AuthAuthorize, JwtOnAWorkspaceOperationNeedsTheServerToken) {
  const AuthTestHeaders headers = {{"authorization", "Bearer " + auth_test_valid_jwt()}};
  for (std::string_view path : {"/metrics", "/api/sessions/s1/events", "/api/status"}) {
    AuthDecision decision = auth_test_run(auth_test_jwt_config(), path, headers);
    EXPECT_EQ(decision.status, 403) << path;
    EXPECT_EQ(decision.detail, "workspace operations require server-token authentication");
  }
}

// One authorization header tried on /search with only the JWT secret configured.
struct AuthJwtCase {
  std::string name;
  std::string authorization;  // the whole header; empty for none
  bool allowed;
};

// Covers the expiry leeway, the claims, the algorithm, the signature and the header's form. The
// leeway is 60 seconds inclusive: a token that expired at now - 60 is accepted and one at now - 61
// is refused. An aud claim causes a refusal, while nbf is ignored.
TEST(AuthAuthorize, JwtTable) {
  const std::string signed_header = R"({"alg":"HS256","typ":"JWT"})";
  const std::string valid = auth_test_valid_jwt();
  std::string tampered = valid;
  // Picks a letter that is sure to differ from the present one. An HS256 signature is 32 bytes, or
  // 43 base64url characters, so the last character holds four signature bits and two spare zero
  // bits. Putting 'A' over another letter changes those six bits, while 'B' over 'A' only sets a
  // spare bit, and that must be refused as well.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  // The HS512 row is signed correctly for its own header, so only the algorithm rule can refuse
  // it; the next row has the opposite mismatch. The form of the header is strict too: "Bearer " in
  // that case, exactly three parts, no padding and no trailing blank.
  const std::vector<AuthJwtCase> cases = {
      {"valid", "Bearer " + valid, true},
      {"expired 30 s ago", "Bearer " + auth_test_mint({{"sub", "a"}, {"exp", kAuthTestNow - 30}}),
       true},
      {"expired 60 s ago", "Bearer " + auth_test_mint({{"sub", "a"}, {"exp", kAuthTestNow - 60}}),
       true},
      {"expired 61 s ago", "Bearer " + auth_test_mint({{"sub", "a"}, {"exp", kAuthTestNow - 61}}),
       false},
      {"expired 90 s ago", "Bearer " + auth_test_mint({{"sub", "a"}, {"exp", kAuthTestNow - 90}}),
       false},
      {"no exp", "Bearer " + auth_test_mint({{"sub", "a"}}), false},
      {"exp as text",
       "Bearer " + auth_test_mint({{"sub", "a"}, {"exp", std::to_string(kAuthTestNow + 60)}}),
       false},
      {"with aud",
       "Bearer " + auth_test_mint({{"sub", "a"}, {"exp", kAuthTestNow + 60}, {"aud", "x"}}), false},
      {"nbf in the future is not checked",
       "Bearer " +
           auth_test_mint({{"sub", "a"}, {"exp", kAuthTestNow + 60}, {"nbf", kAuthTestNow + 30}}),
       true},
      {"HS512",
       "Bearer " + auth_test_mint_raw(R"({"alg":"HS512","typ":"JWT"})",
                                      R"({"sub":"a","exp":1800003600})", kAuthTestSecret,
                                      EVP_sha512()),
       false},
      {"HS512 header over an HS256 signature",
       "Bearer " + auth_test_mint_raw(R"({"alg":"HS512"})", R"({"sub":"a","exp":1800003600})"),
       false},
      {"alg none", "Bearer " + auth_test_mint_raw(R"({"alg":"none"})", R"({"sub":"a"})"), false},
      {"header without alg",
       "Bearer " + auth_test_mint_raw(R"({"typ":"JWT"})", R"({"sub":"a","exp":1800003600})"),
       false},
      {"blank sub", "Bearer " + auth_test_valid_jwt(" \t "), false},
      {"empty sub", "Bearer " + auth_test_valid_jwt(""), false},
      {"numeric sub", "Bearer " + auth_test_mint({{"sub", 5}, {"exp", kAuthTestNow + 60}}), false},
      {"no sub", "Bearer " + auth_test_mint({{"exp", kAuthTestNow + 60}}), false},
      {"bad signature", "Bearer " + tampered, false},
      {"other secret",
       "Bearer " + auth_test_mint_raw(signed_header, R"({"sub":"a","exp":1800003600})", "other"),
       false},
      {"garbage", "Bearer not.a.jwt", false},
      {"two parts", "Bearer abc.def", false},
      {"four parts", "Bearer " + valid + ".x", false},
      {"padded", "Bearer " + valid + "=", false},
      {"payload not an object", "Bearer " + auth_test_mint_raw(signed_header, "[1]"), false},
      {"lower-case scheme", "bearer " + valid, false},
      {"no scheme", valid, false},
      {"trailing blank", "Bearer " + valid + " ", false},
      {"no header", "", false},
  };
  for (const AuthJwtCase& c : cases) {
    AuthTestHeaders headers;
    // An empty string means the header is left out, not sent with an empty value.
    if (!c.authorization.empty()) headers["authorization"] = c.authorization;
    AuthDecision decision = auth_test_run(auth_test_jwt_config(), "/search", headers);
    EXPECT_EQ(decision.allowed, c.allowed) << c.name;
    // Every refusal gives the same status and detail, so the reply does not tell the caller
    // whether the signature, a claim or the form was at fault.
    if (!c.allowed) {
      EXPECT_EQ(decision.status, 401) << c.name;
      EXPECT_EQ(decision.detail, "unauthorized") << c.name;
    }
  }
}

// The x-api-key header may carry the server token, even with a "Bearer " prefix, but a JWT counts
// only in authorization.
TEST(AuthAuthorize, JwtIsNotReadFromXApiKey) {
  const AuthTestHeaders headers = {{"x-api-key", "Bearer " + auth_test_valid_jwt()}};
  EXPECT_EQ(auth_test_run(auth_test_jwt_config(), "/search", headers).status, 401);
}

// With both configured, the paths are split between the credentials. Workspace operations take the
// server token, and a JWT there gets 403. Other protected paths take the JWT, and the server token
// there gets 401, so it cannot stand in for a user.
TEST(AuthAuthorize, ServerTokenAndJwtSecretTogether) {
  AuthConfig config = auth_test_token_config();
  config.jwt_secret = std::string(kAuthTestSecret);
  const AuthTestHeaders token = {{"authorization", "Bearer " + std::string(kAuthTestToken)}};
  const AuthTestHeaders jwt = {{"authorization", "Bearer " + auth_test_valid_jwt()}};

  EXPECT_TRUE(auth_test_run(config, "/metrics", token).allowed);
  AuthDecision token_on_search = auth_test_run(config, "/search", token);
  EXPECT_EQ(token_on_search.status, 401);
  EXPECT_EQ(token_on_search.detail, "unauthorized");

  AuthDecision jwt_on_search = auth_test_run(config, "/search", jwt);
  ASSERT_TRUE(jwt_on_search.allowed);
  EXPECT_EQ(jwt_on_search.context->subject, "alice");
  EXPECT_EQ(auth_test_run(config, "/metrics", jwt).status, 403);
  // Without any credential the answer is 401, unlike the 403 for a JWT that is valid but of the
  // wrong kind.
  EXPECT_EQ(auth_test_run(config, "/metrics", {}).status, 401);
}

// In tenant mode the workspace MCP paths are closed over TCP even to a caller with the right
// token, because they are not limited to one tenant. The detail differs from the other 403
// answers, so the test can tell which rule refused.
TEST(AuthAuthorize, TenantModeRefusesWorkspaceMcpOverTcp) {
  AuthConfig config = auth_test_token_config();
  config.tenant_id = "";  // an empty tenant still switches tenant mode on
  const AuthTestHeaders token = {{"authorization", std::string(kAuthTestToken)}};
  for (std::string_view path :
       {"/provider-memory/mcp/tools/call", "/provider-memory/mcp/documents/upsert"}) {
    AuthDecision tcp = auth_test_run(config, path, token);
    EXPECT_EQ(tcp.status, 403) << path;
    EXPECT_EQ(tcp.detail, "workspace MCP operations are unavailable in tenant mode");
    // The local transport stays open in tenant mode and needs no token, as the empty headers show.
    EXPECT_TRUE(auth_test_run(config, path, {}, /*local_ipc=*/true).allowed) << path;
  }
  // /metrics is a workspace operation as well, but tenant mode closes only the MCP paths.
  EXPECT_TRUE(auth_test_run(config, "/metrics", token).allowed);
  // The same token and path pass once no tenant is set, which pins the refusal on the tenant
  // setting.
  AuthConfig no_tenant = auth_test_token_config();
  EXPECT_TRUE(auth_test_run(no_tenant, "/provider-memory/mcp/tools/call", token).allowed);
}

// ---- validate_jwt -------------------------------------------------------------------------------

TEST(JwtValidate, ReturnsTheClaims) {
  // validate_jwt takes the bare token; removing the "Bearer " prefix is left to its caller.
  Result<Claims> claims = validate_jwt(auth_test_valid_jwt("bob"), kAuthTestSecret, kAuthTestNow);
  ASSERT_TRUE(claims.ok()) << claims.error().message();
  EXPECT_EQ(claims->sub, "bob");
}

// Validation keeps its HMAC keyed between calls; a change of secret must re-key it.
TEST(JwtValidate, AlternatingSecretsOnOneThread) {
  const std::string under_a = auth_test_valid_jwt();
  const std::string under_b =
      auth_test_mint_raw(R"({"alg":"HS256"})", R"({"sub":"b","exp":1800003600})", "secret-b");
  // Each round uses the secrets in the order first, second, second, first, so the key is changed
  // in both directions and also reused unchanged. The refusals matter as much as the passes: with
  // a stale key, under_a would still verify when asked about "secret-b".
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(validate_jwt(under_a, kAuthTestSecret, kAuthTestNow).ok());
    EXPECT_FALSE(validate_jwt(under_a, "secret-b", kAuthTestNow).ok());
    EXPECT_TRUE(validate_jwt(under_b, "secret-b", kAuthTestNow).ok());
    EXPECT_FALSE(validate_jwt(under_b, kAuthTestSecret, kAuthTestNow).ok());
  }
}

TEST(JwtValidate, RefusesNonCanonicalBase64url) {
  const std::string valid = auth_test_valid_jwt();
  const size_t dot = valid.find('.');
  std::string header_b64 = valid.substr(0, dot);
  // Keeps the dot, so a changed header can be put back in front of the payload and signature as it
  // is.
  std::string rest = valid.substr(dot);
  // '+' and '/' belong to the other alphabet, '=' is padding.
  for (std::string bad : {header_b64 + "=", header_b64 + "==", "+" + header_b64.substr(1),
                          header_b64.substr(0, header_b64.size() - 1) + "/"}) {
    EXPECT_FALSE(validate_jwt(bad + rest, kAuthTestSecret, kAuthTestNow).ok()) << bad;
  }
  // An empty string has no parts at all, and ".." has the right three but all of them empty. Both
  // must end in an error.
  EXPECT_FALSE(validate_jwt("", kAuthTestSecret, kAuthTestNow).ok());
  EXPECT_FALSE(validate_jwt("..", kAuthTestSecret, kAuthTestNow).ok());
}

// The expiry must be a JSON integer. The value 1.9e9 lies after the fixed clock, so it is refused
// for being a floating-point number and not for being expired.
TEST(JwtValidate, RefusesNonIntegerExpiry) {
  for (std::string payload :
       {R"({"sub":"a","exp":null})", R"({"sub":"a","exp":1.9e9})", R"({"sub":"a","exp":true})"}) {
    std::string token = auth_test_mint_raw(R"({"alg":"HS256"})", payload);
    EXPECT_FALSE(validate_jwt(token, kAuthTestSecret, kAuthTestNow).ok()) << payload;
  }
  // A far-future unsigned expiry is fine.
  std::string far =
      auth_test_mint_raw(R"({"alg":"HS256"})", R"({"sub":"a","exp":18446744073709551615})");
  // This expiry is 2^64 - 1, which does not fit a signed 64-bit integer. Converted carelessly it
  // would become -1 and look long expired.
  EXPECT_TRUE(validate_jwt(far, kAuthTestSecret, kAuthTestNow).ok());
}

// The payloads are an object without its closing brace, an empty text and a byte that is not valid
// UTF-8. All are signed with the right secret, so the signature check does not hide the parsing,
// which must return an error.
TEST(JwtValidate, RefusesInvalidJson) {
  for (std::string payload : {R"({"sub":"a","exp":1800003600)", "", "\xff"}) {
    std::string token = auth_test_mint_raw(R"({"alg":"HS256"})", payload);
    EXPECT_FALSE(validate_jwt(token, kAuthTestSecret, kAuthTestNow).ok());
  }
}

// ---- tenant_check -------------------------------------------------------------------------------

struct AuthTenantCase {
  std::string name;
  // Unset means tenant mode is off. An empty string is a set tenant, and no user_id can satisfy
  // it.
  std::optional<std::string> tenant;
  // The subject a JWT would have supplied; unset when the request carries no context.
  std::optional<std::string> subject;
  nlohmann::json body;
  // The message tenant_check should return, or nullopt when the body is accepted.
  std::optional<std::string> refusal;
};

// The subject is compared with user_id first and the tenant after it, so a body that fails both
// reports the user message. Both comparisons are exact, without trimming or case folding, and a
// user_id that is missing, blank or not a string is refused even where it would equal a blank
// subject or tenant. With neither configured the body is not examined, so an array passes.
TEST(TenantCheck, Table) {
  const std::string user = "user is not authorized";
  const std::string tenant = "tenant is not authorized";
  const std::vector<AuthTenantCase> cases = {
      {"nothing configured, any body", std::nullopt, std::nullopt, nlohmann::json::array(),
       std::nullopt},
      {"nothing configured, no user", std::nullopt, std::nullopt, {{"x", 1}}, std::nullopt},
      {"subject matches", std::nullopt, "alice", {{"user_id", "alice"}}, std::nullopt},
      {"subject mismatch", std::nullopt, "alice", {{"user_id", "bob"}}, user},
      {"subject differs in case", std::nullopt, "alice", {{"user_id", "Alice"}}, user},
      {"subject not trimmed", std::nullopt, "alice", {{"user_id", "alice "}}, user},
      {"subject, missing user_id", std::nullopt, "alice", {{"x", 1}}, user},
      {"subject, numeric user_id", std::nullopt, "alice", {{"user_id", 7}}, user},
      {"subject, body not an object", std::nullopt, "alice", "alice", user},
      {"blank subject and blank user_id", std::nullopt, "  ", {{"user_id", "  "}}, user},
      {"tenant matches", "acme", std::nullopt, {{"user_id", "acme"}}, std::nullopt},
      {"tenant mismatch", "acme", std::nullopt, {{"user_id", "other"}}, tenant},
      {"tenant, missing user_id", "acme", std::nullopt, nlohmann::json::object(), tenant},
      {"empty tenant, empty user_id", "", std::nullopt, {{"user_id", ""}}, tenant},
      {"tenant, blank user_id", "acme", std::nullopt, {{"user_id", " "}}, tenant},
      {"both match", "alice", "alice", {{"user_id", "alice"}}, std::nullopt},
      {"subject matches, tenant differs", "acme", "alice", {{"user_id", "alice"}}, tenant},
      {"both, missing user_id", "acme", "alice", {{"x", 1}}, user},
  };
  for (const AuthTenantCase& c : cases) {
    AuthConfig config;
    config.tenant_id = c.tenant;
    std::optional<AuthContext> context;
    // Builds a context only when the case has a subject. A blank subject still makes one, and is
    // then refused.
    if (c.subject) context = AuthContext{*c.subject};
    EXPECT_EQ(tenant_check(config, c.body, context), c.refusal) << c.name;
  }
}

}  // namespace
}  // namespace kelvarin::server
