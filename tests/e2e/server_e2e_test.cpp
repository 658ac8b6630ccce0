// The memory service as its users reach it: the server program started on a temporary workspace
// and a free loopback port, driven with curl. What it answers on the router's own routes, who the
// authorization gate lets through, which configurations refuse to start, and that one workspace
// has one service.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using Answer = CurlAnswer;

// curl against the server: the status, the response headers and the body.
Answer se_curl(uint16_t port, const std::string& method, const std::string& path,
               const std::vector<std::string>& extra = {}) {
  return se_curl_url(method, "http://127.0.0.1:" + std::to_string(port) + path, extra);
}

std::string se_detail(const Answer& answer) {
  const json body = json::parse(answer.body, nullptr, false);
  return body.is_object() && body.contains("detail") ? body["detail"].get<std::string>() : "";
}

using Served = ServedWorkspace;

TEST(ServerEndToEnd, TheRouterAnswersAndOneWorkspaceHasOneService) {
  Served server;
  ASSERT_TRUE(server.listening()) << server.process().err();
  const uint16_t port = server.port();

  const Answer health = se_curl(port, "GET", "/health");
  ASSERT_EQ(health.status, 200);
  const std::string identity = common::hash::sha256_hex(fs::canonical(server.root()).string());
  EXPECT_EQ(health.body,
            json({{"status", "ok"}, {"version", "0.6.0"}, {"workspace_id", identity}}).dump());

  const Answer wrong_method = se_curl(port, "POST", "/health");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_NE(wrong_method.headers.find("\r\nallow: GET"), std::string::npos) << wrong_method.headers;
  const Answer missing = se_curl(port, "GET", "/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  const Answer invalid =
      se_curl(port, "POST", "/search", {"-H", "content-type: application/json", "-d", "{}"});
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(se_detail(invalid), "invalid request");
  const Answer head = se_curl(port, "HEAD", "/health", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body.find("workspace_id"), std::string::npos) << "no body";
  EXPECT_NE(head.headers.find("content-type: application/json"), std::string::npos);

  TempDir scratch("server-e2e-body");
  se_write(scratch.path() / "big.json", "\"" + std::string(17 * 1024 * 1024, 'a') + "\"");
  const Answer big = se_curl(port, "POST", "/add",
                             {"-H", "content-type: application/json", "--data-binary",
                              "@" + (scratch.path() / "big.json").string()});
  EXPECT_EQ(big.status, 413);

  ServerProcess second({"--project-root", server.root().string(), "--bind",
                        "127.0.0.1:" + std::to_string(se_free_port())});
  EXPECT_EQ(second.finish(false), 1);
  // The plain TCP server records no listeners with its lock: its pid is named.
  EXPECT_NE(second.err().find("a resident Kelvarin service already owns this workspace (pid " +
                              std::to_string(server.process().pid()) + ")"),
            std::string::npos)
      << second.err();

  EXPECT_EQ(server.process().finish(true), 0) << server.process().err();
}

TEST(ServerEndToEnd, AuthorizationTable) {
  Served token_server({"--server-token", "s3cret"});
  ASSERT_TRUE(token_server.listening()) << token_server.process().err();
  struct Row {
    const char* name;
    std::string path;  // "/health" is asked with GET, every other path with a JSON POST
    std::vector<std::string> headers;
    int status;
  };
  auto check = [](uint16_t port, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      std::vector<std::string> extra;
      for (const std::string& header : row.headers) {
        extra.push_back("-H");
        extra.push_back(header);
      }
      const bool get = row.path == "/health";
      if (!get) extra.insert(extra.end(), {"-H", "content-type: application/json", "-d", "{}"});
      const Answer answer = se_curl(port, get ? "GET" : "POST", row.path, extra);
      EXPECT_EQ(answer.status, row.status) << row.name << ": " << answer.body;
    }
  };
  check(token_server.port(),
        {{"health is public", "/health", {}, 200},
         {"no token", "/search", {}, 401},
         {"bare token", "/search", {"authorization: s3cret"}, 422},
         {"Bearer token", "/search", {"authorization: Bearer s3cret"}, 422},
         {"Token in x-api-key", "/search", {"x-api-key: Token s3cret"}, 422},
         {"lower-case scheme", "/search", {"authorization: bearer s3cret"}, 401},
         {"wrong authorization, right key",
          "/search",
          {"authorization: nope", "x-api-key: s3cret"},
          401},
         {"foreign host with a token", "/search", {"host: evil.com", "authorization: s3cret"}, 422},
         {"cross-site fetch",
          "/search",
          {"sec-fetch-site: cross-site", "authorization: s3cret"},
          403}});
  EXPECT_EQ(token_server.process().finish(true), 0);

  Served open_server;
  ASSERT_TRUE(open_server.listening()) << open_server.process().err();
  const std::string port = std::to_string(open_server.port());
  check(open_server.port(),
        {{"no credentials", "/search", {}, 422},
         {"foreign host", "/search", {"host: evil.com"}, 403},
         {"IPv6 loopback host", "/search", {"host: [::1]:" + port}, 422},
         {"127.0.0.2", "/search", {"host: 127.0.0.2"}, 422},
         {"user in host", "/search", {"host: user@localhost"}, 403},
         {"same origin", "/search", {"origin: http://127.0.0.1:" + port}, 422},
         {"https origin", "/search", {"origin: https://127.0.0.1:" + port}, 403},
         {"null origin", "/search", {"origin: null"}, 403}});
  EXPECT_EQ(open_server.process().finish(true), 0);
}

