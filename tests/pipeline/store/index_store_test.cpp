/*
 * Checks a store from its edits to its files and back. An upsert or a removal changes the
 * documents and the revision at once. A refresh then turns the pending edits into records,
 * lifecycle entries, facts and a snapshot, and when asked to persist also writes the directory
 * that a later open reads. Many tests write a directory with one store, change or damage files in
 * it, and compare a second open with what the first store held. Standard error is captured around
 * opens because a fallback or a rebuild shows there as a warning while the open itself succeeds.
 */
#include "pipeline/store/index_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/search_results.hpp"
#include "pipeline/build.hpp"
#include "pipeline/store/records.hpp"
#include "pipeline/store/store_support.hpp"
#include "query/query_plan.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::pipeline::store {
namespace {

namespace fs = std::filesystem;
using query::query_plan::PreparedQuery;
using testing::doc;
using testing::expect_golden;
using testing::ranked;
using testing::read_file;
using testing::write_file;

constexpr int64_t kStoreT0 = 1740821400250;  // 2025-03-01T09:30:00.250Z

std::vector<records::source::SourceDocument> three_documents() {
  return {
      doc("doc:chess", "# Chess club\nThe chess club meets on Tuesdays in room 4.", "2025-01-10"),
      doc("doc:garden", "# Garden\nTomatoes need water every morning.", "2025-01-11"),
      doc("doc:music", "# Music\nThe choir rehearses on Fridays.", "2025-01-12"),
  };
}

// Returns the result unopened, so that a test can look at the error of a refused open as well as
// use the store of a good one.
Result<IndexStore> open_at(const fs::path& root) {
  return IndexStore::at_path(root, config::PipelineOptions{});
}

// A store in `root` holding the documents, refreshed and persisted.
IndexStore persisted_store(const fs::path& root,
                           const std::vector<records::source::SourceDocument>& docs) {
  auto store = open_at(root);
  EXPECT_TRUE(store.ok()) << store.error().to_string();
  for (const auto& d : docs)
    store->upsert(d);
  // The argument asks for the files to be written too. With false the refresh stays in memory and
  // the store remains dirty towards the disk.
  Status refreshed = store->refresh_internal(true);
  EXPECT_TRUE(refreshed.ok()) << refreshed.error().to_string();
  // The store is moved out and lives on beside its files, so a test can compare it with a second
  // store opened from the same directory. Callers that ignore the result close it at once.
  return std::move(store).value();
}

std::vector<std::pair<std::string, float>> cached_hits(const IndexStore& store,
                                                       std::string_view query, uint64_t top_k = 5) {
  // This query works on a const store and answers from the snapshot it has. Unlike
  // `query_prepared` it brings about no refresh or persist, so a test can look at the answers
  // without changing the dirty flags it checks next.
  auto hits = store.query_prepared_cached(PreparedQuery::new_(query), top_k, {});
  EXPECT_TRUE(hits.ok()) << hits.error().to_string();
  return hits.ok() ? ranked(*hits) : std::vector<std::pair<std::string, float>>{};
}

TEST(KeyPhraseContentHashTest, MatchesTheIndependentScript) {
  std::ifstream in(std::string(KELVARIN_FIXTURES_DIR) + "/store/key_phrase_hash_vectors.txt");
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    // A line is 16 digits of hash, two separating characters and the text as a JSON string from
    // position 18. JSON lets a text hold line breaks and still fit on one line.
    const std::string digits = line.substr(0, 16);
    const std::string text = nlohmann::json::parse(line.substr(18)).get<std::string>();
    EXPECT_EQ(key_phrase_content_hash(text), digits) << line;
    ++count;
  }
  // A file that cannot be opened makes the loop run zero times, and the test would pass without
  // comparing a single hash. The count rules that out, and has to change when vectors are added.
  EXPECT_EQ(count, 5);
}

TEST(IndexStoreTest, PersistsQueriesAndReopensWithoutRebuilding) {
  common::clock::FixedClock clock(common::clock::from_unix_millis(kStoreT0));
  common::clock::ScopedClockOverride use(clock);
  kelvarin::testing::TempDir dir("store");

  auto store = open_at(dir.path());
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  for (const auto& d : three_documents())
    store->upsert(d);
  // No refresh is called first: this query refreshes the pending upserts and persists them. That
  // is why the store is clean afterwards and why its files can be read below.
  auto hits = store->query_prepared(PreparedQuery::new_("chess club"), 5, {});
  ASSERT_TRUE(hits.ok()) << hits.error().to_string();
  EXPECT_FALSE(hits->empty());
  if (!hits->empty()) {
    EXPECT_EQ(hits->front().doc_id, "doc:chess");
  }
  EXPECT_FALSE(store->persist_dirty());

  expect_golden("metadata.json", read_file(dir.path() / "metadata.json"));
  expect_golden("records.json", read_file(dir.path() / "semantic" / "records.json"));
  const std::string core = read_file(dir.path() / "semantic" / "core.bin");
  EXPECT_FALSE(core.empty());

  // An hour passes before the reopen, so a stamp renewed by the open or by the unchanged upserts
  // would differ from the first store's and show in the record comparison.
  clock.advance(std::chrono::hours(1));
  ::testing::internal::CaptureStderr();
  auto reopened = open_at(dir.path());
  // Silence is the proof that the core was used, because a rebuild from the records announces
  // itself with a warning.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  EXPECT_NE(reopened->snapshot(), nullptr);
  EXPECT_FALSE(reopened->dirty());
  EXPECT_FALSE(reopened->persist_dirty());
  // The records, filters, lifecycle, lineages and facts are compared one by one, so that a failure
  // tells which part did not survive the way through the files.
  EXPECT_EQ(reopened->record_map(), store->record_map());
  for (const auto& [doc_id, document] : store->document_map())
    EXPECT_EQ(reopened->source_document_by_id(doc_id)->filters, document.filters) << doc_id;
  EXPECT_EQ(reopened->chunk_lifecycle(), store->chunk_lifecycle());
  EXPECT_EQ(reopened->lineage_index(), store->lineage_index());
  EXPECT_EQ(reopened->temporal_facts(), store->temporal_facts());
  auto again = reopened->query_prepared(PreparedQuery::new_("chess club"), 5, {});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(ranked(*again), ranked(*hits));
  // Upserting every document again, unchanged, rebuilds no record.
  for (const auto& d : three_documents())
    reopened->upsert(d);
  // Returns the records that had to be rebuilt. It finds none and clears the pending ids, so
  // repeating an import of the same documents costs no rebuild.
  auto rebuilt = reopened->prepare_pending_changes();
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_TRUE(rebuilt->empty());
  EXPECT_TRUE(reopened->dirty_docs().empty());
  EXPECT_EQ(reopened->record_map(), store->record_map());
  // Nothing was persisted by the reopened store: the files are as the first store wrote them.
  expect_golden("records.json", read_file(dir.path() / "semantic" / "records.json"));
  EXPECT_EQ(read_file(dir.path() / "semantic" / "core.bin"), core);
}

