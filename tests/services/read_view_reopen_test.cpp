// The resident's composed read view (the shared memory store with the project's page store kept
// inside it) after seeded rounds of page and memory writes, each round ending with both stores
// reopened from their files: it answers hit for hit and score for score as the composition of two
// stores built afresh from the same documents.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/open_options.hpp"
#include "pipeline/store/store_support.hpp"
#include "records/memory_api/write.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::services {
namespace read_view_reopen_test {
namespace {

namespace fs = std::filesystem;
using memory_api::AddRequest;
using memory_api::Message;
using pipeline::store::IndexStore;
using records::source::SourceDocument;

constexpr std::array<const char*, 10> kWords = {"jazz",  "garden", "budget",  "storage", "drums",
                                                "chess", "hiking", "kitchen", "release", "editor"};

AddRequest rv_request(std::string request_id, std::string content) {
  return AddRequest{std::move(request_id),
                    {Message{"user", std::nullopt, std::move(content), std::nullopt, std::nullopt}},
                    "u1",
                    "s1"};
}

SourceDocument rv_page(const std::string& id, std::string content) {
  SourceDocument document;
  document.doc_id = id;
  document.source = id;
  document.doc_length = content.size();
  document.content = std::move(content);
  document.group_id = fs::path(id).parent_path().string();
  return document;
}

MemoryService rv_open(const fs::path& dir) {
  auto service = MemoryService::at_path(dir, pipeline::store::segmented_store_options());
  EXPECT_TRUE(service.ok()) << service.error().to_string();
  return std::move(service).value();
}

MemoryService rv_in_memory() {
  auto service = MemoryService::in_memory(pipeline::store::segmented_store_options());
  EXPECT_TRUE(service.ok()) << service.error().to_string();
  return std::move(service).value();
}

std::map<std::string, SourceDocument> rv_documents(const MemoryReadView& service) {
  std::map<std::string, SourceDocument> out;
  for (const SourceDocument* document : service.store().source_documents())
    out.emplace(document->doc_id, *document);
  return out;
}

// A store built afresh from `documents`, with the bookkeeping its documents imply, as a view.
MemoryReadView rv_fresh(const std::map<std::string, SourceDocument>& documents) {
  MemoryService service =
      MemoryService::new_(IndexStore::new_(pipeline::store::segmented_store_options()));
  for (const auto& [id, document] : documents)
    service.upsert(document);
  EXPECT_TRUE(service.flush().ok());
  service.rebuild_superseded_ids();
  return service.read_view_with_store(service.store());
}

std::vector<std::pair<std::string, float>> rv_hits(const MemoryReadView& view,
                                                   const std::string& query) {
  auto hits = view.search_with_filters_cached_and_allowed_doc_ids(query, "u1", std::nullopt, 10, {},
                                                                  std::nullopt, nullptr);
  EXPECT_TRUE(hits.ok()) << hits.error().to_string();
  return hits.ok() ? pipeline::store::testing::ranked(*hits)
                   : std::vector<std::pair<std::string, float>>{};
}

// The view of `memory` (with its page store kept inside) against the composition of stores built
// afresh from the twins' documents.
void rv_expect_fresh(const MemoryService& memory, const MemoryService& twin,
                     const std::vector<std::string>& queries) {
  ASSERT_NE(memory.workspace_store(), nullptr);
  const MemoryService& twin_pages = *twin.workspace_store();
  const MemoryService& twin_memory = twin;
  EXPECT_EQ(rv_documents(memory.workspace_store()->reads()), rv_documents(twin_pages.reads()));
  EXPECT_EQ(rv_documents(memory.reads()), rv_documents(twin_memory.reads()));
  auto view = memory.published_read_view();
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  auto fresh = MemoryReadView::compose_segmented(rv_fresh(rv_documents(twin_pages.reads())),
                                                 rv_fresh(rv_documents(twin_memory.reads())));
  ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();
  EXPECT_EQ(view->docs_count(), fresh->docs_count());
  EXPECT_EQ(rv_documents(*view), rv_documents(*fresh));
  EXPECT_EQ(view->store().relation_store().relations(),
            fresh->store().relation_store().relations());
  bool any = false;
  for (const std::string& q : queries) {
    const auto hits = rv_hits(*view, q);
    any = any || !hits.empty();
    EXPECT_EQ(hits, rv_hits(*fresh, q)) << q;
  }
  EXPECT_TRUE(any || rv_documents(*view).empty());
}

TEST(ReadViewReopenTest, TheComposedViewAfterSeededRoundsScoresAsAFreshComposition) {
  common::clock::FixedClock clock(common::clock::from_unix_millis(1740821400250));
  common::clock::ScopedClockOverride use(clock);
  const std::vector<std::string> queries = {
      "jazz garden",       "what do we use for storage", "chess tournament", "release checklist",
      "kitchen drums day", "which editor do we use",     "budget hiking"};
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    auto word = [&rng] { return std::string(kWords[rng() % kWords.size()]); };
    kelvarin::testing::TempDir pages_dir("rv-pages");
    kelvarin::testing::TempDir memory_dir("rv-memory");
    // The same writes, applied to stores that never leave memory: what the files must give back.
    MemoryService twin_memory = rv_in_memory();
    twin_memory.retain_workspace_store(rv_in_memory());
    MemoryService& twin_pages = *twin_memory.workspace_store();
    std::map<std::string, SourceDocument> pages;  // the project's pages, by id
    int next_request = 0;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(fmt::format("round {}", round));
      MemoryService memory = rv_open(memory_dir.path());
      memory.retain_workspace_store(rv_open(pages_dir.path()));
      rv_expect_fresh(memory, twin_memory, queries);
      MemoryService& page_store = *memory.workspace_store();

      // Pages: some added or rewritten, some gone, the whole set replaced as the resident does.
      for (int i = 0; i < 6; ++i) {
        const std::string id = fmt::format("docs/{}/page-{}.md", word(), rng() % 12);
        if (rng() % 4 == 0) {
          pages.erase(id);
          continue;
        }
        pages[id] = rv_page(id, fmt::format("# {} {}\n\nWe use {} for {} and {} in round {}.\n",
                                            word(), word(), word(), word(), word(), round));
      }
      std::vector<SourceDocument> page_list;
      for (const auto& [id, document] : pages)
        page_list.push_back(document);
      page_store.replace_workspace_documents(page_list);
      twin_pages.replace_workspace_documents(page_list);
      ASSERT_TRUE(page_store.flush().ok());
      ASSERT_TRUE(twin_pages.flush().ok());

      // Memories: direct adds, deletions, and staged adds left in the journal for the next open
      // to replay.
      for (int i = 0; i < 4; ++i) {
        const AddRequest request = rv_request(
            fmt::format("r{}", next_request++),
            fmt::format("We now use {} for {}, and the {} is done.", word(), word(), word()));
        auto added = memory.add(request);
        ASSERT_TRUE(added.ok()) << added.error().to_string();
        ASSERT_TRUE(twin_memory.add(request).ok());
      }
      std::vector<std::string> memory_ids;
      for (const auto& [id, document] : rv_documents(twin_memory.reads()))
        memory_ids.push_back(id);
      if (!memory_ids.empty() && rng() % 2 == 0) {
        const std::string gone = memory_ids[rng() % memory_ids.size()];
        auto deleted = memory.delete_("u1", gone);
        ASSERT_TRUE(deleted.ok()) << deleted.error().to_string();
        auto twin_deleted = twin_memory.delete_("u1", gone);
        ASSERT_TRUE(twin_deleted.ok());
        EXPECT_EQ(*deleted, *twin_deleted) << gone;
        ASSERT_TRUE(memory.flush().ok());
        ASSERT_TRUE(twin_memory.flush().ok());
      }
      if (rng() % 2 == 0) {
        const std::vector<AddRequest> batch = {
            rv_request(fmt::format("r{}", next_request++),
                       fmt::format("The {} note about {}.", word(), word()))};
        ASSERT_TRUE(memory.stage_add_batch(batch).ok());
        ASSERT_TRUE(twin_memory.stage_add_batch(batch).ok());
        ASSERT_TRUE(twin_memory.flush().ok());
      }
    }

    // Both stores reopened once more after the last round.
    MemoryService memory = rv_open(memory_dir.path());
    memory.retain_workspace_store(rv_open(pages_dir.path()));
    rv_expect_fresh(memory, twin_memory, queries);
  }
}

}  // namespace
}  // namespace read_view_reopen_test
}  // namespace kelvarin::services
