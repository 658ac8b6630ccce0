// The real resident service's loopback listener against the users of one machine: another Unix
// user (made for the test) is refused on the memory, dashboard and OpenClaw routes while the
// owner's own requests over the same listener keep working; with a server token the owner
// presents it too. And a second resident for the workspace says who owns it and where it listens.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kRpToken = "rp-token-0123456789";

// A Unix user of its own for the test's run, removed again at the end.
class RpUser {
 public:
  // A reason to skip when no user can be made here, else none.
  std::optional<std::string> create() {
    if (::geteuid() != 0) return "making a second Unix user needs root";
    for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/bin/setpriv"}) {
      if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing";
    }
    name_ = "klvpeer" + std::to_string(::getpid());
    const ProgramRun made =
        run_program("/usr/sbin/useradd",
                    {"--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name_});
    if (made.status != 0) return "useradd failed: " + made.err;
    made_ = true;
    const passwd* entry = ::getpwnam(name_.c_str());
    if (entry == nullptr) return "the new user cannot be looked up";
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    return std::nullopt;
  }
  ~RpUser() {
    if (made_) run_program("/usr/sbin/userdel", {name_});
  }

  // curl run as this user.
  CurlAnswer curl(const std::string& method, const std::string& url,
                  const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args{"--reuid=" + std::to_string(uid_),
                                  "--regid=" + std::to_string(gid_),
                                  "--clear-groups",
                                  "/usr/bin/curl",
                                  "-s",
                                  "-D",
                                  "-",
                                  "-X",
                                  method,
                                  "-H",
                                  "Expect:"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    const ProgramRun run = run_program("/usr/bin/setpriv", args);
    CurlAnswer answer;
    const std::size_t split = run.out.find("\r\n\r\n");
    answer.headers = run.out.substr(0, split);
    if (split != std::string::npos) answer.body = run.out.substr(split + 4);
    if (answer.headers.size() > 12) answer.status = std::stoi(answer.headers.substr(9, 3));
    return answer;
  }

 private:
  std::string name_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// One request of the table: a method, a route, a JSON body for a POST.
struct RpRoute {
  const char* method;
  std::string route;
  std::optional<json> body;
};

std::vector<std::string> rp_request_args(const RpRoute& route,
                                         const std::vector<std::string>& headers) {
  std::vector<std::string> args = headers;
  if (route.body) {
    args.insert(args.end(),
                {"-H", "content-type: application/json", "--data-binary", route.body->dump()});
  }
  return args;
}

// A workspace whose resident listens on a loopback port (and holds `more` in its settings).
class RpWorkspace {
 public:
  explicit RpWorkspace(const std::string& more = "") {
    root_ = fs::canonical(dir_.path());
    se_write(root_ / "notes.md", "# Notes\n\nThe heron nests by the mill.\n");
    bind_ = "127.0.0.1:" + std::to_string(se_free_port());
    const fs::path settings = root_ / ".kelvarin" / "server.toml";
    se_write(settings, "resident_http_bind = \"" + bind_ + "\"\n" + more);
    ::chmod(settings.c_str(), 0600);
  }
  ~RpWorkspace() { se_stop_residents(root_); }

  std::unique_ptr<ServerProcess> start() const {
    auto resident = std::make_unique<ServerProcess>(std::vector<std::string>{"--resident-server"},
                                                    KELVARIN_BINARY, root_);
    if (!resident->wait_for("Kelvarin resident HTTP listening on " + bind_) ||
        !resident->wait_for(".sock\n")) {
      ADD_FAILURE() << "the resident did not come up: " << resident->err();
    }
    return resident;
  }

  std::vector<RpRoute> routes() const {
    return {
        {"GET", "/health", std::nullopt},
        {"GET", "/api/status", std::nullopt},
        {"POST", "/search", json{{"query", "heron"}, {"user_id", "owner"}, {"top_k", 5}}},
        {"GET", "/v1/memories?user_id=owner", std::nullopt},
        {"POST", "/integrations/openclaw/hooks/session-start",
         json{{"ctx", {{"workspaceDir", root_.string()}}}}},
    };
  }

  std::string url(const std::string& route) const { return "http://" + bind_ + route; }
  const fs::path& root() const { return root_; }
  const std::string& bind() const { return bind_; }

 private:
  TempDir dir_{"rp"};
  fs::path root_;
  std::string bind_;
};

TEST(ResidentPeerE2e, AnotherUserIsRefusedWhileTheOwnerIsServed) {
  RpUser other;
  if (std::optional<std::string> why = other.create()) GTEST_SKIP() << *why;
  RpWorkspace workspace;
  auto resident = workspace.start();

  for (const RpRoute& route : workspace.routes()) {
    const CurlAnswer refused =
        other.curl(route.method, workspace.url(route.route), rp_request_args(route, {}));
    EXPECT_TRUE(refused.status == 401 || refused.status == 403)
        << route.route << ": " << refused.status << " " << refused.body;
    EXPECT_EQ(refused.body, R"({"detail":"connection from another user is not allowed"})")
        << route.route;
    const CurlAnswer served =
        se_curl_url(route.method, workspace.url(route.route), rp_request_args(route, {}));
    EXPECT_EQ(served.status, 200) << route.route << ": " << served.body;
  }
  // A memory written by another user would be the worst of it: refused before any handler.
  const CurlAnswer write = other.curl(
      "POST", workspace.url("/v1/memories"),
      rp_request_args(
          {"POST", "/v1/memories",
           json{{"messages", {{{"role", "user"}, {"content", "planted"}}}}, {"user_id", "owner"}}},
          {}));
  EXPECT_EQ(write.status, 403) << write.body;
  EXPECT_EQ(resident->finish(true), 0) << resident->err();
}

TEST(ResidentPeerE2e, AConfiguredServerTokenIsAskedOfTheOwnerToo) {
  RpWorkspace workspace(std::string("server_token = \"") + kRpToken + "\"\n");
  auto resident = workspace.start();
  const std::vector<std::string> with_token = {"-H",
                                               std::string("authorization: Bearer ") + kRpToken};
  for (const RpRoute& route : workspace.routes()) {
    if (route.route == "/health") continue;  // public
    const CurlAnswer bare =
        se_curl_url(route.method, workspace.url(route.route), rp_request_args(route, {}));
    EXPECT_EQ(bare.status, 401) << route.route << ": " << bare.body;
    const CurlAnswer presented =
        se_curl_url(route.method, workspace.url(route.route), rp_request_args(route, with_token));
    EXPECT_EQ(presented.status, 200) << route.route << ": " << presented.body;
  }

  RpUser other;
  if (std::optional<std::string> why = other.create()) {
    EXPECT_EQ(resident->finish(true), 0) << resident->err();
    GTEST_SKIP() << "another user's token was not tried: " << *why;
  }
  const RpRoute search = workspace.routes()[2];
  const CurlAnswer bare =
      other.curl(search.method, workspace.url(search.route), rp_request_args(search, {}));
  EXPECT_EQ(bare.status, 403) << bare.body;
  const CurlAnswer presented =
      other.curl(search.method, workspace.url(search.route), rp_request_args(search, with_token));
  EXPECT_EQ(presented.status, 200) << presented.body;
  EXPECT_EQ(resident->finish(true), 0) << resident->err();
}

TEST(ResidentPeerE2e, ASecondResidentSaysWhoOwnsTheWorkspaceAndWhereItListens) {
  RpWorkspace workspace;
  auto first = workspace.start();
  std::optional<fs::path> socket;
  for (const auto& entry : fs::directory_iterator(workspace.root() / ".kelvarin" / "runtime")) {
    if (entry.path().extension() == ".sock") socket = entry.path();
  }
  ASSERT_TRUE(socket.has_value());

  ServerProcess second({"--resident-server"}, KELVARIN_BINARY, workspace.root());
  EXPECT_EQ(second.finish(false), 1);
  const std::string expected = "a resident Kelvarin service already owns this workspace (pid " +
                               std::to_string(first->pid()) + ", listening on " + socket->string() +
                               " and http://" + workspace.bind() + ")";
  EXPECT_NE(second.err().find(expected), std::string::npos) << second.err();
  // The first goes on serving.
  EXPECT_EQ(se_curl_url("GET", workspace.url("/health")).status, 200);
  EXPECT_EQ(first->finish(true), 0) << first->err();
}

}  // namespace
}  // namespace kelvarin::testing