TEST(IndexStoreTest, RevisionTable) {
  common::clock::FixedClock clock(common::clock::from_unix_millis(kStoreT0));
  common::clock::ScopedClockOverride use(clock);
  const std::string first_stamp = "2025-03-01T09:30:00.250Z";
  // This is the first stamp plus the 5001 ms the clock is advanced before each edit: 00.250 and
  // 5.001 seconds make 05.251. A change of either number has to be made here as well.
  const std::string later_stamp = "2025-03-01T09:30:05.251Z";
  const std::string content = "# Chess club\nThe chess club meets on Tuesdays in room 4.";

  struct Case {
    std::string name;
    std::function<void(IndexStore&)> edit;
    // The revision counts accepted edits and not changes of content: an unchanged upsert still
    // adds 1 and makes the store dirty, though it keeps its stamp and rebuilds nothing.
    uint64_t revision_delta;
    bool dirty;
    std::string stamp;  // the document's recorded-at filter afterwards
    size_t rebuilt;     // records rebuilt by the next refresh
  };
  const std::vector<Case> cases = {
      {"unchanged upsert keeps its stamp",
       [&](IndexStore& s) { s.upsert(doc("doc:chess", content, "2025-01-10")); }, 1, true,
       first_stamp, 0},
      {"changed content re-stamps",
       [&](IndexStore& s) {
         s.upsert(doc("doc:chess", content + " Bring a board.", "2025-01-10"));
       },
       1, true, later_stamp, 1},
      {"changed timestamp re-stamps",
       [&](IndexStore& s) { s.upsert(doc("doc:chess", content, "2025-01-11")); }, 1, true,
       later_stamp, 1},
      {"unknown remove changes nothing",
       [](IndexStore& s) { EXPECT_FALSE(s.remove("doc:unknown").has_value()); }, 0, false,
       first_stamp, 0},
      {"stale key phrases change nothing",
       [](IndexStore& s) {
         // The hash ties phrases to the text they were taken from. Here it belongs to other
         // content, so phrases that arrive after the document has changed are dropped.
         s.set_key_phrases("doc:chess", key_phrase_content_hash("older content"),
                           {{"room 4", "noun_phrase"}});
       },
       0, false, first_stamp, 0},
      {"key phrases of an unknown id change nothing",
       [&](IndexStore& s) {
         s.set_key_phrases("doc:unknown", key_phrase_content_hash(content), {{"x", "y"}});
       },
       0, false, first_stamp, 0},
      {"current key phrases are an edit",
       [&](IndexStore& s) {
         // With the hash of the current content the phrases are taken. The record is rebuilt to
         // hold them, but the document keeps its stamp because its own text and time did not
         // change.
         s.set_key_phrases("doc:chess", key_phrase_content_hash(content),
                           {{"room 4", "noun_phrase"}});
       },
       1, true, first_stamp, 1},
  };
  for (const Case& c : cases) {
    // The clock is shared by all cases and each one advances it, so without this reset the second
    // case would start 5001 ms late and miss both expected stamps.
    clock.set(common::clock::from_unix_millis(kStoreT0));
    IndexStore store = IndexStore::new_(config::PipelineOptions{});
    store.upsert(doc("doc:chess", content, "2025-01-10"));
    // The refresh settles the first upsert, so that the dirty flag and the rebuild count below
    // belong to the edit alone.
    ASSERT_TRUE(store.refresh_internal(false).ok()) << c.name;
    // A copy, because the edit may change or replace the stored document behind the pointer.
    const records::source::SourceDocument before = *store.source_document_by_id("doc:chess");
    const uint64_t revision = store.store_revision();
    clock.advance(std::chrono::milliseconds(5001));

    c.edit(store);
    EXPECT_EQ(store.store_revision(), revision + c.revision_delta) << c.name;
    EXPECT_EQ(store.dirty(), c.dirty) << c.name;
    const records::source::SourceDocument* after = store.source_document_by_id("doc:chess");
    ASSERT_NE(after, nullptr) << c.name;
    EXPECT_EQ(after->filters.at("kelvarin_recorded_at"), c.stamp) << c.name;
    // Where the revision stands still the whole document is compared, since an ignored call must
    // not leave a partial change behind.
    if (c.revision_delta == 0) {
      EXPECT_EQ(*after, before) << c.name;
    }
    auto rebuilt = store.prepare_pending_changes();
    ASSERT_TRUE(rebuilt.ok()) << c.name;
    EXPECT_EQ(rebuilt->size(), c.rebuilt) << c.name;
  }
}

TEST(IndexStoreTest, KeyPhrasesReachTheRecord) {
  IndexStore store = IndexStore::new_(config::PipelineOptions{});
  const std::string content = "# Chess club\nThe chess club meets on Tuesdays in room 4.";
  store.upsert(doc("doc:chess", content));
  const std::string hash = key_phrase_content_hash(content);
  // The phrases are set while the document is still waiting for its first refresh, so one refresh
  // has to bring both the text and the phrases into the record.
  store.set_key_phrases("doc:chess", hash, {{"room 4", "noun_phrase"}});
  ASSERT_TRUE(store.refresh_internal(false).ok());
  const records::DocRecord* record = store.record_by_id("doc:chess");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->key_phrase_extraction_hash, hash);
  ASSERT_EQ(record->key_phrases.size(), 1u);
  EXPECT_EQ(record->key_phrases[0].text, "room 4");

  // The same phrases for the same content again are no edit; other phrases are.
  const uint64_t revision = store.store_revision();
  store.set_key_phrases("doc:chess", hash, {{"room 4", "noun_phrase"}});
  EXPECT_EQ(store.store_revision(), revision);
  EXPECT_FALSE(store.dirty());
  // The text of the phrase is the same and only its kind differs. The comparison covers both, so
  // this counts as an edit.
  store.set_key_phrases("doc:chess", hash, {{"room 4", "place"}});
  EXPECT_EQ(store.store_revision(), revision + 1);
  EXPECT_TRUE(store.dirty());
}