TEST(ServerEndToEnd, JsonWebTokensAndTenantMode) {
  TempDir settings_dir("server-e2e-settings");
  const fs::path settings = settings_dir.path() / "server.toml";
  se_write(settings, "jwt_secret = \"k3y\"\n");
  ::chmod(settings.c_str(), 0600);
  Served server({"--settings", settings.string(), "--tenant-id", "alice"});
  ASSERT_TRUE(server.listening()) << server.process().err();
  const long now = static_cast<long>(std::time(nullptr));
  auto bearer = [](const std::string& token) { return "authorization: Bearer " + token; };
  auto exp = [&](long at, const std::string& more = "") {
    return "{\"sub\":\"alice\",\"exp\":" + std::to_string(at) + more + "}";
  };
  struct Row {
    const char* name;
    std::string path;
    std::string token;
    int status;
    const char* detail;
  };
  for (const Row& row : std::vector<Row>{
           {"valid", "/search", se_jwt("k3y", exp(now + 600)), 422, "invalid request"},
           {"expired 30 s", "/search", se_jwt("k3y", exp(now - 30)), 422, "invalid request"},
           {"expired 90 s", "/search", se_jwt("k3y", exp(now - 90)), 401, "unauthorized"},
           {"no exp", "/search", se_jwt("k3y", "{\"sub\":\"alice\"}"), 401, "unauthorized"},
           {"aud", "/search", se_jwt("k3y", exp(now + 600, ",\"aud\":\"x\"")), 401, "unauthorized"},
           {"HS512 header", "/search", se_jwt("k3y", exp(now + 600), "HS512"), 401, "unauthorized"},
           {"blank sub", "/search",
            se_jwt("k3y", "{\"sub\":\"  \",\"exp\":" + std::to_string(now + 600) + "}"), 401,
            "unauthorized"},
           {"other secret", "/search", se_jwt("nope", exp(now + 600)), 401, "unauthorized"},
           {"workspace operation", "/metrics", se_jwt("k3y", exp(now + 600)), 403,
            "workspace operations require server-token authentication"},
           {"tenant mode", "/provider-memory/mcp/tools/call", se_jwt("k3y", exp(now + 600)), 403,
            "workspace MCP operations are unavailable in tenant mode"}}) {
    const bool get = row.path == "/metrics";
    const Answer answer = se_curl(server.port(), get ? "GET" : "POST", row.path,
                                  get ? std::vector<std::string>{"-H", bearer(row.token)}
                                      : std::vector<std::string>{"-H", bearer(row.token), "-H",
                                                                 "content-type: application/json",
                                                                 "-d", R"({"user_id":"alice"})"});
    EXPECT_EQ(answer.status, row.status) << row.name << ": " << answer.body;
    EXPECT_EQ(se_detail(answer), row.detail) << row.name;
  }
  EXPECT_EQ(server.process().finish(true), 0);
}

