#include "server/startup.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/unicode.hpp"
#include "memory_api/workspace.hpp"
#include "pipeline/watcher/watcher.hpp"
#include "segments/extractor_daemon.hpp"
#include "server/app_state.hpp"
#include "server/http_server.hpp"
#include "server/local_transport.hpp"
#include "server/refresh.hpp"
#include "server/settings.hpp"
#include "server/task_runtime.hpp"
#include "server/workspaces.hpp"
#include "services/telemetry/operational.hpp"
#include "text/quiset_query.hpp"

namespace kelvarin::server {

namespace fs = std::filesystem;

std::vector<fs::path> discover_index_paths(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code error;
  fs::directory_iterator entries(root / ".kelvarin", error);
  if (error) return found;
  for (auto entry = entries; entry != fs::directory_iterator(); entry.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    if (!entry->is_directory(entry_error) || entry_error) continue;
    if (!fs::is_regular_file(entry->path() / "metadata.json", entry_error) || entry_error) {
      continue;
    }
    const std::string name = entry->path().filename().string();
    if (name == "workspace-memory" || name.ends_with("-mcp-index") || name.ends_with("-memory")) {
      found.push_back(entry->path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

namespace {

// The bind text and the store path as configured (command line over settings file).
struct Effective {
  std::string bind;
  std::optional<fs::path> index;
  std::optional<fs::path> project_root;
  std::optional<std::string> server_token;
  std::optional<std::string> tenant_id;
  std::optional<std::size_t> adaptive_segment_max_n;
  std::optional<std::string> jwt_secret;
};

Result<fs::path> current_directory() {
  std::error_code error;
  fs::path here = fs::current_path(error);
  if (error) return Error::from_errno(error.value(), "reading the current directory");
  return here;
}

Result<fs::path> canonical_directory(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return Error::from_errno(error.value(), path.string());
  return canonical;
}

// The store path when none was configured: "workspace-memory", else "codex-mcp-index", else the
// first "-mcp-index" folder among the discovered ones; else "<root>/.kelvarin/workspace-memory".
fs::path discovered_store_path(const fs::path& root) {
  const std::vector<fs::path> found = discover_index_paths(root);
  auto named = [&](auto&& matches) -> std::optional<fs::path> {
    for (const fs::path& path : found)
      if (matches(path.filename().string())) return path;
    return std::nullopt;
  };
  if (auto path = named([](const std::string& n) { return n == "workspace-memory"; })) return *path;
  if (auto path = named([](const std::string& n) { return n == "codex-mcp-index"; })) return *path;
  if (auto path = named([](const std::string& n) { return n.ends_with("-mcp-index"); })) {
    return *path;
  }
  return root / ".kelvarin" / "workspace-memory";
}

std::shared_ptr<const std::string> shared_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return std::make_shared<const std::string>(*text);
}

// The relation extractor's helper, and the judge's with `tovrin`, started by a thread of their
// own ahead of the first request that needs them; failures are left for that request to meet
// again. When the service ends the thread is joined and the helpers are stopped.
class HelperPrewarm {
 public:
  explicit HelperPrewarm(bool tovrin) : tovrin_(tovrin) {
    try {
      thread_ = std::thread([tovrin] {
        // The kernel keeps 15 bytes of a thread name.
        ::pthread_setname_np(::pthread_self(),
                             std::string("python-daemon-prewarm").substr(0, 15).c_str());
        segments::extractor_daemon::ExtractorDaemon::global().daemon().prewarm();
        if (tovrin) text::quiset_query::TovrinDaemon::global().helper().prewarm();
      });
    } catch (const std::system_error&) {
      // Not started: the first request starts the helpers.
    }
  }
  HelperPrewarm(const HelperPrewarm&) = delete;
  HelperPrewarm& operator=(const HelperPrewarm&) = delete;
  ~HelperPrewarm() {
    if (!thread_.joinable()) return;
    thread_.join();
    segments::extractor_daemon::ExtractorDaemon::global().daemon().stop();
    if (tovrin_) text::quiset_query::TovrinDaemon::global().helper().stop();
  }

 private:
  bool tovrin_;
  std::thread thread_;
};

// Keeps the primary store's memory until the process ends, once its writer has written the final
// checkpoint: freeing a large store's many small allocations one by one took seconds of the exit
// and gives back nothing the exit does not. Held where a leak check still finds it.
void keep_until_exit(SharedMemoryService service) {
  static std::mutex mutex;
  static auto* kept = new std::vector<SharedMemoryService>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(service));
}

// Waits for the writer to publish and persist what it accepted: 0, or the failure's status.
uint16_t flush_writer(const server_writer::StagedWriter& writer) {
  std::promise<uint16_t> answered;
  std::future<uint16_t> status = answered.get_future();
  writer.flush(
      [&answered](server_writer::WriterAnswer answer) { answered.set_value(answer.status); });
  return status.get();
}

}  // namespace

Status run(const Args& args) {
  // 2-4. The settings file, then the merge: the command line wins.
  fs::path settings_path;
  if (args.settings) {
    settings_path = *args.settings;
  } else {
    fs::path base;
    if (args.project_root) {
      base = *args.project_root;
    } else {
      KELVARIN_ASSIGN_OR_RETURN(base, current_directory());
    }
    settings_path = base / ".kelvarin" / "server.toml";
  }
  KELVARIN_ASSIGN_OR_RETURN(ServerSettings settings,
                            load_server_settings(settings_path, args.server_token.has_value()));
  Effective effective;
  effective.bind = args.bind_given || !settings.bind ? args.bind : *settings.bind;
  effective.index = args.index ? args.index : settings.index;
  effective.project_root = args.project_root ? args.project_root : settings.project_root;
  effective.server_token = args.server_token ? args.server_token : settings.server_token;
  effective.tenant_id = args.tenant_id ? args.tenant_id : settings.tenant_id;
  effective.adaptive_segment_max_n =
      args.adaptive_segment_max_n ? args.adaptive_segment_max_n : settings.adaptive_segment_max_n;
  // A blank tenant would turn tenant mode on for the empty user.
  if (effective.tenant_id && common::unicode::trim_white_space(*effective.tenant_id).empty()) {
    return Error(ErrorCode::kInvalidArgument, "tenant id must not be blank");
  }

  // 5. The judge switch, before anything reads it.
  text::quiset_query::TOVRIN_ENABLED = args.tovrin;

  // 6. Secrets and the bind rule.
  effective.server_token = normalize_secret(effective.server_token);
  effective.jwt_secret = normalize_secret(settings.jwt_secret);
  if (args.server_token) {
    std::fprintf(stderr,
                 "warning: --server-token is visible to other local users; prefer "
                 "server_token_file\n");
  }
  if (effective.jwt_secret && effective.jwt_secret->size() < 32) {
    std::fprintf(stderr, "warning: jwt_secret is shorter than 32 bytes\n");
  }
  KELVARIN_TRY_STATUS(
      ensure_bind_allowed(effective.bind, args.allow_non_loopback,
                          effective.server_token.has_value() || effective.jwt_secret.has_value(),
                          args.allow_unauthenticated));
  // A resident service's HTTP listener is held to the same rule.
  if (args.resident_server && settings.resident_http_bind) {
    KELVARIN_TRY_STATUS(
        ensure_bind_allowed(*settings.resident_http_bind, args.allow_non_loopback,
                            effective.server_token.has_value() || effective.jwt_secret.has_value(),
                            args.allow_unauthenticated));
  }

  // 7. The stores' pipeline options.
  pipeline::config::PipelineOptions options = memory_pipeline_options(
      effective.adaptive_segment_max_n, args.single_index, args.global_index, args.fuse_global,
      !args.no_conversational_rerank, args.segment_routing.strategy());
  options.lang = args.lang;

  // 8-9. The project root, owned from here on.
  fs::path root;
  if (effective.project_root) {
    root = *effective.project_root;
  } else {
    KELVARIN_ASSIGN_OR_RETURN(root, current_directory());
  }
  KELVARIN_ASSIGN_OR_RETURN(root, canonical_directory(root));
  KELVARIN_ASSIGN_OR_RETURN(memory_api::workspace::WorkspaceOwnerLock acquired,
                            memory_api::workspace::WorkspaceOwnerLock::acquire(root));
  auto owner = std::make_shared<memory_api::workspace::WorkspaceOwnerLock>(std::move(acquired));

  // 10. The workspaces this service may open.
  if (args.max_active_workspaces == 0) {
    return Error(ErrorCode::kInvalidArgument, "--max-active-workspaces must be greater than zero");
  }
  std::set<fs::path> allowed_roots{root};
  for (const fs::path& extra : args.workspace_roots) {
    KELVARIN_ASSIGN_OR_RETURN(fs::path canonical, canonical_directory(extra));
    std::error_code error;
    if (!fs::is_directory(canonical, error)) {
      return Error(ErrorCode::kInvalidArgument, "workspace root is not a directory");
    }
    allowed_roots.insert(std::move(canonical));
  }

  // 11-12. The primary workspace's stores.
  const fs::path store_path = effective.index ? *effective.index : discovered_store_path(root);
  KELVARIN_ASSIGN_OR_RETURN(services::MemoryService service,
                            open_workspace_owner_at(root, store_path, options));

  // 13. The watcher, told what the store already holds.
  const std::vector<std::string> ignore = provider_memory_ignore_paths();
  KELVARIN_ASSIGN_OR_RETURN(std::shared_ptr<pipeline::watcher::WorkspaceWatcher> watcher,
                            pipeline::watcher::WorkspaceWatcher::create(root.string(), ignore));
  seed_watcher_baseline(*watcher, service);

  // 14-15. The write schedule and the registry of further workspaces.
  const server_writer::WriteSchedule schedule{
      std::chrono::milliseconds(args.refresh_interval_ms), args.refresh_batch_size,
      std::chrono::seconds(args.checkpoint_interval_seconds)};
  TaskRuntime tasks;
  std::shared_ptr<WorkspaceRegistry> registry = WorkspaceRegistry::create(
      options, schedule, allowed_roots, args.max_active_workspaces, &tasks);

  // 16. The shared state.
  KELVARIN_ASSIGN_OR_RETURN(services::telemetry::OperationalTelemetry telemetry,
                            services::telemetry::OperationalTelemetry::create());
  std::optional<AppState> state(AppState{std::move(telemetry), std::nullopt, root, store_path,
                                         std::make_shared<LockedMemoryService>(std::move(service)),
                                         std::make_shared<DirectWriteLock>(), registry,
                                         shared_text(effective.server_token),
                                         shared_text(effective.jwt_secret), nullptr, watcher});
  if (effective.tenant_id) {
    state->tenant_id = std::make_shared<const std::string>(
        common::unicode::trim_white_space(*effective.tenant_id));
  }

  // 17. The helpers, warming up beside the rest of the start-up.
  HelperPrewarm prewarm(args.tovrin);

  // 18-19. The writer, and the primary workspace in the registry.
  KELVARIN_ASSIGN_OR_RETURN(
      server_writer::StagedWriter::Started primary,
      server_writer::StagedWriter::start_with_schedule(state->memory, schedule));
  state->writer = primary.writer;
  registry->register_primary(WorkspaceRuntime{primary.writer, root, store_path, state->memory,
                                              state->direct_write_lock, owner});

  // 20. The primary workspace's refresh task.
  RefreshOptions refresh;
  refresh.role = RefreshRole::kPrimary;
  spawn_refresh_task(tasks, primary.writer.for_workspace(),
                     RefreshTarget{root, store_path, provider_memory_ignore_paths(), watcher},
                     std::move(refresh));

  // 21-22. Serving until a signal: a resident service on its local transports, else on TCP.
  auto serve = [&]() -> Status {
    if (args.resident_server) {
      const Router router = app_router(*state);
      return server::serve(root, router, settings.resident_http_bind,
                           settings.resident_http_auto_port.value_or(false), settings_path,
                           shutdown_signal());
    }
    // Watched before the listening line, so that a signal sent on seeing it is never missed.
    const ShutdownSignal stop = shutdown_signal();
    KELVARIN_ASSIGN_OR_RETURN(TcpServer server, TcpServer::bind(*state, effective.bind));
    std::fprintf(stderr, "Kelvarin server listening on %s\n", effective.bind.c_str());
    std::fflush(stderr);
    return server.run_until(stop);
  };
  Status result = serve();

  // 23. Shutdown: what the writer accepted is published and on disk before the workspace is
  // given up. A serving error skips the flush, not the rest.
  if (result.ok()) {
    if (const uint16_t status = flush_writer(primary.writer); status != 0) {
      result = Error(fmt::format("shutdown flush failed: {}", http_status_line(status)));
    }
  }
  tasks.shutdown();  // the refresh tasks go, with their writer handles
  SharedMemoryService primary_memory = state->memory;
  state.reset();      // the handlers' state: the primary writer handle, the watcher
  registry->close();  // further workspaces: writers end, then their owner locks go
  registry.reset();
  {
    // The last handle of the primary writer goes: its final checkpoint, then the thread ends.
    server_writer::StagedWriter::Started ended = std::move(primary);
  }
  keep_until_exit(std::move(primary_memory));
  owner.reset();
  return result;
}

}  // namespace kelvarin::server
