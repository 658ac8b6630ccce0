// The workspace registry with real workspaces and writers: the primary is served as registered,
// a further allowed workspace is opened once however many requests ask at once, a link reaches
// the folder it names, and every refusal (bad root, not allowed, capacity, an owner elsewhere)
// gives its answer without leaving the root blocked for the next request.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "server/task_runtime.hpp"
#include "server/workspaces.hpp"
#include "server/writer_peer.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Resolved = std::variant<std::shared_ptr<WorkspaceRuntime>, WorkspaceResolveError>;

void rg_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A primary workspace that is registered but never written to: a writer handle with no thread.
WorkspaceRuntime rg_primary(const fs::path& root) {
  return WorkspaceRuntime{
      server_writer::StagedWriterTestPeer::over(std::make_shared<server_writer::CommandChannel>(0)),
      root,
      root / ".kelvarin" / "workspace-memory",
      nullptr,
      std::make_shared<DirectWriteLock>(),
      nullptr};
}

pipeline::config::PipelineOptions rg_options() {
  return memory_pipeline_options(std::nullopt, false, false, false, true,
                                 segments::routing::SegmentRoutingStrategy{});
}

// Counts the openings and makes each take a moment, so that concurrent requests overlap it.
struct CountingOpener {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  WorkspaceRegistry::Opener opener() const {
    return [calls = calls](const fs::path& root, pipeline::config::PipelineOptions options,
                           server_writer::WriteSchedule schedule) {
      ++*calls;
      std::this_thread::sleep_for(150ms);
      return open_workspace_runtime(root, std::move(options), schedule);
    };
  }
};

std::shared_ptr<WorkspaceRuntime> rg_runtime(const Resolved& resolved) {
  const auto* runtime = std::get_if<std::shared_ptr<WorkspaceRuntime>>(&resolved);
  return runtime == nullptr ? nullptr : *runtime;
}

std::optional<WorkspaceResolveError> rg_error(const Resolved& resolved) {
  const auto* error = std::get_if<WorkspaceResolveError>(&resolved);
  return error == nullptr ? std::nullopt : std::optional(*error);
}

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    rg_write(primary_.path() / "guide.md", "# Guide\n\nThe heron nests by the mill.\n");
    rg_write(secondary_.path() / "notes.md", "# Notes\n\nThe otter swims upstream.\n");
  }

  testing::TempDir primary_{"registry-primary"};
  testing::TempDir secondary_{"registry-secondary"};
};