// The lifecycle entry of the chunk with this heading in the document's current record.
const records::ChunkLifecycleMeta* entry_of(const IndexStore& store, std::string_view doc_id,
                                            std::string_view heading) {
  // The chunk is looked up by heading because an edit can give it a new id. The first chunk with
  // the heading wins. Null means that the record, the chunk or its entry is missing. The pointer
  // leads into the store's own map, so callers that need an entry beyond the next refresh copy it.
  const records::DocRecord* record = store.record_by_id(doc_id);
  if (record == nullptr) return nullptr;
  for (const auto& chunk : record->section_chunks) {
    if (chunk.heading == heading) {
      auto found = store.chunk_lifecycle().find(chunk.chunk_id);
      return found == store.chunk_lifecycle().end() ? nullptr : &found->second;
    }
  }
  return nullptr;
}

// A lineage key holds the chunk's lines and heading, so what counts is whether these stay the
// same. An edit inside a section keeps the key and continues the lineage, a section that moves
// starts a new one, and a removed document loses its entries.
TEST(IndexStoreTest, RefreshKeepsChunkLineages) {
  const std::string original = "# Setup\nInstall the tool.\n\n# Usage\nRun the tool daily.\n";
  struct Case {
    std::string name;
    std::optional<std::string> edited;  // none: the document is removed
  };
  const std::vector<Case> cases = {
      {"in-section edit", "# Setup\nInstall the tool.\n\n# Usage\nRun the tool weekly.\n"},
      {"heading inserted above",
       "# Intro\nHello there.\n\n# Setup\nInstall the tool.\n\n# Usage\nRun the tool daily.\n"},
      {"removal", std::nullopt},
  };
  for (const Case& c : cases) {
    IndexStore store = IndexStore::new_(config::PipelineOptions{});
    store.upsert(doc("doc:a", original, "2025-01-01"));
    store.upsert(doc("doc:b", "# Other\nUnrelated notes.\n", "2025-01-02"));
    ASSERT_TRUE(store.refresh_internal(false).ok()) << c.name;
    // These are copies, and so is the map below: the second refresh changes the entries in the
    // store, and the old state is needed for the comparison.
    const records::ChunkLifecycleMeta setup = *entry_of(store, "doc:a", "Setup");
    const records::ChunkLifecycleMeta usage = *entry_of(store, "doc:a", "Usage");
    const records::ChunkLifecycleMap before = store.chunk_lifecycle();
    EXPECT_EQ(usage.version, 1u) << c.name;
    EXPECT_TRUE(usage.is_latest) << c.name;
    EXPECT_EQ(usage.change_reason, "upsert") << c.name;
    // The lineage index leads from a key to the id of its latest chunk, which makes it the second
    // place that has to follow each change.
    EXPECT_EQ(store.lineage_index().at(usage.lineage_key), usage.chunk_id) << c.name;

    if (c.edited) {
      store.upsert(doc("doc:a", *c.edited, "2025-01-01"));
    } else {
      ASSERT_TRUE(store.remove("doc:a").has_value()) << c.name;
    }
    ASSERT_TRUE(store.refresh_internal(false).ok()) << c.name;
    const records::ChunkLifecycleMap& after = store.chunk_lifecycle();

    if (c.name == "in-section edit") {
      // "daily" becomes "weekly" on the same line under the same heading. The key stays, the
      // content gives a new chunk id, and the new entry is version 2 and names the chunk it
      // replaces.
      const records::ChunkLifecycleMeta* next = entry_of(store, "doc:a", "Usage");
      ASSERT_NE(next, nullptr);
      EXPECT_NE(next->chunk_id, usage.chunk_id);
      EXPECT_EQ(next->version, 2u);
      EXPECT_EQ(next->supersedes_chunk_id, usage.chunk_id);
      EXPECT_EQ(next->lineage_key, usage.lineage_key);
      EXPECT_TRUE(next->is_latest);
      // The replaced entry is kept and merely marked as no longer the latest, so the history of a
      // section can still be followed back.
      EXPECT_FALSE(after.at(usage.chunk_id).is_latest);
      EXPECT_EQ(store.lineage_index().at(usage.lineage_key), next->chunk_id);
      // The untouched section keeps its entry.
      const records::ChunkLifecycleMeta* same = entry_of(store, "doc:a", "Setup");
      ASSERT_NE(same, nullptr);
      EXPECT_EQ(same->chunk_id, setup.chunk_id);
      EXPECT_EQ(same->version, 1u);
      EXPECT_TRUE(same->is_latest);
    } else if (c.name == "heading inserted above") {
      // The new section pushes both old ones down by three lines, and with other line numbers
      // their keys are different. The old entries stay without the latest mark, but the index
      // drops their keys because no current chunk has them.
      for (const records::ChunkLifecycleMeta& old : {setup, usage}) {
        EXPECT_FALSE(after.at(old.chunk_id).is_latest) << old.lineage_key;
        EXPECT_EQ(store.lineage_index().count(old.lineage_key), 0u) << old.lineage_key;
      }
      for (const char* heading : {"Intro", "Setup", "Usage"}) {
        const records::ChunkLifecycleMeta* now = entry_of(store, "doc:a", heading);
        ASSERT_NE(now, nullptr) << heading;
        // Setup and Usage have the text they had before and still begin again at version 1 with no
        // predecessor, as there is no earlier entry under their new keys.
        EXPECT_EQ(now->version, 1u) << heading;
        EXPECT_FALSE(now->supersedes_chunk_id.has_value()) << heading;
        EXPECT_TRUE(now->is_latest) << heading;
      }
    } else {
      // A removal deletes the entries outright instead of marking them as old, so none may be left
      // for the document.
      for (const auto& [chunk_id, entry] : after)
        EXPECT_NE(entry.doc_id, "doc:a") << chunk_id;
      // A find that starts at position 0 and goes backwards is a test for a prefix. The `::` in it
      // keeps ids that merely begin with doc:a from matching.
      for (const auto& [key, chunk_id] : store.lineage_index())
        EXPECT_NE(key.rfind("doc:a::", 0), 0u) << key;
      // doc:a had two sections, Setup and Usage, so exactly two entries go and those of doc:b
      // remain.
      EXPECT_EQ(after.size(), before.size() - 2);
      EXPECT_EQ(store.tombstones(), std::set<std::string>{"doc:a"});
      EXPECT_EQ(store.record_by_id("doc:a"), nullptr);
    }
    // The other document is untouched whatever happened to doc:a.
    EXPECT_EQ(*entry_of(store, "doc:b", "Other"),
              before.at(entry_of(store, "doc:b", "Other")->chunk_id))
        << c.name;
  }
}

