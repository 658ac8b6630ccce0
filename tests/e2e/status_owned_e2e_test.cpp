// `kelvarin status` on a project whose store has staged writes in its journal: without a resident
// it replays and empties the journal; while a resident owns the project it reports the same
// memories and writes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/program.hpp"
#include "memory_api/workspace.hpp"
#include "pipeline/store/open_options.hpp"
#include "pipeline/store/store_support.hpp"
#include "records/memory_api/write.hpp"
#include "services/memory_service.hpp"
#include "support/forked_owner.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using pipeline::store::testing::read_file;
using pipeline::store::testing::tree_of;
using records::memory_api::AddRequest;
using records::memory_api::Message;

// A project whose shared store holds 2 flushed memories and 3 staged ones in its journal, left
// as a writer that died before publishing them leaves it.
void write_project(const fs::path& root) {
  auto service = services::MemoryService::at_path(root / ".kelvarin" / "memory",
                                                  pipeline::store::segmented_store_options());
  ASSERT_TRUE(service.ok()) << service.error().to_string();
  auto message = [](std::string text) {
    return Message{"user", std::nullopt, std::move(text), std::nullopt, std::nullopt};
  };
  ASSERT_TRUE(service->add(AddRequest{"r1", {message("Tea at four.")}, "u1", "s1"}).ok());
  ASSERT_TRUE(service->add(AddRequest{"r2", {message("Chess on Sundays.")}, "u1", "s1"}).ok());
  ASSERT_TRUE(service
                  ->stage_add_batch({AddRequest{"r3", {message("Maps in the attic.")}, "u1", "s2"},
                                     AddRequest{"r4", {message("Keys by the door.")}, "u1", "s2"}})
                  .ok());
  ASSERT_TRUE(
      service->stage_add_batch({AddRequest{"r5", {message("Bikes in the shed.")}, "u1", "s2"}})
          .ok());
}

TEST(StatusOwnedEndToEnd, AnOwnedProjectIsReportedWithoutWritingAndAFreeOneIsReplayed) {
  TempDir project("status-owned");
  write_project(project.path());
  const fs::path store = project.path() / ".kelvarin" / "memory";
  ASSERT_NE(read_file(store / "pending-adds.jsonl"), "");

  std::optional<ProgramRun> owned;
  {
    ForkedOwner resident(project.path());
    const auto before = tree_of(store);
    owned = kelvarin({"status", project.path().string()});
    EXPECT_EQ(tree_of(store), before);
  }
  ASSERT_EQ(owned->status, 0) << owned->err;
  EXPECT_NE(owned->out.find("  Source documents: 5\n"), std::string::npos) << owned->out;

  const ProgramRun free = kelvarin({"status", project.path().string()});
  ASSERT_EQ(free.status, 0) << free.err;
  EXPECT_EQ(free.out, owned->out);
  EXPECT_EQ(read_file(store / "pending-adds.jsonl"), "");
  EXPECT_TRUE(fs::exists(store / "receipts.jsonl"));
}

}  // namespace
}  // namespace kelvarin::testing
