// kelvarin's own state holds memories and queries in clear: every folder and file that a fresh
// store (with its journal, receipts, audit, full-text folders, lock files and segment catalog),
// the project's `.kelvarin` (with `server.toml` and the telemetry) and the update cache create is
// the owner's only, under the usual umask 022, from the moment it exists.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/store/open_options.hpp"
#include "records/memory_api/write.hpp"
#include "services/memory_service.hpp"
#include "services/state_paths.hpp"
#include "services/telemetry/lifecycle.hpp"
#include "services/telemetry/mcp.hpp"
#include "services/telemetry/project.hpp"
#include "services/updater/state.hpp"
#include "support/file_modes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::services {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::mode_of;

memory_api::AddRequest add(std::string request_id, std::string content) {
  return memory_api::AddRequest{
      std::move(request_id),
      {memory_api::Message{"user", std::nullopt, std::move(content), std::nullopt, std::nullopt}},
      "u1",
      "s1"};
}

// Every entry under `root` (itself included) by its path relative to `base`, with its mode.
void collect(const fs::path& base, const fs::path& root, std::map<std::string, mode_t>& out) {
  out[fs::relative(root, base).generic_string()] = mode_of(root);
  for (const auto& entry : fs::recursive_directory_iterator(root))
    out[fs::relative(entry.path(), base).generic_string()] = mode_of(entry.path());
}

TEST(PrivateStateModesTest, EverythingAFreshStateCreatesIsTheOwnersOnly) {
  kelvarin::testing::ScopedUmask mask(022);
  kelvarin::testing::TempDir dir("private-modes");
  const fs::path base = dir.path();

  // A segmented store, as the workspaces keep theirs, in a folder that does not exist yet.
  {
    auto service = MemoryService::at_path(base / "stores" / "memory",
                                          pipeline::store::segmented_store_options());
    ASSERT_TRUE(service.ok()) << service.error().to_string();
    auto added = service->add(add("r1", "The heron nests by the mill."));
    ASSERT_TRUE(added.ok()) << added.error().to_string();
    auto staged = service->stage_add_batch({add("r2", "The otter swims in the race.")});
    ASSERT_TRUE(staged.ok()) << staged.error().to_string();
  }

  // The project's state folder with its settings and telemetry.
  const fs::path project = base / "project";
  fs::create_directory(project);
  state_paths::InitSeams seams;
  seams.port_available = [](std::uint16_t) { return true; };
  ASSERT_TRUE(state_paths::initialize_project_state(project, seams).ok());
  ASSERT_TRUE(telemetry::record_project_query(project, 5, false, false).ok());
  ASSERT_TRUE(
      telemetry::record_provider_lifecycle_event(project, "claude", "s1", "SessionStart", {}).ok());
  ASSERT_TRUE(telemetry::record_mcp_call(
                  project, {.provider = "claude", .tool = "search", .duration_ms = 3}, std::nullopt,
                  nlohmann::json::object(), nlohmann::json::object())
                  .ok());

  // The update check's cache in the user's cache folder.
  kelvarin::testing::ScopedEnv cache("XDG_CACHE_HOME", (base / "cache").string());
  const std::optional<fs::path> update_state = updater::state_path(base / "kelvarin");
  ASSERT_TRUE(update_state.has_value());
  {
    std::optional<updater::FileLock> lock = updater::try_lock(*update_state);
    ASSERT_TRUE(lock.has_value());
    ASSERT_TRUE(updater::write_state(*update_state, updater::UpdateState{}).ok());
    // The lock file is removed on release: look at it while it is held.
    std::map<std::string, mode_t> held;
    collect(base, base / "cache", held);
    for (const auto& [path, mode] : held) {
      if (path.ends_with(".lock")) EXPECT_EQ(mode, 0600u) << path;
    }
  }

  std::map<std::string, mode_t> modes;
  collect(base, base / "stores", modes);
  collect(base, project / ".kelvarin", modes);
  collect(base, base / "cache", modes);
  const auto present = [&](const std::string& start, const std::string& end = "") {
    for (const auto& [path, mode] : modes) {
      if (path.starts_with(start) && path.ends_with(end)) return true;
    }
    return false;
  };
  // What the walk must have met, so that the table below covers it.
  for (const auto& [start, end] : std::vector<std::pair<std::string, std::string>>{
           {"stores/memory/metadata.json", ""},
           {"stores/memory/semantic/records.json", ""},
           {"stores/memory/semantic/segments.json", ""},
           {"stores/memory/segment-catalog/", ".bin"},
           {"stores/memory/segment-lexical/", ".lock"},
           {"stores/memory/segment-lexical/", ".kfs"},
           {"stores/memory/receipts.jsonl", ""},
           {"stores/memory/pending-adds.jsonl", ""},
           {"stores/memory/mutations.jsonl", ""},
           {"project/.kelvarin/server.toml", ""},
           {"project/.kelvarin/query-telemetry.json", ""},
           {"project/.kelvarin/provider-telemetry/", ".json"},
           {"project/.kelvarin/mcp-call-history.jsonl", ""},
           {"cache/kelvarin/update-", ".json"},
       }) {
    EXPECT_TRUE(present(start, end)) << start << "..." << end;
  }
  for (const auto& [path, mode] : modes) {
    const bool folder = fs::is_directory(base / path);
    EXPECT_EQ(mode, folder ? 0700u : 0600u) << path;
  }
}

}  // namespace
}  // namespace kelvarin::services