TEST(IndexStoreTest, TemporalFactsFollowTheRecords) {
  IndexStore store = IndexStore::new_(config::PipelineOptions{});
  // The reference: the facts worked out from all current records in one go. The store may update
  // its facts step by step, but after each refresh they must equal this full build.
  auto all_facts = [&] {
    std::vector<const records::DocRecord*> records = store.records();
    return facts::temporal_fact::TemporalFactStore::from_records(records, store.chunk_lifecycle());
  };
  auto fact_docs = [&] {
    std::set<std::string> ids;
    for (const auto& fact : store.temporal_facts().facts())
      ids.insert(fact.doc_id);
    return ids;
  };
  store.upsert(doc("doc:1", "I bought a new bike.", "2024-01-01"));
  ASSERT_TRUE(store.refresh_internal(false).ok());
  // If the sentence gave no facts, the comparisons below would set empty against empty and prove
  // nothing.
  ASSERT_FALSE(store.temporal_facts().facts().empty()) << "the fixture must yield facts";
  EXPECT_EQ(fact_docs(), std::set<std::string>{"doc:1"});

  struct Step {
    std::string name;
    std::function<void()> edit;
    std::set<std::string> fact_docs;
  };
  // The steps build on each other: each one starts from the documents the one before left, so they
  // cannot be reordered or run alone. They cover a document that sorts after the others by date,
  // one that sorts before them, replacement, removal, and documents that start or stop claiming
  // something.
  const std::vector<Step> steps = {
      {"newer document appended",
       [&] { store.upsert(doc("doc:2", "I bought a red car.", "2024-02-01")); },
       {"doc:1", "doc:2"}},
      {"replacement rebuilds",
       [&] { store.upsert(doc("doc:1", "I bought an old piano.", "2024-01-01")); },
       {"doc:1", "doc:2"}},
      {"removal rebuilds", [&] { store.remove("doc:2"); }, {"doc:1"}},
      {"older document after a removal",
       [&] { store.upsert(doc("doc:0", "I bought a green tent.", "2023-06-01")); },
       {"doc:0", "doc:1"}},
      // Documents that claim nothing leave the history as it is, wherever they sort.
      {"older document without claims",
       [&] { store.upsert(doc("doc:n", "Weather notes.", "2023-01-01")); },
       {"doc:0", "doc:1"}},
      {"it now claims something",
       [&] { store.upsert(doc("doc:n", "I bought a blue kayak.", "2023-01-01")); },
       {"doc:0", "doc:1", "doc:n"}},
      {"a claiming document becomes silent",
       [&] { store.upsert(doc("doc:0", "Weather notes.", "2023-06-01")); },
       {"doc:1", "doc:n"}},
      {"removal of a silent document", [&] { store.remove("doc:0"); }, {"doc:1", "doc:n"}},
      {"removal of a claiming one", [&] { store.remove("doc:n"); }, {"doc:1"}},
  };
  for (const Step& step : steps) {
    step.edit();
    ASSERT_TRUE(store.refresh_internal(false).ok()) << step.name;
    EXPECT_EQ(store.temporal_facts(), all_facts()) << step.name;
    EXPECT_EQ(fact_docs(), step.fact_docs) << step.name;
  }
  // doc:1 first spoke of a bike and was later replaced by a text about a piano. No fact of the
  // replaced text may survive, although the document id is still there.
  for (const auto& fact : store.temporal_facts().facts())
    EXPECT_EQ(fact.object.value_or("").find("bike"), std::string::npos) << fact.id;
}

TEST(IndexStoreTest, CrashTable) {
  common::clock::FixedClock clock(common::clock::from_unix_millis(kStoreT0));
  common::clock::ScopedClockOverride use(clock);
  const auto documents = three_documents();
  auto fourth =
      doc("doc:chess2", "# Chess\nChess club members play blitz on Sundays.", "2025-01-13");

  // What a clean store of the same documents answers.
  kelvarin::testing::TempDir clean_dir("store-clean");
  std::vector<records::source::SourceDocument> all = documents;
  all.push_back(fourth);
  // The control: a store with the same four documents and an undamaged directory. Its answers and
  // later the bytes of its core are what the damaged stores have to come back to.
  IndexStore clean = persisted_store(clean_dir.path(), all);
  const auto clean_hits = cached_hits(clean, "chess club");
  EXPECT_FALSE(clean_hits.empty());

  struct Case {
    std::string name;
    // Damages the store directory; returns nothing.
    std::function<void(const fs::path& root)> damage;
  };
  const std::vector<Case> cases = {
      {"core deleted", [](const fs::path& root) { fs::remove(root / "semantic" / "core.bin"); }},
      {"core garbage",
       [](const fs::path& root) { write_file(root / "semantic" / "core.bin", "not a core"); }},
      {"older core beside newer records",
       [&](const fs::path& root) {
         // The old core is written by a store of the first three documents in a directory of its
         // own, which is gone when the function returns. The copied file is a well-formed core,
         // but it does not belong to the four records beside it.
         kelvarin::testing::TempDir old_dir("store-old");
         persisted_store(old_dir.path(), documents);
         fs::copy_file(old_dir.path() / "semantic" / "core.bin", root / "semantic" / "core.bin",
                       fs::copy_options::overwrite_existing);
       }},
  };
  for (const Case& c : cases) {
    kelvarin::testing::TempDir dir("store-crash");
    // The result is not kept, so the writing store is gone before its files are damaged.
    persisted_store(dir.path(), all);
    c.damage(dir.path());
    const fs::path core_path = dir.path() / "semantic" / "core.bin";

    ::testing::internal::CaptureStderr();
    auto store = open_at(dir.path());
    const std::string warning = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store.ok()) << c.name << ": " << store.error().to_string();
    // The warning must start the output, hence the find at position 0. The reason in the
    // parentheses differs between the cases and is left open.
    EXPECT_EQ(warning.rfind("warning: index core " + core_path.string() + " not usable (", 0), 0u)
        << c.name << ": " << warning;
    EXPECT_NE(warning.find("); rebuilding from records\n"), std::string::npos) << c.name;
    EXPECT_EQ(store->record_map().size(), 4u) << c.name;
    // The two flags part here. No edit is waiting, so the store is not dirty, but the core on disk
    // is unusable, so it still has something to persist.
    EXPECT_TRUE(store->persist_dirty()) << c.name;
    EXPECT_FALSE(store->dirty()) << c.name;
    EXPECT_EQ(cached_hits(*store, "chess club"), clean_hits) << c.name;

    // The next persisting refresh writes a core that the following open uses.
    ASSERT_TRUE(store->refresh_internal(true).ok()) << c.name;
    EXPECT_FALSE(store->persist_dirty()) << c.name;
    // Same documents, same clock, same bytes: a core rebuilt from the records is no different from
    // one that was never damaged.
    EXPECT_EQ(read_file(core_path), read_file(clean_dir.path() / "semantic" / "core.bin"))
        << c.name;
    ::testing::internal::CaptureStderr();
    auto reopened = open_at(dir.path());
    // The second open has to be silent, which shows that the repair reached the disk and that the
    // next start is not another rebuild.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    ASSERT_TRUE(reopened.ok()) << c.name;
    EXPECT_FALSE(reopened->persist_dirty()) << c.name;
    EXPECT_EQ(cached_hits(*reopened, "chess club"), clean_hits) << c.name;
  }
}

