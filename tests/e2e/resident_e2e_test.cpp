// The resident service as agent-side commands reach it: the real program started with
// "--resident-server" in its workspace, and the client tool that posts one request the way the
// hooks and MCP servers do. Which transport carries a request (the private socket, the loopback
// listener after its identity check, or the file queue while a service the client started comes
// up), that one workspace has one resident, and that a started service outlives its client.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/hash.hpp"
#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// What the client tool printed: the transport, the status and the body.
struct ReClientAnswer {
  int exit = -1;
  std::string transport;
  int status = 0;
  json body;
  std::string err;
};

ReClientAnswer re_post(const fs::path& root, const std::string& route, const std::string& body) {
  const ProgramRun run = run_program(KELVARIN_IPC_CLIENT, {root.string(), route, body});
  ReClientAnswer answer;
  answer.exit = run.status;
  answer.err = run.err;
  std::istringstream lines(run.out);
  std::string status;
  std::string text;
  std::getline(lines, answer.transport);
  std::getline(lines, status);
  std::getline(lines, text);
  if (!status.empty()) answer.status = std::atoi(status.c_str());
  answer.body = json::parse(text, nullptr, false);
  return answer;
}

// Sets (or, with no value, unsets) an environment variable until the object goes.
class ReEnv {
 public:
  ReEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ReEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ReEnv(const ReEnv&) = delete;
  ReEnv& operator=(const ReEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A short workspace root (socket paths must fit a socket address) with one page.
struct ReWorkspace {
  ReWorkspace() : dir("re") { se_write(dir.path() / "a.md", "# Alpha\n\nThe heron nests.\n"); }
  const fs::path& root() const { return dir.path(); }
  fs::path runtime() const { return root() / ".kelvarin" / "runtime"; }
  TempDir dir;
};

// The resident started by hand in the workspace, as a user would: `kelvarin --resident-server`.
std::unique_ptr<ServerProcess> re_resident(const fs::path& root) {
  return std::make_unique<ServerProcess>(std::vector<std::string>{"--resident-server"},
                                         KELVARIN_BINARY, root);
}

std::optional<fs::path> re_socket(const fs::path& runtime) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(runtime, error)) {
    if (entry.path().extension() == ".sock") return entry.path();
  }
  return std::nullopt;
}

TEST(ResidentEndToEnd, TheSocketServesAndOneWorkspaceHasOneResident) {
  ReWorkspace workspace;
  auto resident = re_resident(workspace.root());
  const std::string listening =
      "Kelvarin resident IPC listening on " + workspace.runtime().string() + "/kl-";
  ASSERT_TRUE(resident->wait_for(".sock\n")) << resident->err();
  EXPECT_TRUE(std::regex_search(
      resident->err(),
      std::regex(
          "Kelvarin resident IPC listening on .*/\\.kelvarin/runtime/kl-[0-9a-f]{24}\\.sock")))
      << resident->err();
  EXPECT_NE(resident->err().find(listening), std::string::npos) << resident->err();
  const std::optional<fs::path> socket = re_socket(workspace.runtime());
  ASSERT_TRUE(socket.has_value());

  const ReClientAnswer health = re_post(workspace.root(), "/health", "{}");
  ASSERT_EQ(health.exit, 0) << health.err;
  EXPECT_EQ(health.transport, "ipc");
  EXPECT_EQ(health.status, 405);
  EXPECT_TRUE(health.body.is_object() && health.body.contains("detail")) << health.body;

  auto second = re_resident(workspace.root());
  EXPECT_EQ(second->finish(false), 1);
  // The workspace owner lock refuses it before it looks at the socket, naming the owner.
  EXPECT_NE(second->err().find("a resident Kelvarin service already owns this workspace (pid " +
                               std::to_string(resident->pid()) + ", listening on " +
                               socket->string() + ")"),
            std::string::npos)
      << second->err();
  EXPECT_TRUE(fs::exists(*socket));
  EXPECT_EQ(re_post(workspace.root(), "/health", "{}").transport, "ipc");

  EXPECT_EQ(resident->finish(true), 0) << resident->err();
  EXPECT_NE(resident->err().find("Kelvarin resident stopped on " + socket->string()),
            std::string::npos);
  EXPECT_FALSE(fs::exists(*socket));
}

