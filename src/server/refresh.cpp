#include "server/refresh.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "memory_api/workspace.hpp"
#include "pipeline/watcher/watcher.hpp"
#include "server/http_server.hpp"
#include "server/task_runtime.hpp"

namespace kelvarin::server {

namespace asio = boost::asio;

namespace {

using SourceDocuments = std::vector<records::source::SourceDocument>;

// A change that calls for a refresh: a Markdown file, or the watcher having lost track.
bool refresh_change_matters(const pipeline::watcher::WorkspaceChangeEvent& change) {
  return change.path == "<watcher-error>" ||
         std::filesystem::path(change.path).extension() == ".md";
}

// Runs `work` on the blocking pool and its result through `then` on the task executor; a thrown
// exception becomes an error.
template <typename T, typename Work, typename Then>
void refresh_off_task(TaskRuntime& runtime, Work work, Then then) {
  asio::post(runtime.blocking(), [executor = runtime.executor(), work = std::move(work),
                                  then = std::move(then)]() mutable {
    Result<T> result = Error("workspace refresh task failed");
    try {
      result = work();
    } catch (const std::exception& e) {
      result = Error(std::string("workspace refresh task failed: ") + e.what());
    }
    asio::post(executor, [then = std::move(then), result = std::move(result)]() mutable {
      then(std::move(result));
    });
  });
}

class RefreshTask : public std::enable_shared_from_this<RefreshTask> {
 public:
  using Clock = std::chrono::steady_clock;

  RefreshTask(TaskRuntime& runtime, server_writer::StagedWriter writer, RefreshTarget target,
              RefreshOptions options)
      : runtime_(runtime),
        timer_(runtime.executor()),
        writer_(std::move(writer)),
        target_(std::move(target)),
        options_(std::move(options)) {
    if (options_.backoff.count() <= 0) {
      options_.backoff = options_.role == RefreshRole::kPrimary ? kPrimaryRefreshBackoff
                                                                : kSecondaryRefreshBackoff;
    }
    // The standard pages are handed over shared: a page that did not change is not copied.
    if (!options_.build) {
      refresher_ = services::markdown_page_refresher(services::WalkerLimits{}, target_.ignore);
    }
  }

  void start() {
    next_tick_ = Clock::now();
    wait_for_tick();
  }

 private:
  void wait_for_tick() {
    timer_.expires_at(next_tick_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      if (!error) self->tick();
    });
  }

  void tick() {
    const Clock::time_point now = Clock::now();
    // A tick missed while a refresh ran comes at once, then the rhythm resumes.
    next_tick_ = std::max(next_tick_ + options_.poll_interval, now);
    for (const auto& change : target_.watcher->take_file_changes()) {
      if (refresh_change_matters(change)) refresh_needed_ = true;
    }
    if (!refresh_needed_ || (retry_at_ && now < *retry_at_)) {
      wait_for_tick();
      return;
    }
    // The pages are built and handed to the writer on the blocking pool, where the write is
    // waited for: no reply of the writer is bound to the task executor, so when the run time shuts
    // down, its last blocking work has its answer and nothing the writer holds keeps a writer
    // handle alive (the writer only ends once every handle has gone).
    refresh_off_task<RefreshTimings>(
        runtime_,
        [self = shared_from_this(), now]() -> Result<RefreshTimings> {
          RefreshTimings timings;
          timings.tick = now;
          server_writer::WriterAnswer answer;
          if (self->refresher_) {
            KELVARIN_ASSIGN_OR_RETURN(services::PageDocuments pages,
                                      self->refresher_(self->target_.root, self->target_.ignore));
            timings.built = Clock::now();
            answer = self->writer_.replace_workspace_pages_blocking(std::move(pages));
          } else {
            KELVARIN_ASSIGN_OR_RETURN(
                SourceDocuments documents,
                self->options_.build(self->target_.root, self->target_.ignore));
            timings.built = Clock::now();
            answer = self->writer_.replace_workspace_documents_blocking(std::move(documents));
          }
          if (answer.status != 0) {
            return Error("workspace write returned " + http_status_line(answer.status));
          }
          timings.written = Clock::now();
          return timings;
        },
        [self = shared_from_this()](Result<RefreshTimings> timings) {
          self->written(std::move(timings));
        });
  }

  void written(Result<RefreshTimings> timings) {
    if (!timings.ok()) return fail(timings.error());
    timings_ = *timings;
    // The state file waits for the store's initialization lock, so it is written off the task's
    // threads.
    refresh_off_task<bool>(
        runtime_,
        [self = shared_from_this()]() -> Result<bool> {
          KELVARIN_TRY_STATUS(memory_api::workspace::persist_workspace_index_state(
              self->target_.root, self->target_.index_path, self->target_.ignore));
          return true;
        },
        [self = shared_from_this()](Result<bool> persisted) { self->persisted(persisted); });
  }

  void persisted(const Result<bool>& persisted) {
    if (!persisted.ok()) return fail(persisted.error());
    timings_.persisted = Clock::now();
    refresh_needed_ = false;
    retry_at_.reset();
    if (options_.on_refreshed) options_.on_refreshed(timings_);
    wait_for_tick();
  }

  void fail(const Error& error) {
    if (options_.role == RefreshRole::kPrimary) {
      std::fprintf(stderr, "workspace index refresh failed: %s\n", error.to_string().c_str());
    } else {
      std::fprintf(stderr, "workspace refresh failed for %s: %s\n", target_.root.string().c_str(),
                   error.to_string().c_str());
    }
    std::fflush(stderr);
    retry_at_ = Clock::now() + options_.backoff;
    wait_for_tick();
  }

  TaskRuntime& runtime_;
  asio::steady_timer timer_;
  server_writer::StagedWriter writer_;
  RefreshTarget target_;
  RefreshOptions options_;
  services::PageRefresher refresher_;  // the standard pages, when options_ has no builder
  Clock::time_point next_tick_;
  bool refresh_needed_ = false;
  std::optional<Clock::time_point> retry_at_;
  RefreshTimings timings_;
};

}  // namespace

void spawn_refresh_task(TaskRuntime& runtime, server_writer::StagedWriter writer,
                        RefreshTarget target, RefreshOptions options) {
  auto task = std::make_shared<RefreshTask>(runtime, std::move(writer), std::move(target),
                                            std::move(options));
  asio::post(runtime.executor(), [task] { task->start(); });
}

void seed_watcher_baseline(pipeline::watcher::WorkspaceWatcher& watcher,
                           const services::MemoryService& service) {
  const services::MemoryService* pages = service.workspace_store();
  if (pages == nullptr) pages = &service;
  SourceDocuments documents;
  for (const records::source::SourceDocument* document : pages->store().source_documents()) {
    documents.push_back(*document);
  }
  watcher.seed_baseline(documents);
}

}  // namespace kelvarin::server
