// A service whose store lives only in memory: whatever location the options name, nothing is
// written anywhere, and the service works as one over a directory does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pipeline/config.hpp"
#include "pipeline/store/index_store.hpp"
#include "services/memory_service.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::services {
namespace {

using pipeline::config::IndexLocation;
using pipeline::config::PipelineOptions;

// Checks that a store or memory service opened in memory ignores an explicit index directory. Each
// test names a path below a fresh temp directory, opens through the in-memory factory and then
// checks that the path was not created. The service test first adds a message, searches for it and
// flushes, so the lack of files is tested after work that a directory store would persist.
PipelineOptions imt_options_naming(const std::filesystem::path& dir) {
  PipelineOptions options = PipelineOptions::defaults();
  options.index_location = IndexLocation::explicit_dir(dir);
  return options;
}

TEST(InMemoryStoreTest, TheLocationBecomesInMemoryWhateverTheOptionsSay) {
  kelvarin::testing::TempDir temp("imt");
  const std::filesystem::path named = temp.path() / "store";
  auto store = pipeline::store::IndexStore::in_memory(imt_options_naming(named));
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  EXPECT_EQ(store->options().index_location, IndexLocation::in_memory());
  EXPECT_FALSE(std::filesystem::exists(named));
}

TEST(InMemoryServiceTest, WritesReadsAndSearchesWithoutFiles) {
  kelvarin::testing::TempDir temp("imt");
  const std::filesystem::path named = temp.path() / "store";
  auto service = MemoryService::in_memory(imt_options_naming(named));
  ASSERT_TRUE(service.ok()) << service.error().to_string();
  // Receipts are still counted after the add below, but there is no file whose path could be
  // reported.
  EXPECT_FALSE(service->receipts_path().has_value());

  memory_api::Message message;
  message.role = "user";
  message.content = "The heron nests by the old mill";
  auto added = service->add(
      {.request_id = "r1", .messages = {message}, .user_id = "u1", .session_id = "s1"});
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  ASSERT_TRUE(added->adjudication.has_value());
  EXPECT_EQ(service->receipts().size(), 1u);

  memory_api::SearchRequest search;
  search.query = "heron";
  search.user_id = "u1";
  search.top_k = 5;
  auto hits = service->search(search);
  ASSERT_TRUE(hits.ok()) << hits.error().to_string();
  ASSERT_EQ(hits->size(), 1u);
  // Comparing with the id the add reported ties the hit to the document just written.
  EXPECT_EQ(hits->front().id, added->adjudication->doc_ids.front());
  EXPECT_TRUE(service->flush().ok());

  EXPECT_FALSE(std::filesystem::exists(named));
  // An empty parent also catches files written beside the named directory, not just inside it.
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

}  // namespace
}  // namespace kelvarin::services
