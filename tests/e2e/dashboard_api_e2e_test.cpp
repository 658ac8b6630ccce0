// The dashboard data and metrics routes as a browser or a scraper reaches them: the server program
// on a temporary workspace and a free loopback port, driven with curl; and the resident service
// started by hand in a workspace, answering on its loopback listener.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

struct DeAnswer {
  int status = 0;
  std::string headers;
  std::string body;
};

DeAnswer de_curl(const std::string& address, const std::string& method, const std::string& path,
                 const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"-s", "-D", "-", "-X", method};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("http://" + address + path);
  const ProgramRun run = run_program("/usr/bin/curl", args);
  DeAnswer answer;
  const std::size_t split = run.out.find("\r\n\r\n");
  answer.headers = run.out.substr(0, split);
  if (split != std::string::npos) answer.body = run.out.substr(split + 4);
  if (answer.headers.size() > 12) answer.status = std::stoi(answer.headers.substr(9, 3));
  return answer;
}

json de_status(const std::string& address, const std::vector<std::string>& extra = {}) {
  const DeAnswer answer = de_curl(address, "GET", "/api/status", extra);
  EXPECT_EQ(answer.status, 200) << answer.body;
  return json::parse(answer.body, nullptr, false);
}

// A workspace with one page, served on a free port with `options`, until the object goes.
class DeServed {
 public:
  explicit DeServed(std::vector<std::string> options) : workspace_("dashboard-e2e") {
    se_write(workspace_.path() / "guide.md", "# Guide\n\nThe heron nests by the mill.\n");
    const uint16_t port = se_free_port();
    address_ = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args{"--project-root", workspace_.path().string(), "--bind", address_};
    args.insert(args.end(), options.begin(), options.end());
    process_.emplace(args);
    listening_ = process_->wait_for("Kelvarin server listening on " + address_);
  }
  const std::string& address() const { return address_; }
  bool listening() const { return listening_; }
  ServerProcess& process() { return *process_; }

 private:
  TempDir workspace_;
  std::string address_;
  std::optional<ServerProcess> process_;
  bool listening_ = false;
};

// The status reports the store that the writer stages memories into: an add leaves it with
// unpublished changes until the writer publishes, which with a long refresh interval only a
// flush makes it do.
TEST(DashboardApiEndToEnd, StatusIsDegradedUntilTheWriterPublishes) {
  DeServed server({"--refresh-interval-ms", "60000"});
  ASSERT_TRUE(server.listening()) << server.process().err();
  const json fresh = de_status(server.address());
  EXPECT_EQ(fresh.value("status", ""), "healthy") << fresh;

  const json add = {
      {"request_id", "r1"},
      {"messages", json::array({{{"role", "user"}, {"content", "The heron nests by the mill"}}})},
      {"user_id", "u"},
      {"session_id", "s1"}};
  const DeAnswer added = de_curl(server.address(), "POST", "/add",
                                 {"-H", "content-type: application/json", "-d", add.dump()});
  ASSERT_EQ(added.status, 200) << added.body;
  const json degraded = de_status(server.address());
  EXPECT_EQ(degraded.value("status", ""), "degraded") << degraded;
  EXPECT_GE(degraded["index"].value("revision_lag", 0), 1) << degraded;
  const DeAnswer dirty_metrics = de_curl(server.address(), "GET", "/metrics");
  EXPECT_NE(dirty_metrics.body.find("\nkelvarin_index_dirty 1\n"), std::string::npos)
      << dirty_metrics.body;

  EXPECT_EQ(de_curl(server.address(), "POST", "/flush").status, 204);
  const json healthy = de_status(server.address());
  EXPECT_EQ(healthy.value("status", ""), "healthy") << healthy;
  EXPECT_EQ(healthy["index"].value("revision_lag", 1), 0) << healthy;

  const DeAnswer metrics = de_curl(server.address(), "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.headers.find("content-type: text/plain; version=0.0.4"), std::string::npos)
      << metrics.headers;
  EXPECT_NE(metrics.body.find("\nkelvarin_index_dirty 0\n"), std::string::npos) << metrics.body;
  EXPECT_EQ(server.process().finish(true), 0) << server.process().err();
}

TEST(DashboardApiEndToEnd, TheServerTokenGuardsTheDashboardData) {
  DeServed server({"--server-token", "s3cret"});
  ASSERT_TRUE(server.listening()) << server.process().err();
  EXPECT_EQ(de_curl(server.address(), "GET", "/api/status").status, 401);
  EXPECT_EQ(de_curl(server.address(), "GET", "/metrics").status, 401);
  const DeAnswer with =
      de_curl(server.address(), "GET", "/api/status", {"-H", "Authorization: Bearer s3cret"});
  EXPECT_EQ(with.status, 200) << with.body;
  EXPECT_EQ(json::parse(with.body, nullptr, false).value("version", ""), "0.6.0");
  EXPECT_EQ(server.process().finish(true), 0) << server.process().err();
}

TEST(DashboardApiEndToEnd, TheResidentAnswersOnItsLoopbackListener) {
  TempDir workspace("de");
  se_write(workspace.path() / "a.md", "# Alpha\n\nThe heron nests.\n");
  const std::string bind = "127.0.0.1:" + std::to_string(se_free_port());
  se_write(workspace.path() / ".kelvarin" / "server.toml",
           "resident_http_bind = \"" + bind + "\"\n");
  ServerProcess resident({"--resident-server"}, KELVARIN_BINARY, workspace.path());
  ASSERT_TRUE(resident.wait_for("Kelvarin resident HTTP listening on " + bind)) << resident.err();
  ASSERT_TRUE(resident.wait_for(".sock\n")) << resident.err();

  const json status = de_status(bind);
  EXPECT_EQ(status.value("status", ""), "healthy") << status;
  ASSERT_TRUE(status.contains("integrations")) << status;
  EXPECT_EQ(status["integrations"].size(), 6u);
  const DeAnswer metrics = de_curl(bind, "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.body.rfind("# Kelvarin operational metrics\n", 0), 0u) << metrics.body;
  EXPECT_NE(metrics.body.find("kelvarin_provider_compiled{provider=\"hermes\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(resident.finish(true), 0) << resident.err();
}

}  // namespace
}  // namespace kelvarin::testing
