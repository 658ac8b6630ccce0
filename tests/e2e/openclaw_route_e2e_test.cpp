// The OpenClaw hook route of the real resident service, reached over its loopback listener with the
// server token as OpenClaw's scripts reach it: a bootstrap event gets a fresh "KELVARIN.md" holding
// a memory added before, an agent-end event's turn is stored and found by a later search, and a
// root outside the service's workspaces is refused.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Written into the service's settings by SetUp and sent back by post() as the bearer token, so
// both sides agree by using this one constant.
constexpr const char* kOcToken = "oc-route-token-0123456789";

// Each test gets its own fixture object, and so its own home, project folder, port and service
// process. SetUp returns only after the service has announced itself, the tests talk to it through
// post() and tool(), and TearDown stops it.
class OpenClawRouteE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, because the test compares the path in the bootstrap answer with this one as text;
    // a temporary folder reached through a symbolic link would otherwise have two spellings.
    root_ = fs::canonical(project_.path());
    se_write(root_ / "notes.md", "# Notes\n\nThe heron nests by the mill.\n");
    // The same address goes into the settings, the awaited start message and each URL.
    bind_ = "127.0.0.1:" + std::to_string(se_free_port());
    const fs::path settings = root_ / ".kelvarin" / "server.toml";
    se_write(settings, "resident_http_bind = \"" + bind_ + "\"\nserver_token = \"" +
                           std::string(kOcToken) + "\"\n");
    ::chmod(settings.c_str(), 0600);
    resident_ = std::make_unique<ServerProcess>(std::vector<std::string>{"--resident-server"},
                                                KELVARIN_BINARY, root_);
    // A failed ASSERT leaves SetUp and skips the test body, but TearDown still runs.
    ASSERT_TRUE(resident_->wait_for("Kelvarin resident HTTP listening on " + bind_))
        << resident_->err();
    ASSERT_TRUE(resident_->wait_for(".sock\n")) << resident_->err();
  }
  void TearDown() override {
    // Null when SetUp ended before the process was made. The exit status is checked with EXPECT,
    // so a bad one still lets the call below run.
    if (resident_) {
      EXPECT_EQ(resident_->finish(true), 0) << resident_->err();
    }
    se_stop_residents(root_);
  }

  // Returns the answer unchecked, since some callers expect a refusal.
  CurlAnswer post(const std::string& route, const json& body) const {
    return se_curl_url("POST", "http://" + bind_ + route,
                       {"-H", std::string("authorization: Bearer ") + kOcToken, "-H",
                        "content-type: application/json", "--data-binary", body.dump()});
  }
  // Goes through the tool route instead of the hooks, so what a hook stores or recalls is checked
  // from another entrance.
  CurlAnswer tool(const std::string& name, const json& arguments) const {
    return post("/provider-memory/mcp/tools/call", {{"workspace", root_.string()},
                                                    {"provider", "openclaw"},
                                                    {"tool", name},
                                                    {"arguments", arguments}});
  }

  // Declared before the two variables built from its path. Members are destroyed in reverse order,
  // so resident_ goes first and the folders outlive it.
  TempDir home_{"oc-route-home"};
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_.path() / ".config").string()};
  TempDir project_{"ocr"};
  // A folder that exists but is not the project, so its refusal cannot come from a missing path.
  TempDir elsewhere_{"ocr-elsewhere"};
  fs::path root_;
  std::string bind_;
  std::unique_ptr<ServerProcess> resident_;
};

TEST_F(OpenClawRouteE2eTest, BootstrapRecallsAndAgentEndIsStored) {
  const CurlAnswer added = tool("add_memory", {{"content", "Deploys wait for the heron to leave"},
                                               {"request_id", "oc-e2e-1"},
                                               {"session_id", "oc-session"}});
  ASSERT_EQ(added.status, 200) << added.headers << added.body;

  // The memory becomes searchable shortly after it is accepted: ask until it is recalled.
  const json bootstrap = {
      {"event",
       {{"context",
         {{"workspaceDir", root_.string()},
          {"bootstrapFiles", json::array({{{"name", "AGENTS.md"}, {"content", "x"}}})}}}}},
      {"query", "deploy heron"}};
  json files;
  // Shared by both waits: if recall takes 2 of the 60 seconds, the search loop below still has
  // about 88.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const CurlAnswer answer = post("/integrations/openclaw/hooks/bootstrap", bootstrap);
    ASSERT_EQ(answer.status, 200) << answer.body;
    // An answer without the key counts as an empty list and is asked for again.
    files = json::parse(answer.body, nullptr, false).value("bootstrapFiles", json::array());
    // One file was sent, so two means that one was added.
    if (files.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Must stop the test here, as the checks below index both entries.
  ASSERT_EQ(files.size(), 2u) << files.dump();
  EXPECT_EQ(files[0].value("name", ""), "AGENTS.md");
  EXPECT_EQ(files[1].value("name", ""), "KELVARIN.md");
  EXPECT_EQ(files[1].value("path", ""), (root_ / "KELVARIN.md").string());
  EXPECT_NE(files[1].value("content", "").find("Deploys wait for the heron to leave"),
            std::string::npos)
      << files.dump();

  // Here the workspace folder sits in "ctx", while the bootstrap body carries it inside the
  // event's "context".
  const json turn = {
      {"event",
       {{"runId", "run-e2e"},
        {"messages", json::array({{{"role", "user"}, {"content", "Where do otters sleep?"}},
                                  {{"role", "assistant"},
                                   {"content", "Otters sleep in the holt under the weir."}}})}}},
      {"ctx", {{"workspaceDir", root_.string()}, {"sessionId", "oc-session"}}}};
  const CurlAnswer stored = post("/integrations/openclaw/hooks/agent-end", turn);
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.body, R"({"ok":true})");
  std::string found;
  while (std::chrono::steady_clock::now() < deadline + std::chrono::seconds(30)) {
    // The query lacks the phrase "holt under the weir", so an answer that merely echoed the query
    // would not end the loop.
    const CurlAnswer searched = tool("search", {{"query", "otters holt weir"}});
    ASSERT_EQ(searched.status, 200) << searched.body;
    found = searched.body;
    if (found.find("holt under the weir") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(found.find("holt under the weir"), std::string::npos) << found;
}

TEST_F(OpenClawRouteE2eTest, AFolderTheServiceDoesNotServeIsRefused) {
  const CurlAnswer refused =
      post("/integrations/openclaw/hooks/session-start",
           {{"ctx", {{"workspaceDir", fs::canonical(elsewhere_.path()).string()}}}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"detail":"workspace root is not allowed"})");
  // Differs from the working hook name only in its capital letter, which shows that hook names are
  // matched by case.
  const CurlAnswer unknown = post("/integrations/openclaw/hooks/Bootstrap", json::object());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"detail":"unknown OpenClaw hook"})");
}

}  // namespace
}  // namespace kelvarin::testing
