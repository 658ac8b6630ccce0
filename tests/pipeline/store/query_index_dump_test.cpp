/*
 * Checks that an IndexStore made by from_query_index out of a ready MemoryIndex behaves like a
 * store filled by upserts. source_store builds the reference store, index_of takes the index out
 * of its snapshot, and the tests hand that index to from_query_index and compare the two stores.
 * dump_cached_hits turns a store's answer into a ranked list of string and float pairs, so an
 * equality check covers order as well as content. Other tests cover an empty index, sharing of the
 * given index, a relation view passed in, and copies and edits made afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/search_results.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/store_support.hpp"
#include "query/query_plan.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::pipeline::store {
namespace {

using query::query_plan::PreparedQuery;
using testing::doc;
using testing::ranked;

// The first test freezes the clock at this value, so the time in the bootstrap entries can be
// compared exactly.
constexpr int64_t kDumpT0 = 1740821400250;  // 2025-03-01T09:30:00.250Z

// doc:chess has two headings, so the records hold more chunks than documents. The word chess
// stands in doc:chess and doc:music, and Tuesdays in doc:chess and doc:art, so some queries have
// more than one document to rank.
std::vector<records::source::SourceDocument> documents() {
  return {
      doc("doc:chess",
          "# Chess club\nThe chess club meets on Tuesdays in room 4.\n\n## Openings\n"
          "Members study the Sicilian defence.",
          "2025-01-10"),
      doc("doc:garden", "# Garden\nTomatoes need water every morning.", "2025-01-11"),
      doc("doc:music", "# Music\nThe choir rehearses on Fridays with the chess teacher.",
          "2025-01-12", "group:arts"),
      doc("doc:art", "# Art\nThe painting class meets on Tuesdays.", "2025-01-13", "group:arts"),
  };
}

// Default options leave both switches off. SharesTheIndexItIsGiven relies on that difference to
// make the store index the records again.
config::PipelineOptions rerank_options() {
  config::PipelineOptions options;
  options.text_rerank_ngram = true;
  options.text_rerank_lcs = true;
  return options;
}

// An in-memory store of the documents, refreshed; its snapshot's index is the source index.
IndexStore source_store(const config::PipelineOptions& options) {
  IndexStore store = IndexStore::new_(options);
  for (const auto& d : documents())
    store.upsert(d);
  // The refresh brings the upserted documents into the snapshot, which index_of and the queries
  // read.
  EXPECT_TRUE(store.refresh_internal(false).ok());
  return store;
}

// std::get throws when the layout is not Single, so this fits only stores in single mode. The
// reference leads into the store's snapshot: keep the store alive and do not refresh it while the
// reference is in use.
const index::model::MemoryIndex& index_of(const IndexStore& store) {
  return *std::get<config::MemoryIndexSnapshot::Single>(store.snapshot()->layout).index;
}

std::vector<std::pair<std::string, float>> dump_cached_hits(const IndexStore& store,
                                                            std::string_view query) {
  auto hits = store.query_prepared_cached(PreparedQuery::new_(query), 10, {});
  EXPECT_TRUE(hits.ok()) << hits.error().to_string();
  // A failed query is already reported by the expectation above; the empty list only lets the
  // caller run on.
  return hits.ok() ? ranked(*hits) : std::vector<std::pair<std::string, float>>{};
}

TEST(FromQueryIndexTest, AnswersAsTheSourceIndex) {
  // The override must stand before any store is built, because the entries made during the build
  // are compared with kDumpT0.
  common::clock::FixedClock clock(common::clock::from_unix_millis(kDumpT0));
  common::clock::ScopedClockOverride use(clock);
  kelvarin::testing::TempDir dir("dump-explicit");
  const IndexStore source = source_store(rerank_options());

  // The caller asks for adaptive segments in a directory on disk. The store must come back in
  // memory and in single mode instead, with the rerank switches still matching the index, and the
  // directory must not be created.
  config::PipelineOptions asked = rerank_options();
  asked.index_mode =
      config::IndexMode::adaptive(segments::routing::SegmentRoutingStrategy::Sparse, 2, 4);
  asked.index_location = config::IndexLocation::explicit_dir(dir.path() / "never");
  auto store = IndexStore::from_query_index(index_of(source), asked);
  ASSERT_TRUE(store.ok()) << store.error().to_string();

  EXPECT_EQ(store->options().index_location, config::IndexLocation::in_memory());
  EXPECT_EQ(store->options().index_mode.kind, config::IndexMode::Kind::Single);
  EXPECT_FALSE(store->paths().root.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "never"));
  ASSERT_NE(store->snapshot(), nullptr);
  EXPECT_TRUE(
      std::holds_alternative<config::MemoryIndexSnapshot::Single>(store->snapshot()->layout));
  // A new store starts with its snapshot level with its contents, both at revision 1, and with no
  // checkpoint, hence 0. Nothing is pending, so the dirty flags and change sets below are empty
  // too.
  EXPECT_EQ(store->snapshot_revision(), 1u);
  EXPECT_EQ(store->store_revision(), 1u);
  EXPECT_EQ(store->checkpoint_revision(), 0u);
  EXPECT_FALSE(store->dirty());
  EXPECT_FALSE(store->persist_dirty());
  EXPECT_TRUE(store->dirty_docs().empty());
  EXPECT_TRUE(store->tombstones().empty());
  EXPECT_TRUE(store->changed_since_snapshot().empty());
  EXPECT_EQ(store->record_map().size(), 4u);
  ASSERT_NE(store->source_document_by_id("doc:music"), nullptr);
  EXPECT_EQ(store->source_document_by_id("doc:music")->group_id, "group:arts");

  const std::vector<std::string> queries = {
      "chess club",       "tomatoes water", "choir fridays",        "who meets on tuesdays",
      "sicilian defence", "painting",       "nothing matches zebra"};
  for (const std::string& query : queries)
    EXPECT_EQ(dump_cached_hits(*store, query), dump_cached_hits(source, query)) << query;
  // Two stores that both found nothing would also compare equal, so one query is required to have
  // hits.
  EXPECT_FALSE(dump_cached_hits(*store, "chess club").empty());

  // Every chunk has one bootstrap entry at version 1, and the lineage index names it.
  size_t chunks = 0;
  for (const auto& [doc_id, record] : store->record_map()) {
    for (const auto& chunk : record.section_chunks) {
      ++chunks;
      auto found = store->chunk_lifecycle().find(chunk.chunk_id);
      ASSERT_NE(found, store->chunk_lifecycle().end()) << chunk.chunk_id;
      EXPECT_EQ(found->second.doc_id, doc_id);
      EXPECT_EQ(found->second.version, 1u);
      EXPECT_TRUE(found->second.is_latest);
      EXPECT_FALSE(found->second.supersedes_chunk_id.has_value());
      EXPECT_EQ(found->second.change_reason, "bootstrap");
      EXPECT_EQ(found->second.updated_at_ms, static_cast<uint64_t>(kDumpT0));
      // at() throws when the lineage key is absent, so this checks both that the key exists and
      // that it leads back to this chunk.
      EXPECT_EQ(store->lineage_index().at(found->second.lineage_key), chunk.chunk_id);
    }
  }
  // Four documents give more than four chunks because doc:chess has a second section.
  EXPECT_GT(chunks, 4u);
  // Each chunk was found in the map above, so equal sizes also rule out entries for chunks that no
  // record holds.
  EXPECT_EQ(store->chunk_lifecycle().size(), chunks);

  // It is an ordinary in-memory store afterwards.
  store->upsert(doc("doc:new", "# Zebra\nA zebra crossing.", "2025-01-14"));
  ASSERT_TRUE(store->refresh_internal(true).ok());
  // The first snapshot was revision 1, so one refresh after the upsert gives 2.
  EXPECT_EQ(store->snapshot_revision(), 2u);
  EXPECT_EQ(dump_cached_hits(*store, "zebra").size(), 1u);
}

// An index without records is valid input: the store is made, has a snapshot at revision 1, and
// answers a query with an empty list instead of an error.
TEST(FromQueryIndexTest, EmptyIndexAnswersNothing) {
  const index::model::MemoryIndex empty = index::model::MemoryIndex::from_records_internal({});
  auto store = IndexStore::from_query_index(empty, config::PipelineOptions{});
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  ASSERT_NE(store->snapshot(), nullptr);
  EXPECT_EQ(store->snapshot_revision(), 1u);
  EXPECT_EQ(store->store_revision(), 1u);
  EXPECT_TRUE(store->record_map().empty());
  EXPECT_TRUE(store->chunk_lifecycle().empty());
  EXPECT_TRUE(dump_cached_hits(*store, "chess club").empty());
}

// The store answers from the index it is given, without a copy, and from the same records
// indexed again when the index was built under other switches than the store's options: as an
// index built from those records under the options' switches answers. (A store's own snapshot
// answers alike only where no query word meets a page word as written: the store's build posts
// heading words where a build from records posts the page's words.)
TEST(FromQueryIndexTest, SharesTheIndexItIsGiven) {
  const IndexStore source = source_store(rerank_options());
  // This copies the index once, to get a shared owner. From here on the address of the pointee
  // tells whether the store shares it or made its own.
  auto shared = std::make_shared<const index::model::MemoryIndex>(index_of(source));
  auto store = IndexStore::from_query_index(shared, rerank_options());
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  EXPECT_EQ(&index_of(*store), shared.get());

  auto other = IndexStore::from_query_index(shared, config::PipelineOptions{});
  ASSERT_TRUE(other.ok()) << other.error().to_string();
  const index::model::MemoryIndex& reindexed = index_of(*other);
  EXPECT_NE(&reindexed, shared.get());
  EXPECT_FALSE(reindexed.text_rerank_ngram());
  EXPECT_FALSE(reindexed.text_rerank_lcs());
  // Indexing again must keep the numbering of the documents, not only the set of them.
  EXPECT_EQ(reindexed.doc_u32_to_id(), shared->doc_u32_to_id());
  // The records are collected in number order, so the index built from them numbers the documents
  // alike and its answers can be compared with those of the reindexed store.
  std::vector<records::DocRecord> records;
  for (uint32_t n = 0; n < shared->doc_u32_to_id().size(); ++n)
    records.push_back(*shared->record(n));
  auto plain = IndexStore::from_query_index(
      index::model::MemoryIndex::from_records_internal(std::move(records)),
      config::PipelineOptions{});
  ASSERT_TRUE(plain.ok()) << plain.error().to_string();
  for (const char* query : {"chess club", "who meets on tuesdays", "painting"})
    EXPECT_EQ(dump_cached_hits(*other, query), dump_cached_hits(*plain, query)) << query;
  // Words that are their own stems meet the same postings in both builds.
  EXPECT_EQ(dump_cached_hits(*other, "chess club"),
            dump_cached_hits(source_store(config::PipelineOptions{}), "chess club"));
}

// A relation store's query view stands in for the store built from the documents.
TEST(FromQueryIndexTest, TakesTheRelationStoresQueryView) {
  const IndexStore source = source_store(config::PipelineOptions{});
  auto built = IndexStore::from_query_index(index_of(source), config::PipelineOptions{});
  ASSERT_TRUE(built.ok());
  facts::semantic_relations::SemanticRelationStore::QueryView view =
      built->relation_store().query_view();
  auto store = IndexStore::from_query_index(
      std::make_shared<const index::model::MemoryIndex>(index_of(source)),
      config::PipelineOptions{}, view);
  ASSERT_TRUE(store.ok());
  // The store must hand back the view it was given, and its answers must still equal those of the
  // store built by upserts.
  EXPECT_EQ(store->relation_store().query_view(), view);
  for (const char* query : {"chess club", "tomatoes water", "nothing matches zebra"})
    EXPECT_EQ(dump_cached_hits(*store, query), dump_cached_hits(source, query)) << query;
}

// A store made from a query index makes its documents and records only when first needed; every
// copy, made before or after, sees them, and an allow-list or an edit gets the same answers as a
// store that held them from the start.
TEST(FromQueryIndexTest, CopiesAndFirstUsesSeeTheSameDocuments) {
  const IndexStore source = source_store(config::PipelineOptions{});
  auto made = IndexStore::from_query_index(
      std::make_shared<const index::model::MemoryIndex>(index_of(source)),
      config::PipelineOptions{});
  ASSERT_TRUE(made.ok());
  IndexStore store = std::move(made).value();
  EXPECT_EQ(store.document_count(), 4u);
  EXPECT_EQ(store.filter_values("kelvarin_recorded_at").size(), 4u);
  ASSERT_NE(store.record_by_id("doc:garden"), nullptr);
  EXPECT_EQ(store.record_by_id("doc:garden")->doc_id, "doc:garden");
  EXPECT_EQ(store.record_by_id("doc:none"), nullptr);

  // The copy is taken after some lookups but before the first call to record_map or
  // source_document_by_id, so both stores must reach the same documents from that state.
  const IndexStore copy = store;
  // doc:chess also contains the word meets but is left out of the list, and doc:unknown is in
  // neither store. An unknown id must not change the answer.
  const query::DocIdSet allowed = {"doc:music", "doc:art", "doc:unknown"};
  auto hits = copy.query_prepared_cached_with_allowed_doc_ids(PreparedQuery::new_("meets"), 10,
                                                              {}, allowed);
  auto expected = source.query_prepared_cached_with_allowed_doc_ids(PreparedQuery::new_("meets"),
                                                                    10, {}, allowed);
  // Both results are dereferenced next, so a failure has to end the test here.
  ASSERT_TRUE(hits.ok() && expected.ok());
  EXPECT_EQ(ranked(*hits), ranked(*expected));
  EXPECT_EQ(copy.record_map().size(), 4u);
  EXPECT_EQ(store.record_map().size(), 4u);
  EXPECT_EQ(store.source_document_by_id("doc:chess")->content,
            source.source_document_by_id("doc:chess")->content);
  EXPECT_EQ(store.filter_values("kelvarin_recorded_at"), copy.filter_values("kelvarin_recorded_at"));

  // The store is moved from here and not used again. The edit below then applies to edited alone:
  // it loses doc:garden, while the earlier copy must still find it.
  IndexStore edited = std::move(store);
  ASSERT_TRUE(edited.remove("doc:garden").has_value());
  ASSERT_TRUE(edited.refresh_internal(false).ok());
  EXPECT_TRUE(dump_cached_hits(edited, "tomatoes water").empty());
  EXPECT_EQ(dump_cached_hits(copy, "tomatoes water"), dump_cached_hits(source, "tomatoes water"));
}

}  // namespace
}  // namespace kelvarin::pipeline::store
