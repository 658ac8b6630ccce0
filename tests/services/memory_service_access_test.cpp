// Who writes a project's store: the resident that owns it, or, while none runs, any process for
// the length of one writing step; a process that finds the project owned only reads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory_api/workspace.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/open_options.hpp"
#include "pipeline/store/store_support.hpp"
#include "records/memory_api/write.hpp"
#include "services/memory_service.hpp"
#include "support/forked_owner.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::services {
namespace access_test {
namespace {

namespace workspace = kelvarin::memory_api::workspace;
using memory_api::AddRequest;
using memory_api::Message;
using pipeline::store::testing::read_file;
using pipeline::store::testing::tree_of;

AddRequest request(std::string request_id, std::string content) {
  return AddRequest{std::move(request_id),
                    {Message{"user", std::nullopt, std::move(content), std::nullopt, std::nullopt}},
                    "u1",
                    "s1"};
}

MemoryService open_at(const std::filesystem::path& dir) {
  auto service = MemoryService::at_path(dir, pipeline::store::segmented_store_options());
  EXPECT_TRUE(service.ok()) << service.error().to_string();
  return std::move(service).value();
}

// A project whose shared store holds one flushed memory and one staged in its journal.
struct Project {
  Project() {
    MemoryService service = open_at(store());
    EXPECT_TRUE(service.add(request("r1", "The deploy key rotates monthly.")).ok());
    EXPECT_TRUE(service.stage_add_batch({request("r2", "Staging runs on port 8080.")}).ok());
  }
  std::filesystem::path root() const { return dir.path(); }
  std::filesystem::path store() const { return dir.path() / ".kelvarin" / "memory"; }

  testing::TempDir dir{"access"};
};

TEST(StoreAccessTest, AProjectOwnedByARunningResidentIsReadWithoutWritingAnything) {
  Project project;
  testing::ForkedOwner owner(project.root());
  const auto before = tree_of(project.store());

  MemoryService service = open_at(project.store());
  EXPECT_EQ(service.file_access(), MemoryService::FileAccess::kReadOnly);
  // The staged memory was replayed in memory.
  EXPECT_EQ(service.reads().docs_count(), 2u);
  auto found =
      service.reads().search_cached({.query = "staging port", .user_id = "u1", .top_k = 5});
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->empty());
  EXPECT_TRUE(service.flush().ok());

  const std::string owned = "memory store is owned by a running resident service: " +
                            workspace::workspace_owner_lock_path(project.root()).string();
  EXPECT_EQ(service.add(request("r3", "x")).error().message(), owned);
  EXPECT_EQ(service.stage_add_batch({request("r3", "x")}).error().message(), owned);
  EXPECT_EQ(service.delete_("u1", "anything").error().message(), owned);
  EXPECT_EQ(tree_of(project.store()), before);
}

TEST(StoreAccessTest, WithoutAResidentTheLockIsTakenOnlyAroundEachWrite) {
  Project project;
  const std::filesystem::path lock_path = workspace::workspace_owner_lock_path(project.root());
  MemoryService service = open_at(project.store());
  EXPECT_EQ(service.file_access(), MemoryService::FileAccess::kBorrowed);
  // The open replayed the staged memory without writing; the journal keeps it until a flush.
  EXPECT_EQ(service.reads().docs_count(), 2u);
  EXPECT_NE(read_file(project.store() / "pending-adds.jsonl"), "");

  // Between writes the lock is free: a resident could start now.
  {
    auto free = workspace::try_workspace_owner_lock(lock_path);
    ASSERT_TRUE(free.ok());
    EXPECT_TRUE(free->has_value());
  }
  ASSERT_TRUE(service.add(request("r3", "The cache expires hourly.")).ok());

  // A resident that started meanwhile turns the service into a reader for good.
  testing::ForkedOwner owner(project.root());
  EXPECT_FALSE(service.add(request("r4", "y")).ok());
  EXPECT_EQ(service.file_access(), MemoryService::FileAccess::kReadOnly);
  EXPECT_TRUE(service.flush().ok());
}

TEST(StoreAccessTest, TheOwnerAndStoresOutsideAProjectWriteFreely) {
  Project project;
  auto lock = workspace::WorkspaceOwnerLock::acquire(project.root());
  ASSERT_TRUE(lock.ok()) << lock.error().to_string();
  MemoryService owned = open_at(project.store());
  EXPECT_EQ(owned.file_access(), MemoryService::FileAccess::kOwner);
  EXPECT_TRUE(owned.add(request("r3", "The owner writes.")).ok());

  testing::TempDir loose("access-loose");
  MemoryService outside = open_at(loose.path() / "store");
  EXPECT_EQ(outside.file_access(), MemoryService::FileAccess::kOwner);
  EXPECT_TRUE(outside.add(request("r1", "Anywhere else.")).ok());
}

}  // namespace
}  // namespace access_test
}  // namespace kelvarin::services