TEST(ResidentEndToEnd, TheLoopbackListenerChecksItsCallersAndCarriesRequestsWithoutTheSocket) {
  ReWorkspace workspace;
  const uint16_t port = se_free_port();
  const std::string bind = "127.0.0.1:" + std::to_string(port);
  se_write(workspace.root() / ".kelvarin" / "server.toml",
           "# the resident's loopback listener\nresident_http_bind = \"" + bind + "\"\n");
  auto resident = re_resident(workspace.root());
  ASSERT_TRUE(resident->wait_for("Kelvarin resident HTTP listening on " + bind)) << resident->err();
  ASSERT_TRUE(resident->wait_for(".sock\n")) << resident->err();

  const std::string url = "http://" + bind + "/health";
  const ProgramRun health = run_program("/usr/bin/curl", {"-s", url});
  const json identity = json::parse(health.out, nullptr, false);
  ASSERT_TRUE(identity.is_object()) << health.out;
  EXPECT_EQ(identity.value("workspace_id", ""),
            common::hash::sha256_hex(fs::canonical(workspace.root()).string()));
  // A page that rebinds a name to the loopback address is not a local caller.
  const ProgramRun foreign =
      run_program("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                    "Host: evil.com", "-H", "content-type: application/json", "-d",
                                    "{}", "http://" + bind + "/search"});
  EXPECT_EQ(foreign.out, "403");

  const std::optional<fs::path> socket = re_socket(workspace.runtime());
  ASSERT_TRUE(socket.has_value());
  fs::remove(*socket);
  const ReClientAnswer answer = re_post(workspace.root(), "/health", "{}");
  ASSERT_EQ(answer.exit, 0) << answer.err;
  EXPECT_EQ(answer.transport, "http");
  EXPECT_EQ(answer.status, 405);
  EXPECT_EQ(resident->finish(true), 0) << resident->err();
}

TEST(ResidentEndToEnd, AClientStartsOneResidentThatOutlivesIt) {
  ReWorkspace workspace;
  ReEnv program("KELVARIN_RESIDENT_PROGRAM", std::string(KELVARIN_BINARY));
  // A marker left by a client that died before it started anything.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  std::vector<ReClientAnswer> answers(2);
  std::vector<std::thread> clients;
  for (auto& answer : answers) {
    clients.emplace_back([&] { answer = re_post(workspace.root(), "/health", "{}"); });
  }
  for (std::thread& client : clients)
    client.join();
  for (const ReClientAnswer& answer : answers) {
    ASSERT_EQ(answer.exit, 0) << answer.err;
    EXPECT_EQ(answer.status, 405);
    EXPECT_TRUE(answer.transport == "file-queue" || answer.transport == "ipc") << answer.transport;
  }
  // The clients have ended; the service they started still answers, on its socket.
  const ReClientAnswer later = re_post(workspace.root(), "/health", "{}");
  EXPECT_EQ(later.transport, "ipc") << later.err;
  EXPECT_EQ(se_residents_in(workspace.root()).size(), 1u);
  const std::string log = read_whole_file(workspace.runtime() / "resident.log");
  EXPECT_EQ(log.find("already owns"), std::string::npos) << log;
  EXPECT_NE(log.find("Kelvarin resident IPC listening on"), std::string::npos) << log;
  const std::optional<fs::path> socket = re_socket(workspace.runtime());
  ASSERT_TRUE(socket.has_value());
  EXPECT_FALSE(fs::exists(fs::path(*socket).replace_extension("starting")));
  se_stop_residents(workspace.root());

  // A stale marker of a dead client does not stop the next start.
  se_write(fs::path(*socket).replace_extension("starting"), std::to_string(dead) + ":1:0");
  const ReClientAnswer restarted = re_post(workspace.root(), "/health", "{}");
  ASSERT_EQ(restarted.exit, 0) << restarted.err;
  EXPECT_EQ(restarted.status, 405);
  se_stop_residents(workspace.root());
}

TEST(ResidentEndToEnd, WithoutAUserNameServiceAndClientStillMeet) {
  ReWorkspace workspace;
  ReEnv user("USER", std::nullopt);
  auto resident = re_resident(workspace.root());
  ASSERT_TRUE(resident->wait_for(".sock\n")) << resident->err();
  const ReClientAnswer answer = re_post(workspace.root(), "/health", "{}");
  EXPECT_EQ(answer.transport, "ipc") << answer.err;
  EXPECT_EQ(resident->finish(true), 0) << resident->err();
}

}  // namespace
}  // namespace kelvarin::testing