TEST_F(RegistryTest, OpensAnAllowedWorkspaceOnceAndServesThePrimaryAsRegistered) {
  CountingOpener counting;
  // Declared in the order that lets a failed assertion unwind: the runtimes held here go first,
  // then the refresh tasks, then the registry, which waits for the writers.
  std::shared_ptr<WorkspaceRegistry> registry;
  TaskRuntime tasks;
  registry =
      WorkspaceRegistry::create(rg_options(), server_writer::WriteSchedule{},
                                {primary_.path(), secondary_.path()}, 8, &tasks, counting.opener());
  registry->register_primary(rg_primary(primary_.path()));

  const std::shared_ptr<WorkspaceRuntime> primary = rg_runtime(registry->resolve(primary_.path()));
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(primary->project_root, primary_.path());
  EXPECT_EQ(*counting.calls, 0);

  std::vector<std::shared_ptr<WorkspaceRuntime>> opened(4);
  std::vector<std::thread> requests;
  for (auto& slot : opened) {
    requests.emplace_back([&] { slot = rg_runtime(registry->resolve(secondary_.path())); });
  }
  for (std::thread& request : requests)
    request.join();
  EXPECT_EQ(*counting.calls, 1);
  for (const auto& runtime : opened) {
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(runtime, opened.front());
  }
  EXPECT_EQ(opened.front()->index_path, secondary_.path() / ".kelvarin" / "workspace-memory");
  EXPECT_TRUE(fs::exists(opened.front()->index_path / "workspace-state.json"));

  testing::TempDir links("registry-links");
  fs::create_directory_symlink(secondary_.path(), links.path() / "to-secondary");
  EXPECT_EQ(rg_runtime(registry->resolve(links.path() / "to-secondary")), opened.front());
  EXPECT_EQ(rg_runtime(registry->resolve(secondary_.path() / "." / "")), opened.front());
  EXPECT_EQ(*counting.calls, 1);

  // The opened workspace is watched: a new page reaches its page store.
  const fs::path state = opened.front()->index_path / "workspace-state.json";
  const fs::file_time_type before = fs::last_write_time(state);
  rg_write(secondary_.path() / "later.md", "# Later\n\nThe kingfisher dives at dawn.\n");
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (fs::last_write_time(state) == before && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(fs::last_write_time(state), before);
  {
    // In the page store of the workspace, not in its memory store.
    const SharedMemoryService& memory = opened.front()->memory;
    std::shared_lock lock(memory->mutex);
    ASSERT_NE(memory->service.workspace_store(), nullptr);
    std::string pages;
    for (const auto* document : memory->service.workspace_store()->store().source_documents()) {
      pages += document->content;
    }
    EXPECT_NE(pages.find("kingfisher"), std::string::npos);
    EXPECT_EQ(memory->service.store().source_documents().size(), 0u);
  }
  tasks.shutdown();
  opened.clear();
  registry->close();
  // Closed: the workspace is free again.
  EXPECT_TRUE(memory_api::workspace::WorkspaceOwnerLock::acquire(secondary_.path()).ok());
}

TEST_F(RegistryTest, RefusalsAnswerWithTheirStatusAndDetail) {
  testing::TempDir other("registry-other");
  rg_write(other.path() / "file.md", "# A file\n");
  CountingOpener counting;
  auto registry = WorkspaceRegistry::create(rg_options(), server_writer::WriteSchedule{},
                                            {primary_.path(), secondary_.path()}, 1, nullptr,
                                            counting.opener());
  registry->register_primary(rg_primary(primary_.path()));
  const struct {
    fs::path requested;
    WorkspaceResolveError error;
    uint16_t status;
    std::string detail;
  } cases[] = {
      {other.path() / "file.md", WorkspaceResolveError::kInvalidRoot, 403,
       "invalid workspace root"},
      {other.path() / "missing", WorkspaceResolveError::kInvalidRoot, 403,
       "invalid workspace root"},
      {other.path(), WorkspaceResolveError::kNotAllowed, 403, "workspace root is not allowed"},
      // The primary already takes the one place.
      {secondary_.path(), WorkspaceResolveError::kCapacityReached, 429,
       "workspace capacity reached"},
  };
  for (const auto& c : cases) {
    const std::optional<WorkspaceResolveError> error = rg_error(registry->resolve(c.requested));
    ASSERT_TRUE(error.has_value()) << c.requested;
    EXPECT_EQ(*error, c.error) << c.requested;
    EXPECT_EQ(resolve_error_status(*error), c.status);
    EXPECT_EQ(resolve_error_detail(*error), c.detail);
  }
  EXPECT_EQ(*counting.calls, 0);
  EXPECT_EQ(resolve_error_status(WorkspaceResolveError::kInitializationFailed), 500);
  EXPECT_EQ(resolve_error_detail(WorkspaceResolveError::kInitializationFailed),
            "workspace initialization failed");
}

// Another process holds the workspace's owner lock until `release` is called or the object goes.
class RgForeignOwner {
 public:
  explicit RgForeignOwner(const fs::path& root) {
    const fs::path runtime = root / ".kelvarin" / "runtime";
    fs::create_directories(runtime);
    const std::string lock = (runtime / "workspace-owner.lock").string();
    int held[2];
    int done[2];
    if (::pipe(held) != 0 || ::pipe(done) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls in the child.
      ::close(done[1]);
      ::close(held[0]);
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char byte = 1;
      if (::write(held[1], &byte, 1) != 1) ::_exit(1);
      ::read(done[0], &byte, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(held[1]);
    ::close(done[0]);
    char byte = 0;
    locked_ = ::read(held[0], &byte, 1) == 1;
    ::close(held[0]);
    release_ = done[1];
  }
  ~RgForeignOwner() { release(); }
  bool locked() const { return locked_; }
  void release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

TEST_F(RegistryTest, AFailedOpeningIsReportedAndTriedAgainLater) {
  auto registry = WorkspaceRegistry::create(rg_options(), server_writer::WriteSchedule{},
                                            {primary_.path(), secondary_.path()}, 2, nullptr);
  registry->register_primary(rg_primary(primary_.path()));
  RgForeignOwner owner(secondary_.path());
  ASSERT_TRUE(owner.locked());

  ::testing::internal::CaptureStderr();
  const std::optional<WorkspaceResolveError> refused =
      rg_error(registry->resolve(secondary_.path()));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, WorkspaceResolveError::kInitializationFailed);
  EXPECT_NE(printed.find("workspace initialization failed: timed out waiting for workspace "
                         "resident owner"),
            std::string::npos)
      << printed;

  // With a cap of 2 (the primary and this one), a failed opening must not keep its place.
  owner.release();
  const std::shared_ptr<WorkspaceRuntime> opened = rg_runtime(registry->resolve(secondary_.path()));
  ASSERT_NE(opened, nullptr);
  EXPECT_NE(opened->owner_lock, nullptr);
}

TEST_F(RegistryTest, RequestsWaitingOnAFailedOpeningTryAgainThemselves) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto registry = WorkspaceRegistry::create(
      rg_options(), server_writer::WriteSchedule{}, {primary_.path(), secondary_.path()}, 2,
      nullptr,
      [calls](const fs::path& root, pipeline::config::PipelineOptions options,
              server_writer::WriteSchedule schedule) -> Result<OpenedWorkspace> {
        std::this_thread::sleep_for(150ms);
        if (++*calls == 1) return Error("the store is busy");
        return open_workspace_runtime(root, std::move(options), schedule);
      });
  registry->register_primary(rg_primary(primary_.path()));

  std::vector<Resolved> answers(3, Resolved(WorkspaceResolveError::kNotAllowed));
  std::vector<std::thread> requests;
  ::testing::internal::CaptureStderr();
  for (auto& answer : answers) {
    requests.emplace_back([&] { answer = registry->resolve(secondary_.path()); });
  }
  for (std::thread& request : requests)
    request.join();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("workspace initialization failed: the store is busy"), std::string::npos);
  int failed = 0;
  std::shared_ptr<WorkspaceRuntime> runtime;
  for (const Resolved& answer : answers) {
    if (auto error = rg_error(answer)) {
      EXPECT_EQ(*error, WorkspaceResolveError::kInitializationFailed);
      ++failed;
    } else {
      if (runtime == nullptr) runtime = rg_runtime(answer);
      EXPECT_EQ(rg_runtime(answer), runtime);
    }
  }
  // The first opening fails for its own request only; a waiting request opens the workspace.
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(*calls, 2);
}

}  // namespace
}  // namespace kelvarin::server
