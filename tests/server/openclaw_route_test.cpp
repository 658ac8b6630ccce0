// The OpenClaw hook route through the router, in process, on a real workspace and its writer: the
// order of its refusals (kind, tenant mode, the body's workspace members, the registry), a
// captured turn stored through the workspace's writer and found by a search, one hook per
// workspace at a time, and a writer that cannot store answered with the hook's fail-open output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/route_call.hpp"
#include "server/router.hpp"
#include "server/test_state.hpp"
#include "server/workspaces.hpp"
#include "server/writer_peer.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using server_writer::CommandChannel;
using server_writer::StagedWriterTestPeer;

constexpr const char* kOcHooks = "/integrations/openclaw/hooks/";

// An agent-end event of run `run` in the workspace `workspace` (none: the body names none).
json oc_agent_end(const std::string& run, const std::optional<std::string>& workspace,
                  const std::string& text = "Deploys go out from the blue pipeline") {
  json body = {
      {"event",
       {{"runId", run}, {"messages", json::array({{{"role", "user"}, {"content", text}}})}}},
      {"ctx", {{"sessionId", "s1"}}}};
  if (workspace) body["ctx"]["workspaceDir"] = *workspace;
  return body;
}

class OpenClawRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    auto opened =
        open_workspace_runtime(root_,
                               memory_pipeline_options(std::nullopt, false, false, false, true,
                                                       segments::routing::SegmentRoutingStrategy{}),
                               server_writer::WriteSchedule{});
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    opened_.emplace(std::move(opened).value());
  }
  void TearDown() override {
    routers_.clear();
    opened_.reset();
  }

  // The router of a service whose primary (and only allowed) workspace is the opened one, with
  // `writer` in place of its own when given.
  const Router& router(std::optional<server_writer::StagedWriter> writer = std::nullopt,
                       std::optional<std::string> tenant = std::nullopt) {
    WorkspaceRuntime runtime = opened_->runtime;
    if (writer) runtime.writer = *writer;
    AppState state = server_test_state(root_);
    state.writer = runtime.writer;
    state.memory = runtime.memory;
    state.direct_write_lock = runtime.direct_write_lock;
    if (tenant) state.tenant_id = std::make_shared<const std::string>(*tenant);
    state.registry = WorkspaceRegistry::create({}, {}, {root_}, 2, nullptr);
    state.registry->register_primary(std::move(runtime));
    routers_.push_back(std::make_unique<Router>(app_router(std::move(state))));
    return *routers_.back();
  }

  static HttpResponse hook(const Router& r, const std::string& kind, const std::string& body) {
    return route_send(r, {"POST", kOcHooks + kind, body});
  }

  // The openclaw documents a search for `query` finds, through the provider tool route.
  json search(const Router& r, const std::string& query) {
    const HttpResponse found = route_send(r, {"POST", "/provider-memory/mcp/tools/call",
                                              json{{"workspace", root_.string()},
                                                   {"provider", "openclaw"},
                                                   {"tool", "search"},
                                                   {"arguments", {{"query", query}, {"top_k", 10}}}}
                                                  .dump()});
    EXPECT_EQ(found.status, 200) << found.body;
    return found.status == 200 ? json::parse(found.body).value("results", json::array())
                               : json::array();
  }

  kelvarin::testing::TempDir dir_{"openclaw-route"};
  kelvarin::testing::TempDir elsewhere_{"openclaw-elsewhere"};
  fs::path root_;
  std::optional<OpenedWorkspace> opened_;
  std::vector<std::unique_ptr<Router>> routers_;
};

TEST_F(OpenClawRouteTest, KindTenantModeAndWorkspaceMembersAreCheckedInOrder) {
  const Router& r = router();
  const Router& tenant = router(std::nullopt, "acme");
  fs::create_directories(root_ / "sub");
  const fs::path link = elsewhere_.path() / "link";
  fs::create_directory_symlink(root_, link);
  const std::string ws = root_.string();
  struct Case {
    const Router* router;
    std::string kind;
    json body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      // The kind is matched exactly, before anything else, also in tenant mode.
      {&r, "Bootstrap", json::object(), 404, R"({"detail":"unknown OpenClaw hook"})"},
      {&tenant, "Bootstrap", json::object(), 404, R"({"detail":"unknown OpenClaw hook"})"},
      {&tenant, "session-start", json::object(), 403,
       R"({"detail":"workspace hooks are unavailable in tenant mode"})"},
      // No member, or only blank ones: the primary workspace.
      {&r, "session-start", json::object(), 200, R"({"ok":true})"},
      {&r, "session-start", {{"ctx", {{"workspaceDir", "   "}}}}, 200, R"({"ok":true})"},
      {&r, "session-end", {{"event", {{"workspaceDir", 7}}}}, 200, R"({"ok":true})"},
      // Each member must name an existing folder; the members must agree.
      {&r, "shutdown", {{"event", {{"context", {{"workspaceDir", ws + "/missing"}}}}}}, 403, ""},
      {&r, "shutdown", {{"event", {{"workspaceDir", ws + "/.kelvarin/settings.toml"}}}}, 403, ""},
      {&r,
       "shutdown",
       {{"ctx", {{"workspaceDir", ws}}}, {"event", {{"context", {{"workspaceDir", link}}}}}},
       200,
       R"({"ok":true})"},
      {&r,
       "shutdown",
       {{"ctx", {{"workspaceDir", ws}}}, {"event", {{"workspaceDir", ws + "/sub"}}}},
       403,
       R"({"detail":"hook workspace fields do not match"})"},
      // An existing folder the service does not serve.
      {&r,
       "shutdown",
       {{"ctx", {{"workspaceDir", elsewhere_.path()}}}},
       403,
       R"({"detail":"workspace root is not allowed"})"},
      // The hook logic's own answer to a body that is no hook input.
      {&r, "agent-end", {{"query", 5}}, 200, R"({"error":"invalid hook input","ok":false})"},
      {&r, "agent-end", json::array({1, 2}), 200, R"({"error":"invalid hook input","ok":false})"},
  };
  for (const Case& c : cases) {
    const HttpResponse answer = hook(*c.router, c.kind, c.body.dump());
    EXPECT_EQ(answer.status, c.status) << c.kind << " " << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.kind << " " << c.body;
  }
}

