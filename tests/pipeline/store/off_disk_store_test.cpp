// A store opened beside the owner of its directory: it reads the files, keeps its own edits in
// memory and writes nothing at all under the directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "index/model/search_results.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/open_options.hpp"
#include "pipeline/store/store_support.hpp"
#include "query/query_plan.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::pipeline::store {
namespace {

namespace fs = std::filesystem;
using testing::doc;

std::vector<std::string> off_disk_hit_ids(const IndexStore& store, std::string_view query) {
  auto hits = store.query_prepared_cached(query::query_plan::PreparedQuery::new_(query), 10, {});
  EXPECT_TRUE(hits.ok()) << hits.error().to_string();
  std::vector<std::string> ids;
  if (hits.ok()) {
    for (const auto& hit : *hits)
      ids.push_back(hit.doc_id);
  }
  return ids;
}

bool off_disk_contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Edits, refreshes (persisting ones too), queries and a publication of a store opened without
// writing leave every file and folder of its directory as it was; only the layout comes from the
// files, the other options are the caller's.
TEST(OffDiskStoreTest, EditsAndRefreshesLeaveTheDirectoryAsItWas) {
  config::PipelineOptions fused = segmented_store_options();
  fused.fuse_global = true;
  config::PipelineOptions single_fused;
  single_fused.fuse_global = true;
  struct Case {
    std::string name;
    config::PipelineOptions written;  // the owner's
    config::PipelineOptions asked;    // the reader's
    std::function<void(const fs::path& root)> setup;
    std::string layout;  // of the opened store
  };
  const auto nothing = [](const fs::path&) {};
  const std::vector<Case> cases = {
      {"segmented store, reader asks for the single layout", segmented_store_options(),
       single_fused, nothing, "segmented"},
      {"segmented store whose layout is not recorded", segmented_store_options(), single_fused,
       testing::drop_index_layout, "segmented"},
      {"segmented store without its catalog cache", segmented_store_options(), single_fused,
       [](const fs::path& root) { fs::remove_all(root / "segment-catalog"); }, "segmented"},
      {"single store, reader asks for segments", config::PipelineOptions{}, fused, nothing,
       "single"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvarin::testing::TempDir dir("off-disk");
    const fs::path root = dir.path();
    { testing::persisted_store(root, c.written, testing::segmented_fixture_documents()); }
    c.setup(root);
    const auto before = testing::tree_of(root);

    auto opened = IndexStore::at_path_without_writing(root, c.asked);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    IndexStore& store = *opened;
    EXPECT_FALSE(store.writes_disk());
    EXPECT_EQ(store.options().index_mode, c.written.index_mode);
    EXPECT_TRUE(store.options().fuse_global);
    EXPECT_EQ(store.document_count(), 30u);

    store.upsert(doc("doc-50", "# Storage\nWe keep the backups on tape.", "2024-05-21", "g9"));
    store.upsert(
        doc("doc-07", "# Note 7\nThe garden planting drew a brass band.", "2024-05-08", "g1"));
    store.remove("doc-13");
    ASSERT_TRUE(store.refresh_internal(true).ok());
    EXPECT_FALSE(store.dirty());
    EXPECT_TRUE(store.persist_dirty());  // as after any refresh: nothing was written
    ASSERT_TRUE(store.inspection().snapshot.has_value());
    EXPECT_EQ(store.inspection().snapshot->layout, c.layout);
    EXPECT_TRUE(off_disk_contains(off_disk_hit_ids(store, "backups on tape"), "doc-50"));
    EXPECT_TRUE(off_disk_contains(off_disk_hit_ids(store, "brass band"), "doc-07"));
    EXPECT_FALSE(off_disk_contains(off_disk_hit_ids(store, "jazz concerts"), "doc-13"));
    auto queried = store.query_prepared(query::query_plan::PreparedQuery::new_("tape"), 5, {});
    ASSERT_TRUE(queried.ok()) << queried.error().to_string();

    // A publication builds in memory too, and its checkpoint is refused.
    store.upsert(doc("doc-51", "# Storage\nThe tapes rotate weekly.", "2024-05-22", "g9"));
    auto view = store.publication_build_view();
    ASSERT_TRUE(view.ok()) << view.error().to_string();
    EXPECT_FALSE(view->writes_disk());
    const std::set<std::string> covered = view->changed_since_snapshot();
    ASSERT_TRUE(view->build_prepared_snapshot().ok());
    auto payload = view->prepare_checkpoint();
    ASSERT_TRUE(payload.ok()) << payload.error().to_string();
    const Status refused = store.checkpoint_publication_view(*view, *payload);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "checkpoint refused: the store writes nothing to disk");
    EXPECT_EQ(refused.error().code(), ErrorCode::kInvalidArgument);
    ASSERT_TRUE(store.accept_publication_view(*view, covered));
    EXPECT_TRUE(off_disk_contains(off_disk_hit_ids(store, "tapes rotate weekly"), "doc-51"));

    EXPECT_EQ(testing::tree_of(root), before);
  }
}

// A directory that is not there opens as an empty store in the caller's layout and is never
// created; a store opened by its owner can be told to keep off the disk as well.
TEST(OffDiskStoreTest, MissingDirectoryAndAStoreToldToKeepOffTheDisk) {
  struct Case {
    std::string name;
    config::PipelineOptions options;
    std::string layout;
  };
  const std::vector<Case> cases = {
      {"segmented", segmented_store_options(), "segmented"},
      {"single", config::PipelineOptions{}, "single"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvarin::testing::TempDir dir("off-disk-missing");
    const fs::path root = dir.path() / "project";
    auto opened = IndexStore::at_path_without_writing(root, c.options);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_EQ(opened->document_count(), 0u);
    EXPECT_EQ(opened->options().index_mode, c.options.index_mode);
    EXPECT_TRUE(off_disk_hit_ids(*opened, "anything").empty());
    opened->upsert(doc("doc-1", "# Tape\nThe backups go to tape.", "2024-05-01", "g1"));
    ASSERT_TRUE(opened->refresh_internal(true).ok());
    EXPECT_EQ(opened->inspection().snapshot->layout, c.layout);
    EXPECT_EQ(off_disk_hit_ids(*opened, "backups tape"), std::vector<std::string>{"doc-1"});
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));

    // The owner's own store, kept off the disk from some point on.
    const fs::path owned = dir.path() / "owned";
    IndexStore store =
        testing::persisted_store(owned, c.options, testing::segmented_fixture_documents());
    const auto before = testing::tree_of(owned);
    ASSERT_TRUE(store.writes_disk());
    store.keep_off_disk();
    store.upsert(doc("doc-50", "# Storage\nWe keep the backups on tape.", "2024-05-21", "g1"));
    ASSERT_TRUE(store.refresh_internal(true).ok());
    EXPECT_TRUE(store.persist_dirty());
    EXPECT_TRUE(off_disk_contains(off_disk_hit_ids(store, "backups on tape"), "doc-50"));
    EXPECT_FALSE(store.checkpoint_publication_view(store.published_read_view(), std::nullopt).ok());
    EXPECT_EQ(testing::tree_of(owned), before);
  }
}

}  // namespace
}  // namespace kelvarin::pipeline::store