StoreMetadata metadata_of(const fs::path& root) {
  auto metadata = StoreMetadata::from_json(read_file(root / "metadata.json"));
  EXPECT_TRUE(metadata.ok()) << metadata.error().to_string();
  return metadata.ok() ? *metadata : StoreMetadata{};
}

// `metadata.json` lists, for each file a persist writes, the content written and the one that was
// there before, so that whichever of the two a crash between the writes leaves is read as it is.
TEST(IndexStoreTest, MetadataListsTheChecksumsOfTheFilesWritten) {
  common::clock::FixedClock clock(common::clock::from_unix_millis(kStoreT0));
  common::clock::ScopedClockOverride use(clock);
  kelvarin::testing::TempDir dir("store-sums");
  const fs::path root = dir.path();
  // These are the four files a persist of the single layout lists. The names are relative to the
  // root with a forward slash, as they are keyed in the metadata.
  const std::vector<std::string> files = {"semantic/chunk_lifecycle.json", "semantic/core.bin",
                                          "semantic/records.json", "semantic/relations.bin"};
  const auto sum_of = [&](const std::string& file) {
    return FileChecksum::of(read_file(root / file));
  };
  IndexStore store = persisted_store(root, three_documents());
  // A first persist finds no earlier files, so there is one checksum for each name.
  FileChecksums first;
  for (const std::string& file : files)
    first[file] = {sum_of(file)};
  EXPECT_EQ(metadata_of(root).file_checksums, first);
  std::map<std::string, std::string> old_files;
  for (const std::string& file : files)
    old_files[file] = read_file(root / file);
  const auto old_hits = cached_hits(store, "chess club");

  store.upsert(
      doc("doc:chess2", "# Chess\nChess club members play blitz on Sundays.", "2025-01-13"));
  ASSERT_TRUE(store.refresh_internal(true).ok());
  // Now there are two for each name, the earlier content first and the new content second. The
  // order matters because the lists are compared element by element.
  FileChecksums second;
  for (const std::string& file : files)
    second[file] = {first[file][0], sum_of(file)};
  EXPECT_EQ(metadata_of(root).file_checksums, second);

  // The files of the first persist beside the metadata of the second: a crash before the second
  // wrote any file.
  for (const auto& [file, bytes] : old_files)
    write_file(root / file, bytes);
  ::testing::internal::CaptureStderr();
  // Each restored file matches the first of its two checksums, so the open accepts it without a
  // warning, just as it would accept the newer file.
  auto reopened = open_at(root);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  // The result is the older store as a whole: three records and the old answers, without
  // doc:chess2, which the second persist had added.
  EXPECT_EQ(reopened->record_map().size(), 3u);
  EXPECT_EQ(cached_hits(*reopened, "chess club"), old_hits);
  // Its next persist lists what it read and what it writes.
  reopened->upsert(doc("doc:extra", "# Extra\nA fourth page.", "2025-01-14"));
  ASSERT_TRUE(reopened->refresh_internal(true).ok());
  // The list does not grow with every persist. It keeps the content this store read, which is that
  // of the first persist, and adds what it writes; the checksums of the second persist drop out.
  FileChecksums third;
  for (const std::string& file : files)
    third[file] = {first[file][0], sum_of(file)};
  EXPECT_EQ(metadata_of(root).file_checksums, third);
}

TEST(IndexStoreTest, ChecksumsOfTheFiles) {
  kelvarin::testing::TempDir dir("store-sums");
  const fs::path root = dir.path();
  const fs::path records = root / "semantic" / "records.json";
  const auto flip_last_byte = [](const fs::path& file) {
    std::string bytes = read_file(file);
    // Flipping one bit keeps the length, so the CRC-32 has to find the damage. Using it twice on
    // the same file would restore it.
    bytes.back() = static_cast<char>(bytes.back() ^ 0x20);
    write_file(file, bytes);
  };
  IndexStore clean = persisted_store(root, three_documents());
  const auto clean_hits = cached_hits(clean, "chess club");

  // Damaged records fail the open, naming the file; nothing is written.
  const std::string good_records = read_file(records);
  flip_last_byte(records);
  const std::string damaged = read_file(records);
  auto refused = open_at(root);
  ASSERT_FALSE(refused.ok());
  // Damaged records stop the open, unlike a damaged core: the core can be worked out again from
  // the records, while there is nothing here from which to work out the records.
  EXPECT_EQ(refused.error().code(), ErrorCode::kCorrupt);
  EXPECT_EQ(refused.error().to_string(),
            records.string() +
                " is damaged: its length or CRC-32 is not one that metadata.json "
                "records");
  // The damaged file must be left exactly as found, so that its owner can still recover what is in
  // it.
  EXPECT_EQ(read_file(records), damaged);
  write_file(records, good_records);

  // A core that decodes but is not the one written is rebuilt from the records after the warning,
  // and replaced at the next persist.
  const fs::path core = root / "semantic" / "core.bin";
  const std::string good_core = read_file(core);
  std::string other_core = good_core;
  // One bit in the middle is changed and the length is kept, so the file still looks like a core
  // and has to be caught by its checksum.
  other_core[other_core.size() / 2] = static_cast<char>(other_core[other_core.size() / 2] ^ 1);
  write_file(core, other_core);
  ::testing::internal::CaptureStderr();
  auto rebuilt = open_at(root);
  const std::string warning = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().to_string();
  EXPECT_EQ(warning, "warning: index core " + core.string() +
                         " not usable (its length or CRC-32 is not one that metadata.json "
                         "records); rebuilding from records\n");
  EXPECT_TRUE(rebuilt->persist_dirty());
  EXPECT_EQ(cached_hits(*rebuilt, "chess club"), clean_hits);
  ASSERT_TRUE(rebuilt->refresh_internal(true).ok());
  // The persist after the rebuild brings back the very bytes the first store wrote.
  EXPECT_EQ(read_file(core), good_core);

  // A store written before the checksums were kept opens as it always did, damaged bytes and all,
  // and its next persist writes them.
  testing::drop_file_checksums(root);
  flip_last_byte(core);
  ::testing::internal::CaptureStderr();
  // With no checksums listed there is nothing to compare the flipped byte with. The output is
  // captured and dropped because the test makes no claim about a warning here.
  auto old_store = open_at(root);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(old_store.ok()) << old_store.error().to_string();
  // Opening does not add the missing checksums. They appear with the next persist, which then
  // lists all four files.
  EXPECT_TRUE(metadata_of(root).file_checksums.empty());
  old_store->upsert(doc("doc:extra", "# Extra\nA fourth page.", "2025-01-14"));
  ASSERT_TRUE(old_store->refresh_internal(true).ok());
  EXPECT_EQ(metadata_of(root).file_checksums.size(), 4u);
}

