/*
 * Runs lists of session steps against a service opened on a fresh directory and checks which
 * session the service then reports as current. Steps work on the directory path alone or through
 * the open service, and both have to end in the same answer, including for a service opened later
 * on that directory. A current session is reported only while exactly one is active. A second test
 * covers a path that cannot hold a store and a service that has no directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/config.hpp"
#include "pipeline/store/index_store.hpp"
#include "services/memory_service.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::services {
namespace {

namespace fs = std::filesystem;

TEST(MemoryServiceSessionsTest, SessionsNotedAtThePathAreTheServices) {
  using Step = std::function<void(const fs::path& dir, MemoryService& service)>;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<std::string> expected;  // the user's current session afterwards
  };
  // The lambda captures the bare pointer, which stays valid because the cases pass string
  // literals.
  const auto note_at = [](const char* session) -> Step {
    return [session](const fs::path& dir, MemoryService&) {
      MemoryReadView::note_active_session_at_path(dir, "claude", session);
    };
  };
  const auto deactivate_at = [](const char* session) -> Step {
    return [session](const fs::path& dir, MemoryService&) {
      MemoryReadView::deactivate_session_at_path(dir, "claude", session);
    };
  };
  const auto note = [](const char* session) -> Step {
    return [session](const fs::path&, MemoryService& service) {
      service.reads().note_active_session("claude", session);
    };
  };
  const std::vector<Case> cases = {
      {"nothing noted", {}, std::nullopt},
      {"noted at the path", {note_at("s-1")}, "s-1"},
      {"noted, then deactivated at the path", {note_at("s-1"), deactivate_at("s-1")}, std::nullopt},
      {"deactivating another session keeps it", {note_at("s-1"), deactivate_at("s-2")}, "s-1"},
      {"two active sessions name none", {note_at("s-1"), note_at("s-2")}, std::nullopt},
      {"one of two left", {note_at("s-1"), note("s-2"), deactivate_at("s-1")}, "s-2"},
      {"noted by the service", {note("s-3")}, "s-3"},
  };
  for (const Case& c : cases) {
    kelvarin::testing::TempDir dir("memory-service-sessions");
    // The steps and both services must use this same subdirectory, since the path is the only
    // thing that links them.
    const fs::path store_dir = dir.path() / "memory";
    auto service = MemoryService::at_path(store_dir, pipeline::config::PipelineOptions{});
    ASSERT_TRUE(service.ok()) << c.name << ": " << service.error().to_string();
    for (const Step& step : c.steps)
      step(store_dir, *service);
    EXPECT_EQ(service->reads().current_session_id("claude"), c.expected) << c.name;
    // Sessions are kept per user: nothing noted for "claude" may show up for "codex".
    EXPECT_EQ(service->reads().current_session_id("codex"), std::nullopt) << c.name;
    // A later service on the same directory sees the same.
    auto reopened = MemoryService::at_path(store_dir, pipeline::config::PipelineOptions{});
    ASSERT_TRUE(reopened.ok()) << c.name;
    EXPECT_EQ(reopened->reads().current_session_id("claude"), c.expected) << c.name;
  }
}

TEST(MemoryServiceSessionsTest, FailuresAreIgnored) {
  kelvarin::testing::TempDir dir("memory-service-sessions");
  const fs::path file = dir.path() / "file";
  // The temporary stream closes at the end of this statement, leaving a regular file. A path below
  // a regular file cannot be created, so both calls that follow are bound to fail.
  std::ofstream(file) << "not a directory";
  MemoryReadView::note_active_session_at_path(file / "store", "claude", "s-1");
  MemoryReadView::deactivate_session_at_path(file / "store", "claude", "s-1");
  EXPECT_FALSE(fs::exists(file / "store"));

  // A service without a directory keeps no active sessions.
  MemoryService in_memory =
      MemoryService::new_(pipeline::store::IndexStore::new_(pipeline::config::PipelineOptions{}));
  in_memory.reads().note_active_session("claude", "s-1");
  EXPECT_EQ(in_memory.reads().current_session_id("claude"), std::nullopt);
}

}  // namespace
}  // namespace kelvarin::services
