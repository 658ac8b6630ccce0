/*
 * Opens workspaces on request and keeps one shared runtime per root until shutdown. resolve()
 * canonicalises the path, checks it against the allowed set and returns an open runtime, or calls
 * the opener, which by default takes the owner lock, opens the stores and starts the writer
 * thread. The registry then starts the watcher and publishes the runtime. mutex_ guards the open
 * and opening roots but is not held during the opening itself; a per-root flag makes other
 * requests for that root wait. close() drops writer handles, joins the writer threads and then
 * frees the owner locks, in that order.
 */
#include "server/workspaces.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <shared_mutex>
#include <utility>

#include "pipeline/watcher/watcher.hpp"
#include "server/refresh.hpp"

namespace kelvarin::server {

std::vector<std::string> provider_memory_ignore_paths() {
  return {"node_modules", "target", "dist", "build", "vendor", "coverage", ".git"};
}

pipeline::config::PipelineOptions memory_pipeline_options(
    std::optional<uint64_t> adaptive_max_n, bool single_index, bool global_index, bool fuse_global,
    bool conversational_rerank, segments::routing::SegmentRoutingStrategy routing) {
  using pipeline::config::IndexMode;
  pipeline::config::PipelineOptions options;
  if (single_index) {
    options.index_mode = IndexMode::single();
    options.fuse_global = false;
    options.conversational_rerank = true;
    return options;
  }
  const uint64_t top_n = global_index ? std::numeric_limits<uint64_t>::max() : 5;
  // Adaptive needs a maximum above the base of 5: 12 gives adaptive from 5 to 12, while 5, 3 or no
  // value gives segmented with 5. With global_index the base is already the largest uint64_t, so
  // there is nothing to adapt up to.
  if (adaptive_max_n && !global_index && *adaptive_max_n > 5) {
    options.index_mode = IndexMode::adaptive(routing, top_n, *adaptive_max_n);
  } else {
    options.index_mode = IndexMode::segmented(routing, top_n);
  }
  options.fuse_global = fuse_global;
  options.conversational_rerank = conversational_rerank;
  return options;
}

Result<services::MemoryService> open_workspace_owner_at(const std::filesystem::path& root,
                                                        const std::filesystem::path& store_path,
                                                        pipeline::config::PipelineOptions options) {
  // One list goes to both the service and the page builder; with two different lists the change
  // check and the indexed pages would cover different files.
  const std::vector<std::string> ignore = provider_memory_ignore_paths();
  return services::MemoryService::open_workspace_owner_with_options_at(
      root, store_path, "memory", ignore, std::move(options),
      services::markdown_page_builder(services::WalkerLimits{}, ignore));
}

Result<OpenedWorkspace> open_workspace_runtime(const std::filesystem::path& root,
                                               pipeline::config::PipelineOptions options,
                                               server_writer::WriteSchedule schedule) {
  // The owner lock comes first, so a root owned elsewhere fails before its stores are opened. As
  // the first local it is also destroyed last: when a later step fails, the service goes before
  // the lock is given back.
  KELVARIN_ASSIGN_OR_RETURN(memory_api::workspace::WorkspaceOwnerLock owner,
                            memory_api::workspace::WorkspaceOwnerLock::acquire(root));
  const std::filesystem::path store_path = root / ".kelvarin" / "workspace-memory";
  KELVARIN_ASSIGN_OR_RETURN(services::MemoryService service,
                            open_workspace_owner_at(root, store_path, std::move(options)));
  auto memory = std::make_shared<LockedMemoryService>(std::move(service));
  KELVARIN_ASSIGN_OR_RETURN(server_writer::StagedWriter::Started started,
                            server_writer::StagedWriter::start_with_schedule(memory, schedule));
  return OpenedWorkspace{
      std::move(started.thread),
      WorkspaceRuntime{
          std::move(started.writer), root, store_path, std::move(memory),
          std::make_shared<DirectWriteLock>(),
          std::make_shared<memory_api::workspace::WorkspaceOwnerLock>(std::move(owner))}};
}

uint16_t resolve_error_status(WorkspaceResolveError error) {
  // Without a default label, a compiler with switch warnings on can point out a new enumerator
  // that has no status here.
  switch (error) {
    case WorkspaceResolveError::kInvalidRoot:
    case WorkspaceResolveError::kNotAllowed:
      return 403;
    case WorkspaceResolveError::kCapacityReached:
      return 429;
    case WorkspaceResolveError::kInitializationFailed:
      break;
  }
  return 500;
}

std::string_view resolve_error_detail(WorkspaceResolveError error) {
  switch (error) {
    case WorkspaceResolveError::kInvalidRoot:
      return "invalid workspace root";
    case WorkspaceResolveError::kNotAllowed:
      return "workspace root is not allowed";
    case WorkspaceResolveError::kCapacityReached:
      return "workspace capacity reached";
    case WorkspaceResolveError::kInitializationFailed:
      break;
  }
  return "workspace initialization failed";
}

std::shared_ptr<WorkspaceRegistry> WorkspaceRegistry::create(
    pipeline::config::PipelineOptions options, server_writer::WriteSchedule schedule,
    std::set<std::filesystem::path> allowed_roots, uint64_t max_active_workspaces,
    TaskRuntime* tasks, Opener opener) {
  if (!opener) opener = &open_workspace_runtime;
  // The constructor is private, so std::make_shared could not reach it. A limit of 0 is raised to
  // 1, as 0 would make the capacity check refuse each new root.
  return std::shared_ptr<WorkspaceRegistry>(new WorkspaceRegistry(
      std::move(options), schedule, std::move(allowed_roots),
      std::max<uint64_t>(max_active_workspaces, 1), tasks, std::move(opener)));
}

WorkspaceRegistry::WorkspaceRegistry(pipeline::config::PipelineOptions options,
                                     server_writer::WriteSchedule schedule,
                                     std::set<std::filesystem::path> allowed_roots,
                                     uint64_t max_active_workspaces, TaskRuntime* tasks,
                                     Opener opener)
    : pipeline_options_(std::move(options)),
      schedule_(schedule),
      allowed_roots_(std::move(allowed_roots)),
      max_active_workspaces_(max_active_workspaces),
      tasks_(tasks),
      opener_(std::move(opener)) {}

WorkspaceRegistry::~WorkspaceRegistry() {
  close();
}

void WorkspaceRegistry::register_primary(WorkspaceRuntime runtime) {
  std::lock_guard lock(mutex_);
  // Copied out first: the right side of the assignment below is evaluated before the map key, so
  // runtime.project_root would already be moved from.
  std::filesystem::path root = runtime.project_root;
  runtimes_[std::move(root)] = std::make_shared<WorkspaceRuntime>(std::move(runtime));
}

std::variant<std::shared_ptr<WorkspaceRuntime>, WorkspaceResolveError> WorkspaceRegistry::resolve(
    const std::filesystem::path& requested) {
  std::error_code error;
  // Links and dot segments are resolved first, because allowed_roots_ is matched by whole path. A
  // subfolder of an allowed root is refused unless it is listed itself.
  std::filesystem::path root = std::filesystem::canonical(requested, error);
  if (error || !std::filesystem::is_directory(root, error) || error) {
    return WorkspaceResolveError::kInvalidRoot;
  }
  if (!allowed_roots_.contains(root)) return WorkspaceResolveError::kNotAllowed;

  std::unique_lock state(mutex_);
  if (auto open = runtimes_.find(root); open != runtimes_.end()) return open->second;
  std::shared_ptr<OpeningLock> opening;
  if (auto pending = opening_.find(root); pending != opening_.end()) {
    opening = pending->second;
  } else {
    // Openings in progress take a slot too, or parallel first requests could pass the limit
    // together. With a limit of 8, six open and two opening, another root is refused, while a
    // request for one of those eight has been matched above.
    if (runtimes_.size() + opening_.size() >= max_active_workspaces_) {
      return WorkspaceResolveError::kCapacityReached;
    }
    opening = std::make_shared<OpeningLock>();
    opening_.emplace(root, opening);
  }
  // One request at a time opens the root; the others find its runtime when they get the lock.
  opened_.wait(state, [&] { return !opening->held; });
  opening->held = true;
  auto release = [&] {
    opening->held = false;
    opened_.notify_all();
  };
  // A waiter gets here once another request has finished: after a success the runtime is in the
  // map, after a failure it is not and this request tries the opening itself.
  if (auto open = runtimes_.find(root); open != runtimes_.end()) {
    release();
    return open->second;
  }
  state.unlock();
  // Ends a failed attempt; call it with state unlocked. It captures opening by reference, because
  // a captured copy would raise the use count that release_failed_opening compares with 2.
  auto give_up = [&](WorkspaceResolveError answer) {
    state.lock();
    release_failed_opening(root, opening);
    release();
    return answer;
  };

  // The root may have been swapped for a link since it was checked: open only the allowed folder.
  if (std::filesystem::canonical(root, error) != root || error) {
    return give_up(WorkspaceResolveError::kNotAllowed);
  }
  Result<OpenedWorkspace> opened = Error("workspace initialization task failed");
  try {
    opened = opener_(root, pipeline_options_, schedule_);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "workspace initialization task failed: %s\n", e.what());
    std::fflush(stderr);
    return give_up(WorkspaceResolveError::kInitializationFailed);
  }
  if (!opened.ok()) {
    std::fprintf(stderr, "workspace initialization failed: %s\n",
                 opened.error().to_string().c_str());
    std::fflush(stderr);
    return give_up(WorkspaceResolveError::kInitializationFailed);
  }
  auto runtime = std::make_shared<WorkspaceRuntime>(std::move(opened->runtime));
  if (tasks_ != nullptr) start_runtime_workspace_watcher(*tasks_, runtime);
  state.lock();
  // One hold of mutex_ covers these steps, so the root moves from opening_ to runtimes_ without
  // being missed or counted twice. Waiters have their own pointer to the OpeningLock and can still
  // read held after the entry is erased.
  writer_threads_.push_back(std::move(opened->thread));
  runtimes_[root] = runtime;
  opening_.erase(root);
  release();
  return runtime;
}

