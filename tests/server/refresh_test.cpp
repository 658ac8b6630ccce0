// The refresh task of a workspace, against a real watcher and a stand-in writer: which changes
// start a refresh, that a burst of changes makes one replacement, that a watcher that lost track
// (a kernel queue overflow) leads to a full rebuild that also finds folders it never saw made,
// that a writer refusing the replacement is retried after the role's back-off, and that a shutdown
// while a replacement waits for its answer leaves no writer handle behind.
#include <sys/inotify.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/watcher/inotify_source.hpp"
#include "pipeline/watcher/watcher.hpp"
#include "server/refresh.hpp"
#include "server/task_runtime.hpp"
#include "server/workspaces.hpp"
#include "server/writer_peer.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using pipeline::watcher::InotifyEventSource;
using pipeline::watcher::WorkspaceWatcher;

void rf_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

template <typename Predicate>
bool rf_wait(Predicate done, std::chrono::milliseconds limit = 20s) {
  const auto end = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A writer that accepts every replacement (of documents or of shared pages) and keeps the sources
// of each one's documents.
class RfAcceptingWriter {
 public:
  RfAcceptingWriter() : channel_(std::make_shared<server_writer::CommandChannel>(32)) {
    thread_ = std::thread([this] {
      while (true) {
        auto received = channel_->receive(100ms);
        if (std::holds_alternative<server_writer::CommandChannel::Disconnected>(received)) return;
        auto* queued = std::get_if<server_writer::QueuedCommand>(&received);
        if (queued == nullptr) continue;
        if (auto* replace =
                std::get_if<server_writer::ReplaceWorkspaceDocuments>(&queued->command)) {
          std::vector<std::string> sources;
          for (const auto& document : replace->documents)
            sources.push_back(document.source);
          std::lock_guard lock(mutex_);
          replacements_.push_back(std::move(sources));
        }
        if (auto* replace = std::get_if<server_writer::ReplaceWorkspacePages>(&queued->command)) {
          std::vector<std::string> sources;
          for (const auto& page : replace->pages)
            sources.push_back(page->source);
          std::lock_guard lock(mutex_);
          replacements_.push_back(std::move(sources));
        }
        server_writer::reply_of(queued->command).send(server_writer::WriterValue());
      }
    });
  }
  ~RfAcceptingWriter() {
    channel_->close_receiver();
    thread_.join();
  }
  server_writer::StagedWriter handle() const {
    return server_writer::StagedWriterTestPeer::over(channel_);
  }
  std::vector<std::vector<std::string>> replacements() const {
    std::lock_guard lock(mutex_);
    return replacements_;
  }

 private:
  std::shared_ptr<server_writer::CommandChannel> channel_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> replacements_;
};

bool rf_contains(const std::vector<std::string>& sources, const std::string& source) {
  return std::find(sources.begin(), sources.end(), source) != sources.end();
}

struct RfWorkspace {
  testing::TempDir dir{"refresh"};
  RefreshTarget target(std::shared_ptr<WorkspaceWatcher> watcher) const {
    return RefreshTarget{dir.path(), dir.path() / ".kelvarin" / "workspace-memory",
                         provider_memory_ignore_paths(), std::move(watcher)};
  }
  fs::path state() const {
    return dir.path() / ".kelvarin" / "workspace-memory" / "workspace-state.json";
  }
};

// A refresh task on `workspace` into `writer` that counts its refreshes in `refreshed`.
void rf_spawn_counting(TaskRuntime& tasks, const RfAcceptingWriter& writer,
                       const RfWorkspace& workspace, std::unique_ptr<WorkspaceWatcher> watcher,
                       std::atomic<int>& refreshed) {
  RefreshOptions options;
  options.on_refreshed = [&refreshed](const RefreshTimings&) { ++refreshed; };
  spawn_refresh_task(tasks, writer.handle(), workspace.target(std::move(watcher)),
                     std::move(options));
}

TEST(RefreshTaskTest, OnlyMarkdownChangesRefreshAndABurstRefreshesOnce) {
  RfWorkspace workspace;
  rf_write(workspace.dir.path() / "a.md", "# Alpha\n");
  auto created =
      WorkspaceWatcher::create(workspace.dir.path().string(), provider_memory_ignore_paths());
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  RfAcceptingWriter writer;
  std::atomic<int> refreshed{0};
  {
    TaskRuntime tasks;
    rf_spawn_counting(tasks, writer, workspace, std::move(*created), refreshed);

    rf_write(workspace.dir.path() / "notes.txt", "plain\n");
    rf_write(workspace.dir.path() / "node_modules" / "x.md", "# Vendored\n");
    std::this_thread::sleep_for(1'200ms);
    EXPECT_EQ(refreshed, 0);
    EXPECT_FALSE(fs::exists(workspace.state()));

    rf_write(workspace.dir.path() / "a.md", "# Alpha, again\n");
    rf_write(workspace.dir.path() / "b.md", "# Beta\n");
    rf_write(workspace.dir.path() / "c.md", "# Gamma\n");
    ASSERT_TRUE(rf_wait([&] { return refreshed > 0; }));
    std::this_thread::sleep_for(1'200ms);
    tasks.shutdown();
  }
  EXPECT_EQ(refreshed, 1);
  const auto replacements = writer.replacements();
  ASSERT_EQ(replacements.size(), 1u);
  EXPECT_EQ(replacements[0], (std::vector<std::string>{"a.md", "b.md", "c.md"}));
  EXPECT_TRUE(fs::exists(workspace.state()));
}

TEST(RefreshTaskTest, AfterAnOverflowEverythingIsRebuiltAndNewFoldersAreWatched) {
  RfWorkspace workspace;
  rf_write(workspace.dir.path() / "a.md", "# Alpha\n");
  auto source = std::make_unique<InotifyEventSource>();
  using Action = InotifyEventSource::RawEventAction;
  source->set_raw_event_filter_for_testing(
      [losing = true](std::uint32_t mask, std::string_view name) mutable {
        if (!losing) return Action::kHandle;
        if (name != "overflow" || !(mask & IN_CREATE)) return Action::kDrop;
        losing = false;
        return Action::kOverflow;
      });
  auto created = WorkspaceWatcher::create_with_source(
      workspace.dir.path().string(), provider_memory_ignore_paths(), std::move(source));
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  RfAcceptingWriter writer;
  std::atomic<int> refreshed{0};
  TaskRuntime tasks;
  rf_spawn_counting(tasks, writer, workspace, std::move(*created), refreshed);

  rf_write(workspace.dir.path() / "lost" / "early.md", "# Made while events were lost\n");
  rf_write(workspace.dir.path() / "overflow", "");
  ASSERT_TRUE(rf_wait([&] { return refreshed == 1; }));
  ASSERT_EQ(writer.replacements().size(), 1u);
  EXPECT_TRUE(rf_contains(writer.replacements()[0], "lost/early.md"));

  rf_write(workspace.dir.path() / "lost" / "later.md", "# Written in the folder once watched\n");
  ASSERT_TRUE(rf_wait([&] { return refreshed == 2; })) << "the new folder is watched";
  EXPECT_TRUE(rf_contains(writer.replacements()[1], "lost/later.md"));
  tasks.shutdown();
}

TEST(RefreshTaskTest, ARefusedReplacementIsRetriedAfterTheRolesBackOff) {
  // Both roles side by side, each against a writer whose queue is always full (429).
  struct Role {
    RefreshRole role;
    std::chrono::milliseconds backoff;
    std::string message;
  };
  RfWorkspace primary_workspace;
  RfWorkspace secondary_workspace;
  const Role roles[] = {
      {RefreshRole::kPrimary, 5'000ms,
       "workspace index refresh failed: workspace write returned 429 Too Many Requests"},
      {RefreshRole::kSecondary, 2'000ms,
       "workspace refresh failed for " + secondary_workspace.dir.path().string() +
           ": workspace write returned 429 Too Many Requests"},
  };
  const RfWorkspace* workspaces[] = {&primary_workspace, &secondary_workspace};
  std::mutex mutex;
  std::vector<SteadyClock::time_point> builds[2];
  ::testing::internal::CaptureStderr();
  {
    TaskRuntime tasks;
    for (int i = 0; i < 2; ++i) {
      rf_write(workspaces[i]->dir.path() / "a.md", "# Alpha\n");
      auto created = WorkspaceWatcher::create(workspaces[i]->dir.path().string(),
                                              provider_memory_ignore_paths());
      ASSERT_TRUE(created.ok());
      RefreshOptions options;
      options.role = roles[i].role;
      options.build = [&, i](const fs::path&, const std::vector<std::string>&) {
        std::lock_guard lock(mutex);
        builds[i].push_back(SteadyClock::now());
        return Result<std::vector<records::source::SourceDocument>>(
            std::vector<records::source::SourceDocument>{});
      };
      spawn_refresh_task(tasks,
                         server_writer::StagedWriterTestPeer::over(
                             std::make_shared<server_writer::CommandChannel>(0)),
                         workspaces[i]->target(std::move(*created)), std::move(options));
      rf_write(workspaces[i]->dir.path() / "a.md", "# Alpha, again\n");
    }
    // No further change: the retries come by themselves.
    ASSERT_TRUE(rf_wait(
        [&] {
          std::lock_guard lock(mutex);
          return builds[0].size() >= 2 && builds[1].size() >= 3;
        },
        15s));
    tasks.shutdown();
  }
  const std::string printed = ::testing::internal::GetCapturedStderr();
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(printed.find(roles[i].message + "\n"), std::string::npos) << printed;
    const auto gap = builds[i][1] - builds[i][0];
    EXPECT_GE(gap, roles[i].backoff) << i;
    // The retry comes at the first poll after the back-off.
    EXPECT_LT(gap, roles[i].backoff + 700ms) << i;
  }
  EXPECT_FALSE(fs::exists(primary_workspace.state())) << "nothing recorded after a failure";
}

TEST(RefreshTaskTest, AShutdownDuringAWriteLeavesNoWriterHandleBehind) {
  RfWorkspace workspace;
  rf_write(workspace.dir.path() / "a.md", "# Alpha\n");
  auto created =
      WorkspaceWatcher::create(workspace.dir.path().string(), provider_memory_ignore_paths());
  ASSERT_TRUE(created.ok()) << created.error().to_string();

  // A writer that answers the replacement only when told to, then reports when the last handle
  // has gone (the signal a real writer ends on). No assertion may leave the test while its thread
  // runs: a thread destroyed unjoined ends the whole test program.
  auto channel = std::make_shared<server_writer::CommandChannel>(32);
  std::atomic<bool> received{false};
  std::atomic<bool> answer{false};
  std::atomic<bool> disconnected{false};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      auto next = channel->receive(50ms);
      if (std::holds_alternative<server_writer::CommandChannel::Disconnected>(next)) {
        disconnected = true;
        return;
      }
      auto* queued = std::get_if<server_writer::QueuedCommand>(&next);
      if (queued == nullptr) continue;
      received = true;
      while (!answer)
        std::this_thread::sleep_for(5ms);
      server_writer::reply_of(queued->command).send(server_writer::WriterValue());
    }
  });

  {
    TaskRuntime tasks;
    spawn_refresh_task(tasks, server_writer::StagedWriterTestPeer::over(channel),
                       workspace.target(std::move(*created)), RefreshOptions{});
    rf_write(workspace.dir.path() / "a.md", "# Alpha, again\n");
    EXPECT_TRUE(rf_wait([&] { return received.load(); }));
    // The run time shuts down while the writer still holds the replacement; it answers later.
    std::thread shutdown([&] { tasks.shutdown(); });
    std::this_thread::sleep_for(100ms);
    answer = true;
    shutdown.join();
  }
  // Nothing of the task keeps a handle: the writer sees its last sender go.
  EXPECT_TRUE(rf_wait([&] { return disconnected.load(); }, 5s));
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace kelvarin::server