TEST(ServerEndToEnd, ConfigurationsThatMustNotStart) {
  struct Row {
    const char* name;
    std::string settings;  // the project's server.toml; empty: none
    std::vector<std::string> options;
    int status;
    std::string message;
  };
  const std::string port = std::to_string(se_free_port());
  for (const Row& row :
       std::vector<Row>{{"no workspaces",
                         "",
                         {"--max-active-workspaces", "0"},
                         1,
                         "--max-active-workspaces must be greater than zero"},
                        {"routing name in capitals",
                         "",
                         {"--segment-routing", "Coverage-Local"},
                         2,
                         "Coverage-Local"},
                        {"project-local non-loopback bind",
                         "bind = \"0.0.0.0:" + port + "\"\n",
                         {},
                         1,
                         "refusing non-localhost bind address 0.0.0.0:" + port +
                             "; pass --allow-non-loopback to opt in"},
                        {"non-loopback without authentication",
                         "",
                         {"--bind", "0.0.0.0:" + port, "--allow-non-loopback"},
                         1,
                         "--allow-non-loopback requires token or JWT authentication"},
                        {"a text for a flag",
                         "resident_http_auto_port = \"yes\"\n",
                         {},
                         1,
                         "failed to parse settings file"},
                        {"a duplicate key",
                         "bind = \"127.0.0.1:1\"\nbind = \"127.0.0.1:2\"\n",
                         {},
                         1,
                         "failed to parse settings file"}}) {
    TempDir workspace("server-e2e-refused");
    if (!row.settings.empty())
      se_write(workspace.path() / ".kelvarin" / "server.toml", row.settings);
    std::vector<std::string> args{"--project-root", workspace.path().string()};
    args.insert(args.end(), row.options.begin(), row.options.end());
    ServerProcess process(args);
    EXPECT_EQ(process.finish(false), row.status) << row.name << ": " << process.err();
    EXPECT_NE(process.err().find(row.message), std::string::npos)
        << row.name << ": " << process.err();
  }
}

TEST(ServerEndToEnd, TheCommandLineAndTheTokenFileWinAndABlankTokenIsNone) {
  TempDir workspace("server-e2e-token");
  se_write(workspace.path() / "token.txt", "  from-file \n");
  ::chmod((workspace.path() / "token.txt").c_str(), 0600);
  se_write(workspace.path() / ".kelvarin" / "server.toml",
           "bind = \"127.0.0.1:1\"\nserver_token = \"inline\"\nserver_token_file = \"" +
               (workspace.path() / "token.txt").string() + "\"\n");
  ::chmod((workspace.path() / ".kelvarin" / "server.toml").c_str(), 0600);
  const uint16_t port = se_free_port();
  ServerProcess process(
      {"--project-root", workspace.path().string(), "--bind", "127.0.0.1:" + std::to_string(port)});
  // The explicit --bind wins over the file's bind.
  ASSERT_TRUE(process.wait_for("Kelvarin server listening on 127.0.0.1:" + std::to_string(port)))
      << process.err();
  auto post = [&](const std::string& token) {
    return se_curl(port, "POST", "/search",
                   {"-H", "authorization: " + token, "-H", "content-type: application/json", "-d",
                    "{}"})
        .status;
  };
  EXPECT_EQ(post("from-file"), 422);
  EXPECT_EQ(post("inline"), 401);
  EXPECT_EQ(process.finish(true), 0);

  // A token of blanks is no token: a non-loopback bind then has no authentication.
  TempDir blank("server-e2e-blank");
  ServerProcess refused({"--project-root", blank.path().string(), "--server-token", "   ", "--bind",
                         "0.0.0.0:" + std::to_string(port), "--allow-non-loopback"});
  EXPECT_EQ(refused.finish(false), 1);
  EXPECT_NE(refused.err().find("requires token or JWT authentication"), std::string::npos)
      << refused.err();
}

}  // namespace
}  // namespace kelvarin::testing