void WorkspaceRegistry::release_failed_opening(const std::filesystem::path& root,
                                               const std::shared_ptr<OpeningLock>& lock) {
  // With further waiters the count is above 2 and the entry stays, so a new request joins the same
  // lock instead of starting a second opening beside theirs.
  auto entry = opening_.find(root);
  // The map's reference and the caller's: nobody else waits to try again.
  if (entry != opening_.end() && entry->second == lock && lock.use_count() == 2) {
    opening_.erase(entry);
  }
}

void WorkspaceRegistry::close() {
  std::unique_lock state(mutex_);
  // Taken into locals so that the teardown runs without mutex_. The members are left empty, and a
  // second close(), such as the destructor's, finds nothing to do.
  std::map<std::filesystem::path, std::shared_ptr<WorkspaceRuntime>> runtimes;
  runtimes.swap(runtimes_);
  std::vector<server_writer::WriterThread> threads = std::move(writer_threads_);
  writer_threads_.clear();
  state.unlock();
  // The owner locks outlive the writers: a workspace is free only once its last checkpoint is
  // written.
  std::vector<SharedOwnerLock> owners;
  for (const auto& [root, runtime] : runtimes)
    owners.push_back(runtime->owner_lock);
  // Drops the registry's writer handles. A writer thread ends once its last handle is gone, so
  // joining before this step would wait forever.
  runtimes.clear();
  for (server_writer::WriterThread& thread : threads)
    thread.join();
  owners.clear();
}

