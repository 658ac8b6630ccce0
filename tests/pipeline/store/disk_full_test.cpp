// A persist on a full disk leaves the store as it was: `metadata.json` never lists a file that was
// not written, and the store opens with its previous content. A disk known to be too small is
// refused up front, naming the space needed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/open_options.hpp"
#include "pipeline/store/store_support.hpp"
#include "query/query_plan.hpp"
#include "support/disk_faults.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::pipeline::store {
namespace {

namespace fs = std::filesystem;
using kelvarin::testing::is_temporary_of;
using kelvarin::testing::ScopedFreeSpace;
using kelvarin::testing::ScopedWriteFault;
using testing::read_file;

// The stored doc ids, and the ids a query over every topic finds, in order.
std::pair<std::vector<std::string>, std::vector<std::string>> content_of(const IndexStore& store) {
  // The two lists come from different places: the stored ids from the source documents, the found
  // ids from the index snapshot. Comparing both catches a store whose documents are right but
  // whose index is not.
  std::vector<std::string> stored;
  for (const auto* document : store.source_documents())
    stored.push_back(document->doc_id);
  auto hits = store.query_prepared_cached(
      query::query_plan::PreparedQuery::new_("jazz garden budget hiking kitchen chess"), 100, {});
  EXPECT_TRUE(hits.ok()) << hits.error().to_string();
  std::vector<std::string> found;
  if (hits.ok()) {
    for (const auto& hit : *hits)
      found.push_back(hit.doc_id);
  }
  return {stored, found};
}

// `metadata.json` and every file under `semantic/` (temporaries included) with its bytes.
std::map<std::string, std::string> store_files(const fs::path& root) {
  // Keys are relative to the root, so maps taken at different moments compare directly, and a
  // leftover temporary file shows up as an extra key. `semantic/` must exist already, since the
  // iterator throws on a missing directory.
  std::map<std::string, std::string> out;
  out["metadata.json"] = read_file(root / "metadata.json");
  for (const auto& entry : fs::directory_iterator(root / "semantic"))
    out["semantic/" + entry.path().filename().string()] = read_file(entry.path());
  return out;
}

struct Layout {
  const char* name;
  config::PipelineOptions options;
  std::vector<std::string> files;  // what a persist writes under semantic/
};

// The layouts differ in how the index reaches the disk: the single one writes `core.bin`, the
// segmented one a `segments.json` manifest. Each name listed here is made to fail in turn, so a
// file added to the list is covered at once.
std::vector<Layout> layouts() {
  return {
      {"single", config::PipelineOptions{}, {"records.json", "chunk_lifecycle.json", "core.bin"}},
      {"segmented",
       segmented_store_options(),
       {"records.json", "chunk_lifecycle.json", "segments.json"}}};
}

// Two layouts, three files each and two points of failure give twelve runs, each in its own
// directory. A run persists 20 documents, fails to persist the rest, reopens to find the 20, and
// then persists all of them.
TEST(StoreDiskFullTest, APersistFailingOnAnyFileLeavesThePreviousStore) {
  const auto documents = testing::segmented_fixture_documents();
  const std::vector<records::source::SourceDocument> first(documents.begin(),
                                                           documents.begin() + 20);
  for (const Layout& layout : layouts()) {
    for (const std::string& failing : layout.files) {
      // With 0 the write fails before a byte is stored. With 7 a partly written temporary file
      // exists at the failure and has to be cleaned up.
      for (const size_t written : {size_t{0}, size_t{7}}) {
        SCOPED_TRACE(
            fmt::format("{} layout, {} fails after {} bytes", layout.name, failing, written));
        kelvarin::testing::TempDir dir("store-disk-full");
        std::pair<std::vector<std::string>, std::vector<std::string>> before_content;
        std::map<std::string, std::string> before;
        {
          // The block ends this store before the directory is opened again, so what the second
          // store shows comes from the files and not from memory.
          IndexStore store = testing::persisted_store(dir.path(), layout.options, first);
          before_content = content_of(store);
          ASSERT_EQ(before_content.first.size(), first.size());
          // Taken before the further upserts: from here on the files hold 20 documents while the
          // store in memory holds all of them.
          before = store_files(dir.path());
          for (size_t i = 20; i < documents.size(); ++i)
            store.upsert(documents[i]);
          ::testing::internal::CaptureStderr();
          // The lambda limits the fault to this one refresh. If it lasted longer, it could also
          // hit the writes of the reopened store.
          Status persisted = [&] {
            ScopedWriteFault fault(
                [&](std::string_view name) { return is_temporary_of(name, failing); }, written);
            Status status = store.refresh_internal(true);
            // One hit proves that the chosen file was reached and that the persist gave up there.
            // With none, the test would have exercised no failure at all.
            EXPECT_EQ(fault.hits(), 1);
            return status;
          }();
          ::testing::internal::GetCapturedStderr();
          ASSERT_FALSE(persisted.ok());
          EXPECT_EQ(persisted.error().code(), ErrorCode::kNoSpace) << persisted.error().to_string();
          // The edits stay pending after the failure, so a later persisting refresh still knows
          // that the disk is behind.
          EXPECT_TRUE(store.persist_dirty());
          // Nothing changed, and the failed write left no temporary file behind.
          EXPECT_EQ(store_files(dir.path()), before);
        }
        {
          ::testing::internal::CaptureStderr();
          auto reopened = IndexStore::at_path(dir.path(), layout.options);
          ::testing::internal::GetCapturedStderr();
          ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
          // The edits of the failed persist lived in the first store's memory and are gone with
          // it, which is why they are made again below.
          EXPECT_EQ(content_of(*reopened), before_content);
          // With room again the same edits persist.
          for (size_t i = 20; i < documents.size(); ++i)
            reopened->upsert(documents[i]);
          ASSERT_TRUE(reopened->refresh_internal(true).ok());
        }
        // A third open reads what the retry wrote, since the store that did the retry would show
        // the documents from memory in any case.
        auto after = IndexStore::at_path(dir.path(), layout.options);
        ASSERT_TRUE(after.ok()) << after.error().to_string();
        EXPECT_EQ(content_of(*after).first.size(), documents.size());
      }
    }
  }
}

TEST(StoreDiskFullTest, APersistTheDiskCannotHoldIsRefusedUpFrontNamingTheSpace) {
  const auto documents = testing::segmented_fixture_documents();
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.name);
    kelvarin::testing::TempDir dir("store-no-room");
    // One document is persisted first, so there are files in place that the refused persist could
    // have damaged.
    IndexStore store = testing::persisted_store(dir.path(), layout.options, {documents[0]});
    const std::map<std::string, std::string> before = store_files(dir.path());
    for (const auto& d : documents)
      store.upsert(d);
    Status persisted = [&] {
      // The space is limited inside the lambda only, and the same 4096 must come back in the
      // message as the bytes available.
      ScopedFreeSpace room(4096);
      return store.refresh_internal(true);
    }();
    ASSERT_FALSE(persisted.ok());
    EXPECT_EQ(persisted.error().code(), ErrorCode::kNoSpace);
    const std::string message = persisted.error().to_string();
    // The beginning and the end of the message are pinned but not the number of bytes needed,
    // which depends on the layout and on the size of the documents.
    EXPECT_TRUE(message.starts_with(
        fmt::format("not enough free space in {} to write the store: ", dir.path().string())))
        << message;
    EXPECT_TRUE(message.ends_with(" bytes needed, 4096 available")) << message;
    // Equal files, with no extra name among them, show that the refusal came without leaving even
    // a temporary file.
    EXPECT_EQ(store_files(dir.path()), before);
    EXPECT_TRUE(store.persist_dirty());
  }
}

}  // namespace
}  // namespace kelvarin::pipeline::store