TEST(IndexStoreTest, UnreadableRecordsFailTheOpenAndTouchNothing) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& file)> make;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"directory", [](const fs::path& file) { fs::create_directory(file); }},
  };
  for (const Case& c : cases) {
    kelvarin::testing::TempDir dir("store-odd");
    // The store is written in full first, so the odd records file is the one thing wrong with the
    // directory.
    persisted_store(dir.path(), three_documents());
    const fs::path records = dir.path() / "semantic" / "records.json";
    fs::remove(records);
    c.make(records);
    std::map<std::string, std::string> before;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      // Only regular files are read, because reading the fifo would wait for a writer that does
      // not come. The odd entry itself is checked by its type at the end.
      if (entry.is_regular_file()) before[entry.path().string()] = read_file(entry.path());
    }
    auto store = open_at(dir.path());
    ASSERT_FALSE(store.ok()) << c.name;
    EXPECT_NE(store.error().to_string().find(records.string()), std::string::npos)
        << store.error().to_string();
    std::map<std::string, std::string> after;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (entry.is_regular_file()) after[entry.path().string()] = read_file(entry.path());
    }
    // The maps hold names and bytes, so a file that was created, removed or rewritten by the
    // failed open makes them differ.
    EXPECT_EQ(after, before) << c.name;
    EXPECT_EQ(fs::is_fifo(records), c.name == "fifo") << c.name;
  }
}

TEST(IndexStoreTest, LoadRepairsTheLifecycle) {
  kelvarin::testing::TempDir dir("store-life");
  IndexStore first = persisted_store(dir.path(), three_documents());
  const fs::path semantic = dir.path() / "semantic";
  // The list as the first store wrote it. It repeats entries that the records file also holds,
  // which is why it can be deleted or spoiled below and still be re-created.
  const std::string list = read_file(semantic / "chunk_lifecycle.json");

  // The list file is re-created (by chunk id, as a persist writes it) when missing and never
  // read.
  fs::remove(semantic / "chunk_lifecycle.json");
  auto reopened = open_at(dir.path());
  ASSERT_TRUE(reopened.ok());
  // Reading the new file and writing it out again must give the old text too, so the file is not
  // just equal but is also read back without loss.
  auto entries = records::chunk_lifecycle_from_json(read_file(semantic / "chunk_lifecycle.json"));
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(records::chunk_lifecycle_to_json(*entries), list);
  EXPECT_EQ(read_file(semantic / "chunk_lifecycle.json"), list);
  // The entries in memory come from the records file, so they are the same whether or not the list
  // file was there.
  EXPECT_EQ(reopened->chunk_lifecycle(), first.chunk_lifecycle());
  // A damaged one is re-created too, after a warning.
  write_file(semantic / "chunk_lifecycle.json", "garbage");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(open_at(dir.path()).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: " + (semantic / "chunk_lifecycle.json").string() +
                " is damaged: its length or CRC-32 is not one that metadata.json records; "
                "re-creating it\n");
  EXPECT_EQ(read_file(semantic / "chunk_lifecycle.json"), list);

  // Records without a lifecycle get bootstrap entries; the list file is not written for that.
  auto file = PersistedSemanticRecords::from_json(read_file(semantic / "records.json"));
  ASSERT_TRUE(file.ok());
  file->chunk_lifecycle.clear();
  // The records are about to be rewritten by hand, and with the old checksums still listed the
  // open would refuse them as damaged.
  testing::drop_file_checksums(dir.path());
  write_file(semantic / "records.json", file->to_json());
  fs::remove(semantic / "chunk_lifecycle.json");
  auto bootstrapped = open_at(dir.path());
  ASSERT_TRUE(bootstrapped.ok());
  // The bootstrap entries stay in memory, and the directory is left without the list until
  // something is persisted.
  EXPECT_FALSE(fs::exists(semantic / "chunk_lifecycle.json"));
  size_t chunks = 0;
  for (const auto* record : bootstrapped->records()) {
    for (const auto& chunk : record->section_chunks) {
      ++chunks;
      // Each current chunk must have its entry, at version 1 and marked as the latest. The reason
      // "bootstrap" tells it apart from one made by an upsert.
      const records::ChunkLifecycleMeta& entry = bootstrapped->chunk_lifecycle().at(chunk.chunk_id);
      EXPECT_EQ(entry.version, 1u);
      EXPECT_TRUE(entry.is_latest);
      EXPECT_EQ(entry.change_reason, "bootstrap");
      EXPECT_EQ(entry.doc_id, record->doc_id);
      EXPECT_EQ(bootstrapped->lineage_index().at(entry.lineage_key), chunk.chunk_id);
    }
  }
  // The loop shows that no entry is missing. The equal count shows that there is none too many.
  EXPECT_EQ(bootstrapped->chunk_lifecycle().size(), chunks);
}

