// Keeps a workspace's indexed pages in step with its files while the resident service runs: a
// task on the service's run time polls the workspace watcher every 500 ms and, once a Markdown
// file changed (or the watcher lost track), rebuilds every page of the workspace, hands them to
// the workspace's writer, which replaces the stored pages, and records the workspace's state so
// that the next start does not index again. A failed refresh is retried after a back-off even
// when nothing else changes.
//
//   spawn_refresh_task(runtime, writer.for_workspace(),
//                      RefreshTarget{root, store_path, ignore, watcher},
//                      RefreshOptions{.role = RefreshRole::kPrimary});
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/server_writer.hpp"
#include "services/memory_service.hpp"

namespace kelvarin::pipeline::watcher {
class WorkspaceWatcher;
}

namespace kelvarin::server {

class TaskRuntime;

inline constexpr std::chrono::milliseconds kRefreshPollInterval{500};
inline constexpr std::chrono::milliseconds kPrimaryRefreshBackoff{5'000};
inline constexpr std::chrono::milliseconds kSecondaryRefreshBackoff{2'000};

// The primary workspace's task and a secondary workspace's task differ in their failure message
// ("workspace index refresh failed: {}" / "workspace refresh failed for {root}: {}") and their
// back-off.
enum class RefreshRole { kPrimary, kSecondary };

// What a refresh task works on.
struct RefreshTarget {
  std::filesystem::path root;        // canonical
  std::filesystem::path index_path;  // the workspace-document store
  std::vector<std::string> ignore;
  std::shared_ptr<pipeline::watcher::WorkspaceWatcher> watcher;
};

// When a refresh started (the tick that saw the change) and when each of its steps ended.
struct RefreshTimings {
  using Instant = std::chrono::steady_clock::time_point;
  Instant tick;
  Instant built;
  Instant written;
  Instant persisted;
};

struct RefreshOptions {
  RefreshRole role = RefreshRole::kPrimary;
  std::chrono::milliseconds poll_interval = kRefreshPollInterval;
  // The role's back-off when zero.
  std::chrono::milliseconds backoff{0};
  // How the pages are built; the Markdown page walk under the ignore list when empty.
  services::DocumentBuilder build;
  // Held for as long as the task lives (a secondary task keeps its workspace's service and locks).
  std::shared_ptr<const void> keep_alive;
  // Told after every successful refresh (benchmarks).
  std::function<void(const RefreshTimings&)> on_refreshed;
};

// Starts the refresh task on `runtime`; it runs until the run time shuts down. The first poll is
// immediate.
void spawn_refresh_task(TaskRuntime& runtime, server_writer::StagedWriter writer,
                        RefreshTarget target, RefreshOptions options);

// The documents that a watcher of `service`'s workspace starts from: those of its retained
// workspace store when it has one, else its own.
void seed_watcher_baseline(pipeline::watcher::WorkspaceWatcher& watcher,
                           const services::MemoryService& service);

}  // namespace kelvarin::server
