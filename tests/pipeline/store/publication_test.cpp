/*
 * Exercises how edits reach queries and disk through snapshots. A build view is taken from the
 * store, builds its snapshot apart from it, possibly on another thread, and is then offered back
 * together with the set of document ids it covers. For a disk store, a payload prepared from the
 * view is written by a checkpoint and the revision marked as persisted before the view is
 * accepted. Revisions tie these steps together: each upsert or removal moves the store forward,
 * and a view that is too old is refused.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "index/model/search_results.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/store_support.hpp"
#include "query/query_plan.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::pipeline::store {
namespace {

namespace fs = std::filesystem;
using query::query_plan::PreparedQuery;
using testing::doc;
using testing::ranked;
using testing::read_file;

// Three upserts bring a new store to revision 3, the base for the revision numbers in the tests
// below. Words such as "choir" and "tomatoes" each occur in one document, so a hit tells which
// text was indexed.
std::vector<records::source::SourceDocument> three_published_documents() {
  return {
      doc("doc:chess", "# Chess club\nThe chess club meets on Tuesdays in room 4.", "2025-01-10"),
      doc("doc:garden", "# Garden\nTomatoes need water every morning.", "2025-01-11"),
      doc("doc:music", "# Music\nThe choir rehearses on Fridays.", "2025-01-12"),
  };
}

// Asks the cached path, which answers from the published snapshot and does not pick up pending
// edits. An error is recorded and gives an empty list, so the caller's comparison still runs.
std::vector<std::pair<std::string, float>> published_cached_hits(const IndexStore& store,
                                                                 std::string_view query) {
  auto hits = store.query_prepared_cached(PreparedQuery::new_(query), 5, {});
  EXPECT_TRUE(hits.ok()) << hits.error().to_string();
  return hits.ok() ? ranked(*hits) : std::vector<std::pair<std::string, float>>{};
}

// Drops the scores and keeps the rank order.
std::vector<std::string> hit_ids(const IndexStore& store, std::string_view query) {
  std::vector<std::string> ids;
  for (const auto& [id, score] : published_cached_hits(store, query))
    ids.push_back(id);
  return ids;
}

// A store in `directory` holding the three documents, not yet refreshed.
Result<IndexStore> disk_store_of_three(const fs::path& directory) {
  auto store = IndexStore::at_path(directory, config::PipelineOptions{});
  if (!store.ok()) return store;
  for (const auto& d : three_published_documents())
    store->upsert(d);
  return store;
}

// Published at revision 3 with no pending changes, and with no directory behind it.
IndexStore refreshed_memory_store() {
  IndexStore store = IndexStore::new_(config::PipelineOptions{});
  for (const auto& d : three_published_documents())
    store.upsert(d);
  EXPECT_TRUE(store.refresh_internal(false).ok());
  return store;
}

// Files of a store directory that exist, among the four a checkpoint writes.
std::vector<std::string> written_files(const fs::path& root) {
  std::vector<std::string> out;
  const std::vector<fs::path> files = {root / "metadata.json", root / "semantic" / "records.json",
                                       root / "semantic" / "chunk_lifecycle.json",
                                       root / "semantic" / "core.bin"};
  for (const fs::path& file : files) {
    // A directory that stands at one of these paths is not counted. The checkpoint test relies on
    // this when it blocks a write by creating a directory under the file's name.
    if (fs::is_regular_file(file)) out.push_back(file.filename().string());
  }
  return out;
}

TEST(PublicationTest, ReadViewSharesThePublishedStateOnly) {
  kelvarin::testing::TempDir dir("pub-view");
  auto store = disk_store_of_three(dir.path());
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  ASSERT_TRUE(store->refresh_internal(true).ok());
  // Moves the store to revision 4 without publishing, so its records and its snapshot now differ.
  store->upsert(doc("doc:music", "# Music\nThe orchestra tours in spring.", "2025-01-12"));

  const IndexStore view = store->published_read_view();
  // Although taken from a disk store, the view has an in-memory location and no paths.
  EXPECT_EQ(view.options().index_location, config::IndexLocation::in_memory());
  EXPECT_FALSE(view.paths().root.has_value());
  EXPECT_FALSE(view.paths().semantic_dir.has_value());
  EXPECT_EQ(view.snapshot(), store->snapshot());
  // The addresses are equal, so taking the view did not copy the records. They stay shared until
  // the store is edited next.
  EXPECT_EQ(&view.record_map(), &store->record_map());
  // The view reports the snapshot's revision for both numbers, 3 and not the store's 4, which is
  // why it is clean while the store has an edit waiting.
  EXPECT_EQ(view.snapshot_revision(), 3u);
  EXPECT_EQ(view.store_revision(), 3u);
  EXPECT_FALSE(view.dirty());
  EXPECT_FALSE(view.persist_dirty());
  EXPECT_TRUE(view.dirty_docs().empty());
  EXPECT_TRUE(view.changed_since_snapshot().empty());
  // An edit after the view leaves the view's map alone, and the two still share every document
  // it did not touch; the view keeps answering from the published snapshot.
  store->upsert(doc("doc:new", "# New\nA new page.", "2025-01-13"));
  EXPECT_EQ(view.source_document_by_id("doc:new"), nullptr);
  EXPECT_NE(store->source_document_by_id("doc:new"), nullptr);
  ASSERT_EQ(view.document_map().size() + 1, store->document_map().size());
  // Compares addresses, not contents: an edit of the store must not copy the documents it leaves
  // alone.
  for (const auto& [doc_id, document] : view.document_map())
    EXPECT_EQ(store->source_document_by_id(doc_id), &document) << doc_id;
  // The records already hold the orchestra text for this document, so a hit on "choir" can come
  // only from the snapshot made before that edit.
  EXPECT_EQ(hit_ids(view, "choir"), std::vector<std::string>{"doc:music"});
}

TEST(PublicationTest, PublicationsOnTwoThreads) {
  IndexStore store = refreshed_memory_store();
  ASSERT_EQ(store.snapshot_revision(), 3u);

  store.upsert(doc("doc:music", "# Music\nThe orchestra tours in spring.", "2025-01-12"));
  auto first = store.publication_build_view();
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // Taken before the build, while the view still counts as changed, and kept for the accept call,
  // which needs to know which edits this view took in.
  const std::set<std::string> first_covered = first->changed_since_snapshot();
  EXPECT_EQ(first_covered, std::set<std::string>{"doc:music"});
  // The view carries the edit, so it stands at store revision 4 over a snapshot of revision 3 and
  // is dirty until its own build has run.
  EXPECT_EQ(first->store_revision(), 4u);
  EXPECT_EQ(first->snapshot_revision(), 3u);
  EXPECT_TRUE(first->dirty());

  // The build runs on a second thread while the writer edits the store.
  Status built = ok_status();
  // `built` is written by the publisher thread and read only after the join, so it needs no lock.
  std::thread publisher([&] { built = first->build_prepared_snapshot(); });
  // Moves the store to revision 5 during the build. The first view must not pick this up.
  store.upsert(doc("doc:garden", "# Garden\nPotatoes need sun every afternoon.", "2025-01-11"));
  publisher.join();
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  EXPECT_EQ(first->snapshot_revision(), 4u);
  EXPECT_FALSE(first->dirty());
  EXPECT_EQ(store.snapshot_revision(), 3u);  // untouched by the build
  // The build is finished, but the store goes on serving revision 3 until it accepts the view.
  EXPECT_EQ(hit_ids(store, "orchestra"), std::vector<std::string>{});

  // A second view takes in the garden edit as well.
  auto second = store.publication_build_view();
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  const std::set<std::string> second_covered = second->changed_since_snapshot();
  // Nothing has been accepted yet, so the music edit is still pending and this view covers both.
  EXPECT_EQ(second_covered, (std::set<std::string>{"doc:garden", "doc:music"}));

  // Accepting moves the snapshot to 4 while the store stays at 5. The pending set goes from garden
  // and music to garden alone, because only the ids covered by the view are taken out; clearing
  // the whole set would lose the edit made during the build.
  EXPECT_TRUE(store.accept_publication_view(*first, first_covered));
  EXPECT_EQ(store.snapshot_revision(), 4u);
  EXPECT_EQ(store.store_revision(), 5u);
  EXPECT_TRUE(store.dirty());
  EXPECT_TRUE(store.persist_dirty());
  EXPECT_EQ(store.changed_since_snapshot(), std::set<std::string>{"doc:garden"});
  // The store takes over the view's snapshot itself and does not build one of its own.
  EXPECT_EQ(store.snapshot(), first->snapshot());
  EXPECT_EQ(hit_ids(store, "orchestra"), std::vector<std::string>{"doc:music"});
  EXPECT_EQ(hit_ids(store, "potatoes"), std::vector<std::string>{});

  // The same view again changes nothing.
  EXPECT_FALSE(store.accept_publication_view(*first, first_covered));
  EXPECT_EQ(store.snapshot_revision(), 4u);
  EXPECT_EQ(store.changed_since_snapshot(), std::set<std::string>{"doc:garden"});

  // Built after the first view was accepted, yet still acceptable: its revision 5 is above the
  // store's published 4.
  ASSERT_TRUE(second->build_prepared_snapshot().ok());
  EXPECT_TRUE(store.accept_publication_view(*second, second_covered));
  EXPECT_EQ(store.snapshot_revision(), 5u);
  EXPECT_FALSE(store.dirty());
  EXPECT_TRUE(store.changed_since_snapshot().empty());
  EXPECT_EQ(hit_ids(store, "potatoes"), std::vector<std::string>{"doc:garden"});
  // An older view offered late is stale.
  EXPECT_FALSE(store.accept_publication_view(*first, first_covered));
  // The late view carries revision 4 against a published 5. Taking it would bring back the old
  // garden text, so the snapshot has to stay the second view's.
  EXPECT_EQ(store.snapshot(), second->snapshot());
}

TEST(PublicationTest, RemovedDocumentsArePublished) {
  IndexStore store = refreshed_memory_store();
  ASSERT_TRUE(store.remove("doc:music").has_value());
  auto view = store.publication_build_view();
  ASSERT_TRUE(view.ok());
  const std::set<std::string> covered = view->changed_since_snapshot();
  // A removal counts as a change under the id of the document, although no record is left for it.
  // Without this, the publication would not know that it has to drop the document.
  EXPECT_EQ(covered, std::set<std::string>{"doc:music"});
  ASSERT_TRUE(view->build_prepared_snapshot().ok());
  EXPECT_TRUE(store.accept_publication_view(*view, covered));
  EXPECT_FALSE(store.dirty());
  EXPECT_EQ(hit_ids(store, "choir"), std::vector<std::string>{});
}

TEST(PublicationTest, WithoutSnapshotCachedQueriesAnswerNothing) {
  const std::vector<std::string> queries = {"chess club", "choir", "tomatoes water"};
  IndexStore unrefreshed = IndexStore::new_(config::PipelineOptions{});
  for (const auto& d : three_published_documents())
    unrefreshed.upsert(d);

  IndexStore invalidated = refreshed_memory_store();
  // Makes sure that the query does match while a snapshot is there, so the empty answers below are
  // due to its absence.
  ASSERT_FALSE(published_cached_hits(invalidated, "chess club").empty());
  invalidated.invalidate_snapshot();
  EXPECT_EQ(invalidated.snapshot(), nullptr);
  // Dropping the snapshot marks the store dirty although no document was edited, so the next
  // refresh has work to do.
  EXPECT_TRUE(invalidated.dirty());

  struct Case {
    std::string name;
    const IndexStore* store;
  };
  // Taken from a store that was never refreshed, so the view has records but no snapshot to answer
  // from.
  const IndexStore view = unrefreshed.published_read_view();
  const std::vector<Case> cases = {{"read view without snapshot", &view},
                                   {"invalidated store", &invalidated}};
  // Holds documents that the first two queries would match, so the filter is not what empties
  // those results.
  const query::DocIdSet allowed = {"doc:chess", "doc:music"};
  for (const Case& c : cases) {
    for (const std::string& query : queries) {
      EXPECT_TRUE(published_cached_hits(*c.store, query).empty()) << c.name << ": " << query;
      auto restricted = c.store->query_prepared_cached_with_allowed_doc_ids(
          PreparedQuery::new_(query), 5, {}, allowed);
      // A missing snapshot is an empty answer and not an error, on the restricted path as well.
      ASSERT_TRUE(restricted.ok()) << c.name;
      EXPECT_TRUE(restricted->empty()) << c.name << ": " << query;
    }
  }

  // The next refresh rebuilds the snapshot from all records.
  ASSERT_TRUE(invalidated.refresh_internal(false).ok());
  // Refreshing needed no new edit: the records had stayed in the store when the snapshot was
  // dropped.
  EXPECT_EQ(hit_ids(invalidated, "choir"), std::vector<std::string>{"doc:music"});
}

TEST(PublicationTest, InvalidatedStoreTakesAPublicationAtItsOwnRevision) {
  IndexStore store = refreshed_memory_store();
  store.invalidate_snapshot();
  auto view = store.publication_build_view();
  ASSERT_TRUE(view.ok());
  ASSERT_TRUE(view->build_prepared_snapshot().ok());
  ASSERT_NE(view->snapshot(), nullptr);
  // Both stand at the same revision, which would normally make the view stale. It is accepted
  // below because the store has no snapshot to compare it with.
  EXPECT_EQ(view->snapshot_revision(), store.snapshot_revision());
  EXPECT_TRUE(store.accept_publication_view(*view, view->changed_since_snapshot()));
  EXPECT_FALSE(store.dirty());
  EXPECT_EQ(hit_ids(store, "choir"), std::vector<std::string>{"doc:music"});
  // By now the store has the snapshot of this revision, so the same view is refused.
  EXPECT_FALSE(store.accept_publication_view(*view, {}));
}

TEST(CheckpointTest, PrepareWithoutSnapshotFails) {
  IndexStore store = IndexStore::new_(config::PipelineOptions{});
  store.upsert(doc("doc:a", "# A\nSome text."));
  // The store was edited but never refreshed, so its read view has nothing to prepare a checkpoint
  // from.
  auto payload = store.published_read_view().prepare_checkpoint();
  ASSERT_FALSE(payload.ok());
  EXPECT_EQ(payload.error().to_string(), "checkpoint has no snapshot");
}

TEST(CheckpointTest, WritesInOrderAndReopens) {
  // A file in the way of any one write stops the checkpoint before anything is put in place: the
  // data files are all written aside first, then the metadata that lists them, then the renames.
  struct Case {
    // A path relative to the store directory, or empty for the case in which nothing is in the
    // way.
    std::string blocked;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {"", {"metadata.json", "records.json", "chunk_lifecycle.json", "core.bin"}},
      {"metadata.json", {}},
      {"semantic/records.json", {}},
      {"semantic/chunk_lifecycle.json", {}},
      {"semantic/core.bin", {}},
  };
  for (const Case& c : cases) {
    kelvarin::testing::TempDir dir("pub-ckpt");
    auto store = disk_store_of_three(dir.path());
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    auto view = store->publication_build_view();
    ASSERT_TRUE(view.ok());
    const std::set<std::string> covered = view->changed_since_snapshot();
    ASSERT_TRUE(view->build_prepared_snapshot().ok());
    // The payload is made from the view after its build; preparing one without a snapshot is an
    // error.
    auto payload = view->prepare_checkpoint();
    ASSERT_TRUE(payload.ok()) << payload.error().to_string();

    // Starts each case with none of the four files present, so what is found afterwards was put
    // there by this checkpoint. Removing a file that does not exist is no error.
    fs::remove(dir.path() / "metadata.json");
    ASSERT_EQ(written_files(dir.path()), std::vector<std::string>{}) << c.blocked;
    // A directory at the target path keeps a file from being put in place there.
    if (!c.blocked.empty()) fs::create_directories(dir.path() / c.blocked);
    Status checkpointed = store->checkpoint_publication_view(*view, *payload);
    EXPECT_EQ(checkpointed.ok(), c.blocked.empty()) << c.blocked;
    // The names come in the order in which `written_files` looks them up, so this compares which
    // files exist and not the order in which they were written.
    EXPECT_EQ(written_files(dir.path()), c.written) << c.blocked;
    if (!c.blocked.empty()) continue;

    EXPECT_EQ(read_file(dir.path() / "semantic" / "records.json"),
              payload->semantic_state.records_json);
    // Records that the files now hold this revision, as a separate step after a successful
    // checkpoint. The store's checkpoint revision is then 3, one for each upsert.
    store->mark_persisted(view->snapshot_revision());
    EXPECT_EQ(store->checkpoint_revision(), 3u);
    ASSERT_TRUE(store->accept_publication_view(*view, covered));
    EXPECT_FALSE(store->persist_dirty());
    EXPECT_FALSE(store->dirty());

    ::testing::internal::CaptureStderr();
    auto reopened = IndexStore::at_path(dir.path(), config::PipelineOptions{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // the core serves the records
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    EXPECT_FALSE(reopened->persist_dirty());
    // Compares scores as well as ids, so the reopened store must rank exactly like the one that
    // wrote the files.
    EXPECT_EQ(published_cached_hits(*reopened, "chess club"),
              published_cached_hits(*store, "chess club"));
  }
}

TEST(CheckpointTest, OlderViewThanTheFilesWritesNothing) {
  kelvarin::testing::TempDir dir("pub-regress");
  auto store = disk_store_of_three(dir.path());
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  store->upsert(doc("doc:extra", "# Extra\nA fourth page.", "2025-01-13"));
  ASSERT_TRUE(store->refresh_internal(false).ok());
  // Keeps revision 4 alive while the store moves on, with a payload prepared from it further down.
  // Both are valid in themselves; they are merely older than the files will be.
  const IndexStore at_four = store->published_read_view();
  ASSERT_EQ(at_four.snapshot_revision(), 4u);
  auto old_payload = at_four.prepare_checkpoint();
  ASSERT_TRUE(old_payload.ok());

  store->upsert(doc("doc:fifth", "# Fifth\nA fifth page.", "2025-01-14"));
  // Persisting writes revision 5 to the files, which makes the view of revision 4 a step back.
  ASSERT_TRUE(store->refresh_internal(true).ok());
  store->mark_persisted(5);
  std::vector<std::string> before;
  for (const char* name : {"metadata.json", "semantic/records.json",
                           "semantic/chunk_lifecycle.json", "semantic/core.bin"})
    before.push_back(read_file(dir.path() / name));
  // Equal contents alone would not reveal a metadata file rewritten with the same bytes, so its
  // time is compared too.
  const auto before_time = fs::last_write_time(dir.path() / "metadata.json");

  // Revision 4 against files at 5 is refused as a whole. Writing it would leave the directory
  // older than what the store has recorded as persisted.
  Status checkpointed = store->checkpoint_publication_view(at_four, *old_payload);
  ASSERT_FALSE(checkpointed.ok());
  EXPECT_EQ(checkpointed.error().to_string(), "checkpoint revision would regress");
  std::vector<std::string> after;
  for (const char* name : {"metadata.json", "semantic/records.json",
                           "semantic/chunk_lifecycle.json", "semantic/core.bin"})
    after.push_back(read_file(dir.path() / name));
  EXPECT_EQ(after, before);
  EXPECT_EQ(fs::last_write_time(dir.path() / "metadata.json"), before_time);
  // The refused attempt does not lower the recorded revision either.
  EXPECT_EQ(store->checkpoint_revision(), 5u);
}

// A checkpoint copies from the records file the store last wrote the records that did not change
// since, and encodes the others: after a replacement, an addition, a removal and an edit made
// while a publication's checkpoint was under way, each file written is the fresh encoding of the
// records it was written for.
TEST(CheckpointTest, RecordsFileIsTheFreshEncodingAfterEdits) {
  kelvarin::testing::TempDir dir("pub-copy");
  auto store = disk_store_of_three(dir.path());
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  ASSERT_TRUE(store->refresh_internal(true).ok());
  const fs::path records = dir.path() / "semantic" / "records.json";
  // Passing no earlier state means that there is nothing to copy from, so every record is encoded.
  // That gives the reference against which the files made partly by copying are compared.
  auto fresh = [](const IndexStore& of) {
    auto prepared = prepare_semantic_state(nullptr, of.record_map(), of.chunk_lifecycle());
    EXPECT_TRUE(prepared.ok());
    return prepared.ok() ? prepared->records_json : std::string();
  };
  ASSERT_EQ(read_file(records), fresh(*store));

  // The next three edits cover a replacement, an addition and a removal, while the chess record is
  // left unchanged and is one that a checkpoint can copy.
  store->upsert(doc("doc:garden", "# Garden\nTomatoes need water every evening.", "2025-01-11"));
  store->upsert(doc("doc:art", "# Art\nThe museum opens at nine.", "2025-01-13"));
  ASSERT_TRUE(store->remove("doc:music").has_value());
  auto view = store->publication_build_view();
  ASSERT_TRUE(view.ok());
  const std::set<std::string> covered = view->changed_since_snapshot();
  ASSERT_TRUE(view->build_prepared_snapshot().ok());
  auto payload = view->prepare_checkpoint();
  ASSERT_TRUE(payload.ok());
  // Made after the payload was prepared and before it is written, so this text belongs to neither
  // the view nor its file.
  store->upsert(doc("doc:chess", "# Chess club\nThe chess club now meets on Wednesdays."));
  ASSERT_TRUE(store->checkpoint_publication_view(*view, *payload).ok());
  // Compared with the view and not with the store, which already holds the newer chess record.
  EXPECT_EQ(read_file(records), fresh(*view));
  store->mark_persisted(view->snapshot_revision());
  ASSERT_TRUE(store->accept_publication_view(*view, covered));

  ASSERT_TRUE(store->refresh_internal(true).ok());
  // The chess edit was left pending by the accepted view, so this refresh publishes and writes it;
  // now the store itself is the reference.
  EXPECT_EQ(read_file(records), fresh(*store));
  // Guards against both sides of the comparison above lacking the late edit in the same way.
  EXPECT_NE(read_file(records).find("Wednesdays"), std::string::npos);
}

TEST(CheckpointTest, WithoutPayload) {
  kelvarin::testing::TempDir dir("pub-nopayload");
  auto on_disk = disk_store_of_three(dir.path());
  ASSERT_TRUE(on_disk.ok()) << on_disk.error().to_string();
  ASSERT_TRUE(on_disk->refresh_internal(false).ok());
  // Leaves no file from the opening of the store, so the empty list below shows that the refused
  // checkpoint wrote nothing.
  fs::remove(dir.path() / "metadata.json");
  Status checkpointed =
      on_disk->checkpoint_publication_view(on_disk->published_read_view(), std::nullopt);
  ASSERT_FALSE(checkpointed.ok());
  // The store has a snapshot but was handed no payload, and the checkpoint does not prepare one
  // for itself.
  EXPECT_EQ(checkpointed.error().to_string(), "disk checkpoint has no prepared payload");
  EXPECT_EQ(written_files(dir.path()), std::vector<std::string>{});

  // An in-memory store has nothing to write.
  IndexStore in_memory = refreshed_memory_store();
  // The same call with an empty payload succeeds here, so the payload is required only of a store
  // that has a directory.
  EXPECT_TRUE(
      in_memory.checkpoint_publication_view(in_memory.published_read_view(), std::nullopt).ok());
}

}  // namespace
}  // namespace kelvarin::pipeline::store