TEST(IndexStoreTest, LaterDuplicateRecordWinsAndFilesAreInByteOrder) {
  kelvarin::testing::TempDir dir("store-dup");
  // The order of insertion is b, B, a, which is neither order of the bytes nor of the alphabet, so
  // the order in the file has to come from sorting.
  std::vector<records::source::SourceDocument> docs = {
      doc("doc:b", "# B\nSecond letter."), doc("doc:B", "# Upper\nUpper case sorts first."),
      doc("doc:a", "# A\nFirst letter.")};
  persisted_store(dir.path(), docs);
  const fs::path semantic = dir.path() / "semantic";
  auto file = PersistedSemanticRecords::from_json(read_file(semantic / "records.json"));
  ASSERT_TRUE(file.ok());
  std::vector<std::string> ids;
  for (const auto& record : file->records)
    ids.push_back(record.doc_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"doc:B", "doc:a", "doc:b"}));
  // A strict comparison of neighbours proves both the order and that no chunk id occurs twice.
  // Starting at 1 leaves a list of one or no entries without a comparison.
  for (size_t i = 1; i < file->chunk_lifecycle.size(); ++i)
    EXPECT_LT(file->chunk_lifecycle[i - 1].chunk_id, file->chunk_lifecycle[i].chunk_id);
  auto list = records::chunk_lifecycle_from_json(read_file(semantic / "chunk_lifecycle.json"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, file->chunk_lifecycle);

  // By the order checked above, element 1 is doc:a. The changed copy goes to the end, so the file
  // has four records under three ids.
  PersistedDocRecord later = file->records[1];
  later.content = "replaced content";
  file->records.push_back(later);
  testing::drop_file_checksums(dir.path());
  write_file(semantic / "records.json", file->to_json());
  ::testing::internal::CaptureStderr();
  auto reopened = open_at(dir.path());
  ::testing::internal::GetCapturedStderr();  // the core no longer matches
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->record_by_id("doc:a")->content, "replaced content");
  // The source document has to follow the same record as the index does. If the two took different
  // duplicates, a later rebuild would change the content.
  EXPECT_EQ(reopened->source_document_by_id("doc:a")->content, "replaced content");
  EXPECT_EQ(reopened->record_map().size(), 3u);
}

TEST(IndexStoreTest, MarkPersisted) {
  IndexStore store = IndexStore::new_(config::PipelineOptions{});
  for (const auto& d : three_documents())
    store.upsert(d);
  ASSERT_TRUE(store.refresh_internal(false).ok());
  // Three upserts make revision 3, and the refresh built a snapshot of exactly that. Nothing has
  // been persisted, so the checkpoint is still behind.
  ASSERT_EQ(store.snapshot_revision(), 3u);
  ASSERT_TRUE(store.persist_dirty());
  struct Step {
    uint64_t mark;
    uint64_t checkpoint;
    bool persist_dirty;
  };
  // The steps share one store. Marking 1 leaves revisions 2 and 3 unwritten, so it stays dirty;
  // marking 3 catches up. The late marks 2 and 0 must not take the checkpoint back, or finished
  // work would be written again.
  const std::vector<Step> steps = {{1, 1, true}, {3, 3, false}, {2, 3, false}, {0, 3, false}};
  for (const Step& step : steps) {
    store.mark_persisted(step.mark);
    EXPECT_EQ(store.checkpoint_revision(), step.checkpoint) << step.mark;
    EXPECT_EQ(store.persist_dirty(), step.persist_dirty) << step.mark;
  }
}

TEST(IndexStoreTest, SegmentedLayoutsBuildAndLoadTheirSegments) {
  kelvarin::testing::TempDir dir("store-seg");
  config::PipelineOptions segmented;
  segmented.index_mode =
      config::IndexMode::segmented(segments::routing::SegmentRoutingStrategy::Sparse, 2);
  // An empty segmented store opens and builds its first snapshot by group id.
  auto empty = IndexStore::at_path(dir.path() / "empty", segmented);
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  empty->upsert(doc("doc:1", "# A\nSome text."));
  Status refreshed = empty->refresh_internal(true);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().to_string();
  EXPECT_FALSE(empty->dirty());
  ASSERT_TRUE(empty->snapshot());
  EXPECT_TRUE(
      std::holds_alternative<config::MemoryIndexSnapshot::Segmented>(empty->snapshot()->layout));
  // A segmented store describes its index in a manifest and leaves out the single core, so the two
  // files also tell which layout last persisted.
  EXPECT_TRUE(fs::exists(dir.path() / "empty" / "semantic" / "segments.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "empty" / "semantic" / "core.bin"));
  // The one-segment snapshot answers through the single-segment query.
  auto hits = empty->query_prepared_cached(query::query_plan::PreparedQuery::new_("text"), 5, {});
  ASSERT_TRUE(hits.ok()) << hits.error().to_string();
  EXPECT_EQ(hits->size(), 1u);

  // A single-layout directory opened segmented loads its records into segments; no manifest is
  // written until the store persists.
  persisted_store(dir.path() / "single", three_documents());
  // The layout is taken from the options of this open and not from the directory, which was
  // written in the single layout by a store that is closed by now.
  auto opened = IndexStore::at_path(dir.path() / "single", segmented);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_EQ(opened->record_map().size(), 3u);
  ASSERT_TRUE(opened->snapshot());
  EXPECT_TRUE(
      std::holds_alternative<config::MemoryIndexSnapshot::Segmented>(opened->snapshot()->layout));
  // Looking at a store with another layout must not convert it: the open builds the segments in
  // memory and leaves the directory without a manifest.
  EXPECT_FALSE(fs::exists(dir.path() / "single" / "semantic" / "segments.json"));
}

TEST(IndexStoreTest, RefusedRelationSettingsChangeNothing) {
  config::PipelineOptions options;
  options.semantic_relations.conflict_confidence = 0.95f;  // above suppress
  // Refused settings fail an open; new_ then falls back to an empty in-memory store.
  kelvarin::testing::TempDir dir("store-rel");
  // `at_path` hands the error to its caller. `new_` has no way to return one, so it prints the
  // same message as a warning and gives back a store that still holds the refused settings.
  auto opened = IndexStore::at_path(dir.path(), options);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().to_string(), "conflict confidence must not exceed suppress confidence");
  ::testing::internal::CaptureStderr();
  IndexStore store = IndexStore::new_(options);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: index store initialization failed (falling back to in-memory): conflict "
            "confidence must not exceed suppress confidence\n");
  store.upsert(doc("doc:1", "We use Postgres for storage.", "2024-01-01"));
  // The settings are checked again by the refresh, which fails before it changes anything: there
  // are no records or entries, and the document stays in the list of pending ids for a later try.
  Status refreshed = store.refresh_internal(false);
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().to_string(),
            "conflict confidence must not exceed suppress confidence");
  EXPECT_TRUE(store.record_map().empty());
  EXPECT_TRUE(store.chunk_lifecycle().empty());
  EXPECT_EQ(store.dirty_docs(), std::set<std::string>{"doc:1"});
  EXPECT_TRUE(store.dirty());
  EXPECT_EQ(store.snapshot(), nullptr);
}