void start_runtime_workspace_watcher(TaskRuntime& runtime,
                                     const std::shared_ptr<WorkspaceRuntime>& workspace) {
  std::vector<std::string> ignore = provider_memory_ignore_paths();
  auto created =
      pipeline::watcher::WorkspaceWatcher::create(workspace->project_root.string(), ignore);
  if (!created.ok()) {
    std::fprintf(stderr, "workspace watcher unavailable for %s: %s\n",
                 workspace->project_root.string().c_str(), created.error().to_string().c_str());
    std::fflush(stderr);
    return;
  }
  std::shared_ptr<pipeline::watcher::WorkspaceWatcher> watcher = std::move(*created);
  {
    std::shared_lock lock(workspace->memory->mutex);
    seed_watcher_baseline(*watcher, workspace->memory->service);
  }
  struct KeptAlive {
    SharedMemoryService memory;
    std::shared_ptr<DirectWriteLock> direct_write_lock;
    SharedOwnerLock owner_lock;
  };
  RefreshOptions options;
  options.role = RefreshRole::kSecondary;
  // The task keeps these parts alive rather than the WorkspaceRuntime. Its owner lock copy keeps
  // the workspace owned while it runs, and its writer handle keeps the writer thread going, so the
  // task has to end before close() can finish joining.
  options.keep_alive = std::make_shared<const KeptAlive>(
      KeptAlive{workspace->memory, workspace->direct_write_lock, workspace->owner_lock});
  // Pages go to the workspace-document store, as the primary's do; the runtime's own handle
  // writes to the shared memory store.
  spawn_refresh_task(runtime, workspace->writer.for_workspace(),
                     RefreshTarget{workspace->project_root, workspace->index_path,
                                   std::move(ignore), std::move(watcher)},
                     std::move(options));
}

}  // namespace kelvarin::server
