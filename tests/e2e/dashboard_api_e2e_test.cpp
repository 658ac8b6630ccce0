// The dashboard data and metrics routes as a browser or a scraper reaches them: the server program
// on a temporary workspace and a free loopback port, driven with curl; and the resident service
// started by hand in a workspace, answering on its loopback listener.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using DeAnswer = CurlAnswer;

DeAnswer de_curl(const std::string& address, const std::string& method, const std::string& path,
                 const std::vector<std::string>& extra = {}) {
  return se_curl_url(method, "http://" + address + path, extra);
}

json de_status(const std::string& address, const std::vector<std::string>& extra = {}) {
  const DeAnswer answer = de_curl(address, "GET", "/api/status", extra);
  EXPECT_EQ(answer.status, 200) << answer.body;
  return json::parse(answer.body, nullptr, false);
}

using DeServed = ServedWorkspace;

// The status reports the project's page index: a memory staged by an add lands in the memory
// store and leaves the status alone, while a new page is counted once the refresh publishes it.
TEST(DashboardApiEndToEnd, StatusReportsThePageIndex) {
  DeServed server({"--refresh-interval-ms", "60000"});
  ASSERT_TRUE(server.listening()) << server.process().err();
  const json fresh = de_status(server.address());
  EXPECT_EQ(fresh.value("status", ""), "healthy") << fresh;
  const uint64_t pages = fresh["index"].value("source_document_count", uint64_t{0});
  EXPECT_GE(pages, 1u) << fresh;

  const json add = {
      {"request_id", "r1"},
      {"messages", json::array({{{"role", "user"}, {"content", "The heron nests by the mill"}}})},
      {"user_id", "u"},
      {"session_id", "s1"}};
  const DeAnswer added = de_curl(server.address(), "POST", "/add",
                                 {"-H", "content-type: application/json", "-d", add.dump()});
  ASSERT_EQ(added.status, 200) << added.body;
  const json after_add = de_status(server.address());
  EXPECT_EQ(after_add.value("status", ""), "healthy") << after_add;
  EXPECT_EQ(after_add["index"].value("source_document_count", uint64_t{0}), pages) << after_add;

  se_write(server.root() / "otters.md", "# Otters\n\nOtters swim in the mill race.\n");
  json counted;
  for (int i = 0; i < 200; ++i) {
    counted = de_status(server.address());
    if (counted["index"].value("source_document_count", uint64_t{0}) > pages) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(counted["index"].value("source_document_count", uint64_t{0}), pages) << counted;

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