TEST(IndexStoreTest, NewFallsBackToMemory) {
  config::PipelineOptions options;
  // This location needs a corpus root and none is given, so no path can be worked out.
  options.index_location = config::IndexLocation::under_corpus_root();
  ::testing::internal::CaptureStderr();
  IndexStore store = IndexStore::new_(options);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: index store initialization failed (falling back to in-memory): corpus root "
            "is required for UnderCorpusRoot\n");
  EXPECT_EQ(store.paths(), StorePaths{});
  // The fallback also rewrites the location in the options, so that the store does not claim a
  // directory it has no paths for.
  EXPECT_EQ(store.options().index_location, config::IndexLocation::in_memory());
  store.upsert(doc("doc:1", "# Chess\nThe chess club meets weekly."));
  // Asking a store in memory to persist is no error. The refresh does its work and the writing
  // part has nothing to do.
  EXPECT_TRUE(store.refresh_internal(true).ok());
  EXPECT_NE(store.record_by_id("doc:1"), nullptr);
}

TEST(IndexStoreTest, ReadsAreInByteOrderAndInspectionCounts) {
  IndexStore store = IndexStore::new_(config::PipelineOptions{});
  for (const char* id : {"doc:c", "doc:A", "doc:b"})
    store.upsert(doc(id, std::string("# Note\nText of ") + id));
  std::vector<std::string> ids;
  for (const auto* d : store.source_documents())
    ids.push_back(d->doc_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"doc:A", "doc:b", "doc:c"}));
  pipeline::store::IndexStoreInspection inspection = store.inspection();
  EXPECT_EQ(inspection.source_document_count, 3u);
  // The documents are counted as soon as they are upserted, but there are no records until a
  // refresh has run.
  EXPECT_EQ(inspection.record_count, 0u);
  EXPECT_TRUE(inspection.dirty);
  EXPECT_EQ(inspection.store_revision, 3u);
  EXPECT_FALSE(inspection.snapshot.has_value());

  ASSERT_TRUE(store.refresh_internal(false).ok());
  // The removal takes doc:c out of the records at once and leaves a tombstone. The snapshot is not
  // touched before the next refresh, so it still lists the document while the store is at revision
  // 4 and the snapshot at 3.
  store.remove("doc:c");
  ids.clear();
  for (const auto* r : store.records())
    ids.push_back(r->doc_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"doc:A", "doc:b"}));
  inspection = store.inspection();
  EXPECT_EQ(inspection.tombstones, std::vector<std::string>{"doc:c"});
  EXPECT_EQ(inspection.snapshot_revision, 3u);
  EXPECT_EQ(inspection.store_revision, 4u);
  ASSERT_TRUE(inspection.snapshot.has_value());
  EXPECT_EQ(inspection.snapshot->segments.at(0).doc_ids,
            (std::vector<std::string>{"doc:A", "doc:b", "doc:c"}));
}

TEST(IndexStoreTest, RerankDocSource) {
  IndexStore store = IndexStore::new_(config::PipelineOptions{});
  // Builds a member of a group. The filters replace those `doc` has set, so a test case sees just
  // the ones it names.
  auto member = [](std::string id, std::string group, std::map<std::string, std::string> filters) {
    auto d = doc(std::move(id), "# Turn\nSome words.", "2024-01-01", std::move(group));
    d.filters = std::move(filters);
    d.author_agent = "alice";
    return d;
  };
  store.upsert(member("t2", "s1", {{"user", "u1"}}));
  store.upsert(member("t1", "s1", {{"user", "u2"}}));
  store.upsert(member("s2", "other", {{"user", "u1"}}));
  // The calls go through the interface the reranking code takes, so the test covers what that code
  // can reach and not more.
  const index::conversational_rerank::RerankDocSource& source = store;

  auto view = source.rerank_doc("t1");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(*view, (index::conversational_rerank::RerankDocView{"# Turn\nSome words.", "2024-01-01",
                                                                "alice"}));
  EXPECT_FALSE(source.rerank_doc("missing").has_value());

  struct Case {
    std::string group;
    std::map<std::string, std::string> filters;
    std::vector<std::string> expected;
  };
  // All given filters have to match: user u1 keeps t2 alone, and adding a kind that no member has
  // leaves nothing. No group is called s2, so the document with that id stands in as its own group
  // of one, but the filters still apply to it.
  const std::vector<Case> cases = {
      {"s1", {}, {"t1", "t2"}},
      {"s1", {{"user", "u1"}}, {"t2"}},
      {"s1", {{"user", "u1"}, {"kind", "x"}}, {}},
      {"s2", {}, {"s2"}},  // no member: the document of that id
      {"s2", {{"user", "u2"}}, {}},
      {"none", {}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(source.group_member_ids(c.group, c.filters), c.expected) << c.group;

  // The members follow edits made after they were first asked for, and a copy answers for its
  // own documents.
  const IndexStore before = store;
  // One edit of each kind: t0 joins s1, t2 is removed, and t1 moves to the other group. That
  // leaves t0 alone in s1 and puts t1 beside s2, in order of the ids.
  store.upsert(member("t0", "s1", {{"user", "u1"}}));
  store.remove("t2");
  store.upsert(member("t1", "other", {{"user", "u2"}}));
  EXPECT_EQ(source.group_member_ids("s1", {}), std::vector<std::string>{"t0"});
  EXPECT_EQ(source.group_member_ids("other", {}), (std::vector<std::string>{"s2", "t1"}));
  EXPECT_EQ(before.group_member_ids("s1", {}), (std::vector<std::string>{"t1", "t2"}));
}

}  // namespace
}  // namespace kelvarin::pipeline::store