TEST_F(OpenClawRouteTest, ACapturedTurnIsStoredThroughTheWorkspaceWriter) {
  const Router& r = router();
  const HttpResponse stored = hook(r, "agent-end", oc_agent_end("run-1", root_.string()).dump());
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.body, R"({"ok":true})");
  // Captures are published shortly after the writer stored them.
  json found = search(r, "blue pipeline");
  for (int i = 0; i < 100 && found.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    found = search(r, "blue pipeline");
  }
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_NE(found.at(0).value("content", "").find("Deploys go out from the blue pipeline"),
            std::string::npos)
      << found.dump();

  // The same run again replaces its document.
  ASSERT_EQ(hook(r, "agent-end", oc_agent_end("run-1", std::nullopt).dump()).status, 200);
  EXPECT_EQ(search(r, "blue pipeline").size(), 1u);
}

TEST_F(OpenClawRouteTest, OneHookRunsPerWorkspaceAndHoldsTheMutationLockUntilItEnds) {
  const Router& r = router();
  // Hold the writer thread, so the first hook's capture waits in its writer call.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::thread stall([&] {
    auto ignored = opened_->runtime.writer.mutate_blocking_value(
        server_writer::MutateClosure([&](services::MemoryService&) -> Result<json> {
          holding.set_value();
          released.wait();
          return json(nullptr);
        }));
    (void)ignored;
  });
  holding.get_future().wait();

  // The first hook takes the lock; retried while this test's probe of the lock holds it.
  auto first = std::async(std::launch::async, [&] {
    for (;;) {
      HttpResponse answer = hook(r, "agent-end", oc_agent_end("run-2", std::nullopt).dump());
      if (answer.status != 429) return answer;
    }
  });
  bool hook_holds_lock = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!hook_holds_lock && std::chrono::steady_clock::now() < deadline) {
    std::optional<DirectWriteLock::Guard> probe = opened_->runtime.direct_write_lock->try_lock();
    hook_holds_lock = !probe;
    probe.reset();
    if (!hook_holds_lock) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  HttpResponse second;
  HttpResponse deleting;
  if (hook_holds_lock) {
    second = hook(r, "session-start", "{}");
    deleting = route_send(r, {"POST", "/delete", R"({"user_id":"u1","memory_ids":["m1"]})"});
  }
  release.set_value();
  stall.join();
  const HttpResponse finished = first.get();

  ASSERT_TRUE(hook_holds_lock) << "the first hook never took the lock";
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body, R"({"detail":"writer busy"})");
  EXPECT_EQ(deleting.status, 429);
  EXPECT_EQ(deleting.body, R"({"detail":"writer busy"})");
  EXPECT_EQ(finished.status, 200);
  EXPECT_EQ(finished.body, R"({"ok":true})");
  EXPECT_EQ(hook(r, "session-start", "{}").status, 200);
  EXPECT_NE(route_send(r, {"POST", "/delete", R"({"user_id":"u1","memory_ids":["m1"]})"}).status,
            429);
}

TEST_F(OpenClawRouteTest, AWriterThatCannotStoreStillGetsTheHooksAnswer) {
  auto closed = std::make_shared<CommandChannel>(server_writer::kChannelCapacity);
  closed->close_receiver();
  const Router& stopped = router(StagedWriterTestPeer::over(closed));
  const HttpResponse answer =
      hook(stopped, "agent-end", oc_agent_end("run-3", root_.string()).dump());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"ok":true})");
  // The lock went with the hook.
  EXPECT_TRUE(opened_->runtime.direct_write_lock->try_lock().has_value());
}

}  // namespace
}  // namespace kelvarin::server
