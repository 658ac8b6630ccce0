// The workspaces the resident service owns: the pipeline options derived from its command line,
// the fixed ignore list of provider memory, the owner service of a workspace, and the registry
// that maps a requested workspace root to its open runtime (the primary workspace, or a further
// allowed workspace opened on the first request that names it).
//
//   auto registry = WorkspaceRegistry::create(options, schedule, allowed_roots, 8, &runtime);
//   registry->register_primary(std::move(primary));
//   Result<std::shared_ptr<WorkspaceRuntime>, WorkspaceResolveError> workspace =
//       registry->resolve("/home/me/project");          // blocking: a handler's thread
//   ...
//   registry->close();   // at shutdown: the secondary writers end, then their owner locks go
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "memory_api/workspace.hpp"
#include "pipeline/config.hpp"
#include "segments/routing/strategy.hpp"
#include "server/app_state.hpp"
#include "server/server_writer.hpp"
#include "services/memory_service.hpp"

namespace kelvarin::server {

class TaskRuntime;

// "node_modules", "target", "dist", "build", "vendor", "coverage", ".git", in this order: left
// out of the workspace fingerprint, the page walk and the watcher.
std::vector<std::string> provider_memory_ignore_paths();

// The pipeline options of the service's stores. With `single_index`: the single-index layout,
// fusion off, conversational follow-ups on, the other inputs ignored. Otherwise the segmented
// layout routed by `routing` to 5 segments (every segment with `global_index`), adaptive up to
// `adaptive_max_n` when that is above 5 and `global_index` is off; fusion is `fuse_global`,
// conversational follow-ups `conversational_rerank`. The caller sets the content language.
pipeline::config::PipelineOptions memory_pipeline_options(
    std::optional<uint64_t> adaptive_max_n, bool single_index, bool global_index, bool fuse_global,
    bool conversational_rerank, segments::routing::SegmentRoutingStrategy routing);

// The owner service of the workspace at `root`: the shared memory store "<root>/.kelvarin/memory"
// with the workspace-document store at `store_path` retained inside it, re-indexed with the
// Markdown pages outside the provider ignore list when the pages changed. Blocking; the caller
// holds the workspace owner lock.
Result<services::MemoryService> open_workspace_owner_at(const std::filesystem::path& root,
                                                        const std::filesystem::path& store_path,
                                                        pipeline::config::PipelineOptions options);

using SharedOwnerLock = std::shared_ptr<memory_api::workspace::WorkspaceOwnerLock>;

// One open workspace. The workspace stays owned while any holder keeps its owner lock.
struct WorkspaceRuntime {
  server_writer::StagedWriter writer;
  std::filesystem::path project_root;  // canonical
  std::filesystem::path index_path;    // the workspace-document store
  SharedMemoryService memory;          // the owner service, as the writer thread works on it
  std::shared_ptr<DirectWriteLock> direct_write_lock;
  SharedOwnerLock owner_lock;
};

// A secondary workspace opened on its own: the runtime and its writer thread, which ends (after
// its final checkpoint) once every copy of the runtime's writer handle has gone.
struct OpenedWorkspace {
  server_writer::WriterThread thread;
  WorkspaceRuntime runtime;
};

// Opens the workspace at the canonical `root` with its owner lock, its store
// "<root>/.kelvarin/workspace-memory" and a writer on `schedule`. Blocking. Fails when another
// process owns the workspace, when the stores cannot be opened or the writer cannot start.
Result<OpenedWorkspace> open_workspace_runtime(const std::filesystem::path& root,
                                               pipeline::config::PipelineOptions options,
                                               server_writer::WriteSchedule schedule);

// Watches a secondary workspace opened by the registry and starts its refresh task on `tasks`.
// When the watcher cannot start, prints "workspace watcher unavailable for {root}: {error}" and
// returns: the workspace is served without refreshes.
void start_runtime_workspace_watcher(TaskRuntime& tasks,
                                     const std::shared_ptr<WorkspaceRuntime>& workspace);

// Why a requested workspace root was not served, with the answer a handler gives.
enum class WorkspaceResolveError {
  kInvalidRoot,
  kNotAllowed,
  kCapacityReached,
  kInitializationFailed
};
uint16_t resolve_error_status(WorkspaceResolveError error);  // 403, 403, 429, 500
std::string_view resolve_error_detail(WorkspaceResolveError error);

class WorkspaceRegistry {
 public:
  // How a secondary workspace is opened; open_workspace_runtime unless a test replaces it.
  using Opener = std::function<Result<OpenedWorkspace>(const std::filesystem::path& root,
                                                       pipeline::config::PipelineOptions,
                                                       server_writer::WriteSchedule)>;
  // `allowed_roots` are canonical; `max_active_workspaces` (at least 1) caps the open runtimes
  // plus the openings in progress, the primary included. Refresh tasks of secondary workspaces
  // run on `tasks` (none: no file watching).
  static std::shared_ptr<WorkspaceRegistry> create(pipeline::config::PipelineOptions options,
                                                   server_writer::WriteSchedule schedule,
                                                   std::set<std::filesystem::path> allowed_roots,
                                                   uint64_t max_active_workspaces,
                                                   TaskRuntime* tasks, Opener opener = {});
  WorkspaceRegistry(const WorkspaceRegistry&) = delete;
  WorkspaceRegistry& operator=(const WorkspaceRegistry&) = delete;
  // Closes when that was not done yet.
  ~WorkspaceRegistry();

  // Registers the primary workspace (its writer thread is the caller's). Before any resolve.
  void register_primary(WorkspaceRuntime runtime);

  // The runtime of `requested` (any path naming an allowed root, links resolved), opening it on
  // first use: concurrent first requests for one root wait for a single opening, different roots
  // open in parallel. Blocking: call it from a handler's thread, never from a task's.
  std::variant<std::shared_ptr<WorkspaceRuntime>, WorkspaceResolveError> resolve(
      const std::filesystem::path& requested);

  // At shutdown, once nothing else holds a runtime or a writer handle of this registry: drops
  // every runtime, waits for each secondary writer to end, then lets the owner locks go.
  void close();

 private:
  // Waiting for one root's opening; `held` while a request opens the root.
  struct OpeningLock {
    bool held = false;
  };

  WorkspaceRegistry(pipeline::config::PipelineOptions options,
                    server_writer::WriteSchedule schedule,
                    std::set<std::filesystem::path> allowed_roots, uint64_t max_active_workspaces,
                    TaskRuntime* tasks, Opener opener);
  // With mutex_ held: removes the root's opening entry when it is still `lock` and no other
  // request waits on it (they try the opening themselves).
  void release_failed_opening(const std::filesystem::path& root,
                              const std::shared_ptr<OpeningLock>& lock);

  const pipeline::config::PipelineOptions pipeline_options_;
  const server_writer::WriteSchedule schedule_;
  const std::set<std::filesystem::path> allowed_roots_;
  const uint64_t max_active_workspaces_;
  TaskRuntime* const tasks_;
  const Opener opener_;

  std::mutex mutex_;
  std::condition_variable opened_;  // an opening lock was released
  // State below is protected by mutex_.
  std::map<std::filesystem::path, std::shared_ptr<WorkspaceRuntime>> runtimes_;
  std::map<std::filesystem::path, std::shared_ptr<OpeningLock>> opening_;
  std::vector<server_writer::WriterThread> writer_threads_;  // of the secondary workspaces
};

}  // namespace kelvarin::server
