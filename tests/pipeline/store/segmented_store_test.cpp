#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "index/model/lexical.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/search_results.hpp"
#include "index/write_lock.hpp"
#include "pipeline/persistence.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/open_options.hpp"
#include "pipeline/store/segment_sweep.hpp"
#include "pipeline/store/store_support.hpp"
#include "query/query_plan.hpp"
#include "segments/catalog/cache.hpp"
#include "segments/model/segment.hpp"
#include "segments/segmented.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::pipeline::store {
namespace {

namespace fs = std::filesystem;
using segments::segmented::SegmentedMemoryIndex;
using testing::doc;
using testing::read_file;
using testing::with_filter;
using testing::write_file;

const SegmentedMemoryIndex* segmented(const IndexStore& store) {
  if (!store.snapshot()) return nullptr;
  const auto* layout =
      std::get_if<config::MemoryIndexSnapshot::Segmented>(&store.snapshot()->layout);
  return layout == nullptr ? nullptr : layout->index.get();
}

std::set<std::string> entries(const fs::path& dir, bool directories) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".")) continue;  // lock files, temporaries
    if (directories == entry.is_directory()) out.insert(entry.path().filename().string());
  }
  return out;
}

std::set<std::string> lexical_dirs(const fs::path& root) {
  return entries(root / "segment-lexical", true);
}

IndexStore persisted_fixture_store(const fs::path& root) {
  return testing::persisted_store(root, segmented_store_options(),
                                  testing::segmented_fixture_documents());
}

void edit(IndexStore& store, const std::string& id, const std::string& extra) {
  records::source::SourceDocument changed = *store.source_document_by_id(id);
  changed.content += extra;
  changed.doc_length = changed.content.size();
  store.upsert(changed);
}

const SegmentedMemoryIndex* segmented_of_snapshot(
    const std::shared_ptr<const config::MemoryIndexSnapshot>& snapshot) {
  if (!snapshot) return nullptr;
  const auto* layout = std::get_if<config::MemoryIndexSnapshot::Segmented>(&snapshot->layout);
  return layout == nullptr ? nullptr : layout->index.get();
}

// The manifest in `text` without what ties it to its records: the index's own manifest, when
// every entry and the manifest carry theirs.
segments::model::SegmentManifest without_digests(const std::string& text) {
  auto manifest = segments::model::SegmentManifest::from_json(text);
  EXPECT_TRUE(manifest.ok()) << manifest.error().to_string();
  if (!manifest.ok()) return {};
  EXPECT_TRUE(manifest->records_file.has_value());
  manifest->records_file.reset();
  for (segments::model::SegmentManifestEntry& entry : manifest->segments) {
    EXPECT_TRUE(entry.records.has_value()) << entry.segment_id;
    entry.records.reset();
  }
  return std::move(manifest).value();
}

TEST(SegmentedStoreTest, PersistReopenEditAndSweep) {
  kelvarin::testing::TempDir dir("segmented-store");
  const fs::path root = dir.path();
  fs::path catalog_file;
  {
    IndexStore store = persisted_fixture_store(root);
    const SegmentedMemoryIndex* index = segmented(store);
    ASSERT_NE(index, nullptr);
    ASSERT_EQ(index->segments.size(), 6u);
    EXPECT_EQ(index->generation, 30u);
    EXPECT_FALSE(fs::exists(root / "semantic" / "core.bin"));
    EXPECT_EQ(without_digests(read_file(root / "semantic" / "segments.json")), index->manifest());
    EXPECT_EQ(lexical_dirs(root), segment_lexical_directory_names(*index));
    EXPECT_EQ(lexical_dirs(root).size(), 6u);
    const std::set<std::string> catalogs = entries(root / "segment-catalog", false);
    ASSERT_EQ(catalogs.size(), 1u);
    EXPECT_EQ(*catalogs.begin(), segments::catalog::catalog_fingerprint(index->segments) + ".bin");
    catalog_file = root / "segment-catalog" / *catalogs.begin();
  }
  const fs::file_time_type catalog_time = fs::last_write_time(catalog_file);
  const std::string catalog_bytes = read_file(catalog_file);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  auto reopened = IndexStore::at_path(root, segmented_store_options());
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  IndexStore& store = *reopened;
  ASSERT_NE(segmented(store), nullptr);
  EXPECT_EQ(segmented(store)->segments.size(), 6u);
  EXPECT_EQ(store.record_map().size(), 30u);
  // The catalog came from its cache file, which was neither rebuilt nor rewritten.
  EXPECT_EQ(fs::last_write_time(catalog_file), catalog_time);
  EXPECT_EQ(read_file(catalog_file), catalog_bytes);
  EXPECT_FALSE(fs::exists(root / "semantic" / "core.bin"));

  // One edit rebuilds one segment.
  std::shared_ptr<const config::MemoryIndexSnapshot> held = store.snapshot();
  edit(store, "doc-07", " Then the drums started.");
  ASSERT_TRUE(store.refresh_internal(false).ok());
  const SegmentedMemoryIndex* after = segmented(store);
  const SegmentedMemoryIndex* before = segmented_of_snapshot(held);
  ASSERT_EQ(after->segments.size(), 6u);
  std::vector<std::string> rebuilt;
  for (size_t i = 0; i < 6; ++i) {
    if (after->segments[i].index != before->segments[i].index) {
      rebuilt.push_back(after->segments[i].segment_id);
    }
  }
  EXPECT_EQ(rebuilt, std::vector<std::string>{"g1"});
  // The rebuilt segment's directory is written by the checkpoint that names it.
  EXPECT_EQ(lexical_dirs(root).size(), 6u);

  // A persist keeps the directory of a snapshot still held in the process.
  ASSERT_TRUE(store.refresh_internal(true).ok());
  EXPECT_EQ(lexical_dirs(root).size(), 7u);
  held.reset();

  // Two edits of one group with a checkpoint between them: nothing stale is left.
  edit(store, "doc-13", " Later the bass joined.");
  ASSERT_TRUE(store.refresh_internal(true).ok());
  EXPECT_EQ(lexical_dirs(root), segment_lexical_directory_names(*segmented(store)));
  edit(store, "doc-19", " And a trumpet.");
  ASSERT_TRUE(store.refresh_internal(false).ok());
  auto view = store.publication_build_view();
  ASSERT_TRUE(view.ok());
  auto payload = view->prepare_checkpoint();
  ASSERT_TRUE(payload.ok());
  ASSERT_TRUE(store.checkpoint_publication_view(*view, *payload).ok());
  EXPECT_EQ(lexical_dirs(root), segment_lexical_directory_names(*segmented(store)));
  EXPECT_EQ(lexical_dirs(root).size(), 6u);
  // Of the catalog files only the written index's is left, which the checkpoint wrote.
  EXPECT_EQ(entries(root / "segment-catalog", false),
            std::set<std::string>{
                segments::catalog::catalog_fingerprint(segmented(store)->segments) + ".bin"});
  EXPECT_EQ(without_digests(read_file(root / "semantic" / "segments.json")),
            segmented(store)->manifest());
  EXPECT_FALSE(fs::exists(root / "semantic" / "core.bin"));
}

TEST(SegmentedStoreTest, PersistedManifestThatDoesNotFitOrCannotBeRead) {
  kelvarin::testing::TempDir dir("segmented-manifest");
  const fs::path root = dir.path();
  { persisted_fixture_store(root); }
  const fs::path manifest_path = root / "semantic" / "segments.json";
  // The manifests below are written by hand, as into a store that keeps no checksums.
  testing::drop_file_checksums(root);

  // A manifest naming a document the records lack: warning, then segments by group id.
  segments::model::SegmentManifest manifest;
  manifest.generation = 3;
  manifest.segments.push_back({"everything", {"doc-00", "ghost"}});
  write_file(manifest_path, manifest.to_json_pretty());
  ::testing::internal::CaptureStderr();
  auto opened = IndexStore::at_path(root, segmented_store_options());
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_NE(warnings.find("warning: ignoring invalid persisted segment manifest: manifest "
                          "references missing document: ghost"),
            std::string::npos)
      << warnings;
  ASSERT_NE(segmented(*opened), nullptr);
  EXPECT_EQ(segmented(*opened)->segments.size(), 6u);
  EXPECT_EQ(segmented(*opened)->segments[0].segment_id, "g0");

  // A manifest the reader refuses is derived again from the records, after a warning that names
  // it and the reader's error.
  write_file(manifest_path, "{\"generation\": 1, \"segments\": [");
  const auto expected = segments::model::SegmentManifest::from_json(read_file(manifest_path));
  ASSERT_FALSE(expected.ok());
  ::testing::internal::CaptureStderr();
  auto reparsed = IndexStore::at_path(root, segmented_store_options());
  const std::string refused = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reparsed.ok()) << reparsed.error().to_string();
  EXPECT_EQ(refused, "warning: ignoring invalid persisted segment manifest: reading " +
                         manifest_path.string() + ": " + expected.error().to_string() + "\n");
  ASSERT_NE(segmented(*reparsed), nullptr);
  EXPECT_EQ(segmented(*reparsed)->segments.size(), 6u);

  // Without a manifest the segments follow the group ids.
  fs::remove(manifest_path);
  auto rebuilt = IndexStore::at_path(root, segmented_store_options());
  ASSERT_TRUE(rebuilt.ok());
  ASSERT_NE(segmented(*rebuilt), nullptr);
  EXPECT_EQ(segmented(*rebuilt)->segments.size(), 6u);
}

TEST(SegmentedStoreTest, SweepSparesLockedLinkedAndLiveDirectories) {
  kelvarin::testing::TempDir dir("segmented-sweep");
  kelvarin::testing::TempDir outside("segmented-sweep-outside");
  const fs::path root = dir.path();
  IndexStore store = persisted_fixture_store(root);
  const fs::path lexical = root / "segment-lexical";
  const fs::path catalogs = root / "segment-catalog";
  const std::string hex_a(64, 'a');
  const std::string hex_b(64, 'b');
  const std::string hex_c(64, 'c');
  const std::string hex_d(64, 'd');
  fs::create_directories(lexical / hex_a);  // stale: removed
  write_file(lexical / hex_a / "file", "x");
  fs::create_directories(lexical / hex_b);  // stale but locked: kept
  fs::create_directories(outside.path() / "target");
  write_file(outside.path() / "target" / "keep", "x");
  fs::create_directory_symlink(outside.path() / "target", lexical / hex_c);  // a link: kept
  fs::create_directories(lexical / "not-a-segment");                         // not ours: kept
  write_file(catalogs / (std::string(64, 'e') + ".bin"), "old");             // removed
  write_file(catalogs / ("." + std::string(64, 'e') + ".bin.999999999.1.tmp"), "dead writer");
  (void)hex_d;

  auto lock = index::write_lock::PersistentIndexWriteLock::acquire((lexical / hex_b).string());
  ASSERT_TRUE(lock.ok());
  const SegmentSweepReport report = sweep_segment_files(store.paths(), *segmented(store));
  EXPECT_EQ(report.removed_directories, 1u);
  EXPECT_EQ(report.locked_directories, 1u);
  EXPECT_EQ(report.removed_catalog_files, 2u);
  EXPECT_FALSE(fs::exists(lexical / hex_a));
  EXPECT_TRUE(fs::exists(lexical / hex_b));
  EXPECT_TRUE(fs::is_symlink(lexical / hex_c));
  EXPECT_TRUE(fs::exists(outside.path() / "target" / "keep"));
  EXPECT_TRUE(fs::exists(lexical / "not-a-segment"));
  EXPECT_EQ(entries(catalogs, false).size(), 1u);
  for (const std::string& name : segment_lexical_directory_names(*segmented(store)))
    EXPECT_TRUE(fs::is_directory(lexical / name)) << name;

  // Unlocked, it goes at the next sweep.
  lock->release();
  EXPECT_EQ(sweep_segment_files(store.paths(), *segmented(store)).removed_directories, 1u);
  EXPECT_FALSE(fs::exists(lexical / hex_b));
}

// While a build writes segment directories that no registered index names yet, the sweeps of
// the store's directory take nothing; the next sweep after it does.
TEST(SegmentedStoreTest, SweepLeavesTheDirectoryAloneWhileABuildIsUnderWay) {
  kelvarin::testing::TempDir dir("segmented-sweep-build");
  const fs::path root = dir.path();
  IndexStore store = persisted_fixture_store(root);
  const fs::path stale = segment_lexical_root(root) / std::string(64, 'a');
  fs::create_directories(stale);
  const fs::path stale_catalog = root / "segment-catalog" / (std::string(64, 'e') + ".bin");
  write_file(stale_catalog, "old");
  {
    SegmentBuildGuard building(root);
    SegmentBuildGuard elsewhere(root / "other");
    SegmentBuildGuard moved(std::move(building));  // still one build under way
    const SegmentSweepReport report = sweep_segment_files(store.paths(), *segmented(store));
    EXPECT_TRUE(report.deferred);
    EXPECT_EQ(report.removed_directories, 0u);
    EXPECT_EQ(report.removed_catalog_files, 0u);
    EXPECT_TRUE(fs::is_directory(stale));
    EXPECT_TRUE(fs::exists(stale_catalog));
  }
  const SegmentSweepReport report = sweep_segment_files(store.paths(), *segmented(store));
  EXPECT_FALSE(report.deferred);
  EXPECT_EQ(report.removed_directories, 1u);
  EXPECT_EQ(report.removed_catalog_files, 1u);
  EXPECT_FALSE(fs::exists(stale));
}

// The catalog of an index patched by an edit is written to its cache file by the persist or the
// checkpoint that writes the index's manifest, and the next open loads it; a damaged or stale file
// under its name is rebuilt there as before.
TEST(SegmentedStoreTest, ReopenAfterAnEditLoadsTheCatalogItsPersistWrote) {
  enum class CacheFile { kAsWritten, kDamaged, kOfAnotherIndex };
  struct Case {
    std::string name;
    bool checkpoint;  // else a persisting refresh
    CacheFile file;
  };
  const std::vector<Case> cases = {
      {"persisting refresh", false, CacheFile::kAsWritten},
      {"checkpoint", true, CacheFile::kAsWritten},
      {"damaged file", false, CacheFile::kDamaged},
      {"file of another index", true, CacheFile::kOfAnotherIndex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvarin::testing::TempDir dir("segmented-catalog");
    const fs::path root = dir.path();
    segments::catalog::SegmentCatalog expected;
    fs::path catalog_file;
    std::string other_bytes;
    {
      IndexStore store = persisted_fixture_store(root);
      const std::set<std::string> first = entries(root / "segment-catalog", false);
      ASSERT_EQ(first.size(), 1u);
      other_bytes = read_file(root / "segment-catalog" / *first.begin());
      edit(store, "doc-07", " Then the drums started.");
      ASSERT_NO_FATAL_FAILURE(testing::write_edits(store, c.checkpoint));
      const SegmentedMemoryIndex* index = segmented(store);
      ASSERT_NE(index, nullptr);
      expected = index->catalog;
      catalog_file = root / "segment-catalog" /
                     (segments::catalog::catalog_fingerprint(index->segments) + ".bin");
      EXPECT_EQ(entries(root / "segment-catalog", false),
                std::set<std::string>{catalog_file.filename().string()});
    }
    if (c.file == CacheFile::kDamaged) write_file(catalog_file, "damaged");
    if (c.file == CacheFile::kOfAnotherIndex) write_file(catalog_file, other_bytes);
    const fs::file_time_type written_at = fs::last_write_time(catalog_file);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    auto reopened = IndexStore::at_path(root, segmented_store_options());
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    const SegmentedMemoryIndex* index = segmented(*reopened);
    ASSERT_NE(index, nullptr);
    segments::catalog::SegmentCatalog loaded = index->catalog;
    loaded.generation = expected.generation;
    EXPECT_TRUE(loaded == expected);
    // Loaded from the file as written, else rebuilt and written anew.
    EXPECT_EQ(fs::last_write_time(catalog_file) == written_at, c.file == CacheFile::kAsWritten);
    const std::string bytes = read_file(catalog_file);
    auto decoded = segments::catalog::decode_persisted_catalog(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_TRUE(segments::catalog::accepts_persisted_catalog(
        *decoded, index->segments, segments::catalog::catalog_fingerprint(index->segments)));
  }
}

TEST(SegmentedStoreTest, CheckpointWritesTheManifestLastAndNoCore) {
  kelvarin::testing::TempDir dir("segmented-checkpoint");
  const fs::path root = dir.path();
  IndexStore store = persisted_fixture_store(root);
  edit(store, "doc-02", " Numbers checked.");
  auto view = store.publication_build_view();
  ASSERT_TRUE(view.ok());
  ASSERT_TRUE(view->build_prepared_snapshot().ok());
  auto payload = view->prepare_checkpoint();
  ASSERT_TRUE(payload.ok());
  ASSERT_TRUE(payload->segments_json.has_value());
  EXPECT_FALSE(payload->semantic_state.core_bin.has_value());
  EXPECT_EQ(without_digests(*payload->segments_json),
            segmented_of_snapshot(view->snapshot())->manifest());

  // With segments.json in the way, none of the files is put in place: the others wait aside
  // until every one of them is written.
  const fs::path semantic = root / "semantic";
  const std::string records_before = read_file(semantic / "records.json");
  const std::string metadata_before = read_file(root / "metadata.json");
  fs::remove(semantic / "segments.json");
  fs::create_directories(semantic / "segments.json" / "blocked");
  EXPECT_FALSE(store.checkpoint_publication_view(*view, *payload).ok());
  EXPECT_EQ(read_file(root / "metadata.json"), metadata_before);
  EXPECT_EQ(read_file(semantic / "records.json"), records_before);
  fs::remove_all(semantic / "segments.json");

  ASSERT_TRUE(store.checkpoint_publication_view(*view, *payload).ok());
  EXPECT_EQ(read_file(semantic / "records.json"), payload->semantic_state.records_json);
  EXPECT_EQ(read_file(semantic / "chunk_lifecycle.json"),
            payload->semantic_state.chunk_lifecycle_json);
  EXPECT_EQ(read_file(semantic / "segments.json"), *payload->segments_json);
  // The data files are written (aside) in order, and the metadata listing them after them.
  const auto time_of = [&](const fs::path& p) { return fs::last_write_time(p); };
  EXPECT_LE(time_of(semantic / "records.json"), time_of(semantic / "chunk_lifecycle.json"));
  EXPECT_LE(time_of(semantic / "chunk_lifecycle.json"), time_of(semantic / "segments.json"));
  EXPECT_LE(time_of(semantic / "segments.json"), time_of(root / "metadata.json"));
  EXPECT_FALSE(fs::exists(semantic / "core.bin"));
}

TEST(SegmentedStoreTest, OpenOptionsFollowTheLayoutFiles) {
  struct Case {
    const char* name;
    bool manifest;
    bool core;
    bool manifest_newer;
    bool segmented;
  };
  const std::vector<Case> cases = {
      {"neither", false, false, false, false},
      {"manifest only", true, false, false, true},
      {"core only", false, true, false, false},
      {"both, manifest newer", true, true, true, true},
      {"both, core newer", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvarin::testing::TempDir dir("open-options");
    const fs::path semantic = dir.path() / "semantic";
    fs::create_directories(semantic);
    const auto now = fs::file_time_type::clock::now();
    if (c.manifest) {
      write_file(semantic / "segments.json", "{}");
      fs::last_write_time(semantic / "segments.json",
                          c.manifest_newer ? now : now - std::chrono::hours(1));
    }
    if (c.core) {
      write_file(semantic / "core.bin", "x");
      fs::last_write_time(semantic / "core.bin",
                          c.manifest_newer ? now - std::chrono::hours(1) : now);
    }
    const config::PipelineOptions options = store_open_options(dir.path());
    if (c.segmented) {
      EXPECT_EQ(options, segmented_store_options());
    } else {
      EXPECT_EQ(options, config::PipelineOptions::defaults());
    }
  }
  const config::PipelineOptions segmented_options = segmented_store_options();
  config::PipelineOptions expected;
  expected.index_mode.kind = config::IndexMode::Kind::Segmented;
  expected.index_mode.segment_routing =
      segments::routing::SegmentRoutingStrategy::LocalDistinctiveness;
  expected.index_mode.segment_top_n = 3;
  EXPECT_EQ(segmented_options, expected);
}

TEST(SegmentedStoreTest, ReadOnlyOpenOfAResidentStoreKeepsItSegmented) {
  kelvarin::testing::TempDir dir("segmented-status");
  const fs::path root = dir.path();
  { persisted_fixture_store(root); }
  auto opened = IndexStore::at_path(root, store_open_options(root));
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened->refresh_internal(true).ok());
  EXPECT_FALSE(fs::exists(root / "semantic" / "core.bin"));
  const pipeline::store::IndexStoreInspection inspection = opened->inspection();
  ASSERT_TRUE(inspection.snapshot.has_value());
  EXPECT_EQ(inspection.snapshot->layout, "segmented");
  EXPECT_EQ(inspection.snapshot->segment_count, 6u);
  EXPECT_EQ(inspection.snapshot->global_document_count, 30u);
  const SegmentedMemoryIndex& index = *segmented(*opened);
  for (size_t i = 0; i < 6; ++i) {
    const auto& segment = inspection.snapshot->segments[i];
    EXPECT_EQ(segment.segment_id, index.segments[i].segment_id);
    EXPECT_EQ(segment.doc_ids, index.segments[i].doc_ids);
    EXPECT_EQ(segment.document_count, 5u);
    const auto* summary = index.catalog.summary(segment.segment_id);
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(segment.profile_term_count, summary->terms.size());
    EXPECT_EQ(segment.profile_entity_count, summary->entities.size());
    EXPECT_EQ(segment.profile_topic_count, summary->topics.size());
    EXPECT_EQ(segment.profile_local_memory_count, summary->local_memory.size());
  }
  EXPECT_GT(inspection.snapshot->segments[0].profile_local_memory_count, 0u);

  // A segment the catalog lacks counts 0.
  SegmentedMemoryIndex without = index;
  without.catalog.summaries.erase("g0");
  config::MemoryIndexSnapshot snapshot{config::MemoryIndexSnapshot::Segmented{
      std::make_shared<const SegmentedMemoryIndex>(std::move(without))}};
  const auto missing = pipeline::store::inspect_memory_index_snapshot(snapshot);
  EXPECT_EQ(missing.segments[0].profile_term_count, 0u);
  EXPECT_EQ(missing.segments[0].profile_local_memory_count, 0u);
}

// Every regular file under `root` (relative path to bytes and modification time).
std::map<std::string, std::pair<std::string, fs::file_time_type>> files_of(const fs::path& root) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    out[fs::relative(entry.path(), root).string()] = {read_file(entry.path()),
                                                      fs::last_write_time(entry.path())};
  }
  return out;
}

std::vector<std::pair<std::string, float>> hits_of(const IndexStore& store, std::string_view q) {
  auto hits = store.query_prepared_cached(query::query_plan::PreparedQuery::new_(q), 8, {});
  EXPECT_TRUE(hits.ok()) << hits.error().to_string();
  return hits.ok() ? testing::ranked(*hits) : std::vector<std::pair<std::string, float>>{};
}

// Every file of the store's tree whose name starts with a dot: temporaries and lock files.
std::vector<std::string> dot_files(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.starts_with(".") && !name.ends_with(".lock")) {
      out.push_back(fs::relative(entry.path(), root).string());
    }
  }
  return out;
}

// A publication's checkpoint may have its files written by the publisher, under temporary names,
// before the store's owner lists them and puts them in place: the files are those the owner would
// write, nothing is in place before the owner's step, and files staged but never taken leave
// nothing behind.
TEST(SegmentedStoreTest, ACheckpointStagedAheadWritesWhatTheOwnerWould) {
  kelvarin::testing::TempDir dir("segmented-staged");
  const fs::path root = dir.path();
  IndexStore store = persisted_fixture_store(root);
  const std::vector<std::string> dots_before = dot_files(root);
  edit(store, "doc-07", " Then the drums started.");
  auto view = store.publication_build_view();
  ASSERT_TRUE(view.ok()) << view.error().to_string();
  const std::set<std::string> covered = view->changed_since_snapshot();
  ASSERT_TRUE(view->build_prepared_snapshot().ok());
  const std::string records_before = read_file(root / "semantic" / "records.json");

  auto plain = view->prepare_checkpoint();
  ASSERT_TRUE(plain.ok()) << plain.error().to_string();
  {
    StagedCheckpoint dropped;
    ASSERT_TRUE(view->prepare_checkpoint(store.paths(), dropped).ok());
    EXPECT_FALSE(dropped.files.empty());
  }
  EXPECT_EQ(dot_files(root), dots_before);

  StagedCheckpoint staged;
  auto payload = view->prepare_checkpoint(store.paths(), staged);
  ASSERT_TRUE(payload.ok()) << payload.error().to_string();
  // The records file went to disk as it was put together: it is the plain encoding, byte for
  // byte, once in place, and its checksum is that encoding's.
  EXPECT_TRUE(payload->semantic_state.records_streamed);
  EXPECT_EQ(payload->semantic_state.records_file_length(),
            plain->semantic_state.records_json.size());
  EXPECT_EQ(payload->semantic_state.checksums, plain->semantic_state.checksums);
  EXPECT_EQ(payload->semantic_state.chunk_lifecycle_json,
            plain->semantic_state.chunk_lifecycle_json);
  EXPECT_EQ(payload->segments_json, plain->segments_json);
  ASSERT_TRUE(payload->relation_state && plain->relation_state);
  EXPECT_EQ(payload->relation_state->bytes, plain->relation_state->bytes);
  std::set<std::string> expected = {"semantic/records.json", "semantic/chunk_lifecycle.json",
                                    "semantic/segments.json", "semantic/relations.bin"};
  for (const SegmentImageFile& image : payload->segment_images) {
    if (!image.kept) expected.insert(image.file);
  }
  std::set<std::string> names;
  for (const auto& [name, file] : staged.files)
    names.insert(name);
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(staged.catalog_cache_written);
  // Staged, not yet in place.
  EXPECT_EQ(read_file(root / "semantic" / "records.json"), records_before);
  EXPECT_EQ(dot_files(root).size(), dots_before.size() + expected.size());

  ASSERT_TRUE(store.checkpoint_publication_view(*view, *payload, &staged).ok());
  EXPECT_TRUE(staged.files.empty());
  EXPECT_EQ(dot_files(root), dots_before);
  EXPECT_EQ(read_file(root / "semantic" / "records.json"), plain->semantic_state.records_json);
  EXPECT_EQ(read_file(root / "semantic" / "relations.bin"), payload->relation_state->bytes);
  EXPECT_EQ(read_file(root / "semantic" / "segments.json"), *payload->segments_json);
  EXPECT_EQ(entries(root / "segment-catalog", false),
            std::set<std::string>{
                segments::catalog::catalog_fingerprint(segmented(*view)->segments) + ".bin"});
  store.mark_persisted(view->snapshot_revision());
  ASSERT_TRUE(store.accept_publication_view(*view, covered));

  const auto expected_hits = hits_of(store, "jazz concerts drums storage");
  ::testing::internal::CaptureStderr();
  auto reopened = IndexStore::at_path(root, segmented_store_options());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  EXPECT_EQ(hits_of(*reopened, "jazz concerts drums storage"), expected_hits);
}

// A store opened for reading writes nothing while it opens, nor at a persisting refresh without
// edits: a core that cannot serve the records is left as it is, and the layout is the one the
// manifest gives when there is one.
TEST(SegmentedStoreTest, OpenForReadingWritesNothing) {
  struct Case {
    std::string name;
    bool segmented;  // the store's own layout
    std::function<void(const fs::path& root)> setup;
    std::string layout;  // of the opened snapshot
    uint64_t segment_count;
    std::string warning;       // a text the warnings hold; empty: no warning
    bool core_warning = true;  // the warning is the one about core.bin
  };
  const auto newer_core = [](const fs::path& root) {
    const fs::path core = root / "semantic" / "core.bin";
    write_file(core, "stale");
    fs::last_write_time(
        core, fs::last_write_time(root / "semantic" / "segments.json") + std::chrono::hours(1));
  };
  const std::vector<Case> cases = {
      {"segmented store, layout not recorded, with a newer core that cannot serve it", true,
       [&](const fs::path& root) {
         testing::drop_index_layout(root);
         newer_core(root);
       },
       "segmented", 6, "); opening the segments of "},
      {"segmented store with a newer core", true, newer_core, "segmented", 6, ""},
      {"single store with a damaged core", false,
       [](const fs::path& root) { write_file(root / "semantic" / "core.bin", "not a core"); },
       "single", 1, "); rebuilding from records"},
      {"lifecycle list missing", false,
       [](const fs::path& root) { fs::remove(root / "semantic" / "chunk_lifecycle.json"); },
       "single", 1, ""},
      {"segmented store, lifecycle list missing", true,
       [](const fs::path& root) { fs::remove(root / "semantic" / "chunk_lifecycle.json"); },
       "segmented", 6, ""},
      {"metadata only", false,
       [](const fs::path& root) {
         fs::remove_all(root / "semantic");
         fs::remove_all(root / "segment-lexical");
       },
       "single", 1, ""},
      {"metadata file missing", false,
       [](const fs::path& root) { fs::remove(root / "metadata.json"); }, "single", 1, ""},
      // The segments' full-text folders and catalog cache are built in memory, not repaired.
      {"segmented store, a segment's full-text file damaged", true,
       [](const fs::path& root) {
         std::vector<fs::path> files;
         for (const auto& entry : fs::recursive_directory_iterator(segment_lexical_root(root))) {
           const std::string name = entry.path().filename().string();
           if (entry.is_regular_file() && !name.starts_with(".") && name != "fulltext.commit" &&
               entry.file_size() > 64) {
             files.push_back(entry.path());
           }
         }
         ASSERT_FALSE(files.empty());
         std::sort(files.begin(), files.end());
         std::string bytes = read_file(files.front());
         bytes[bytes.size() / 2] ^= 0x20;
         write_file(files.front(), bytes);
       },
       "segmented", 6, " is not usable and is read from memory instead: ", false},
      {"segmented store without its full-text folders and catalog cache", true,
       [](const fs::path& root) {
         fs::remove_all(segment_lexical_root(root));
         fs::remove_all(root / "segment-catalog");
       },
       "segmented", 6, ""},
      {"segmented store with a damaged catalog cache", true,
       [](const fs::path& root) {
         for (const auto& entry : fs::directory_iterator(root / "segment-catalog"))
           write_file(entry.path(), "damaged");
       },
       "segmented", 6, ""},
  };
  const std::vector<records::source::SourceDocument> documents =
      testing::segmented_fixture_documents();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvarin::testing::TempDir dir("open-for-reading");
    const fs::path root = dir.path();
    const config::PipelineOptions options =
        c.segmented ? segmented_store_options() : config::PipelineOptions{};
    std::vector<std::pair<std::string, float>> expected;
    {
      IndexStore written = testing::persisted_store(root, options, documents);
      expected = hits_of(written, "jazz concerts");
    }
    c.setup(root);
    const auto before = files_of(root);

    ::testing::internal::CaptureStderr();
    auto opened = IndexStore::at_path_for_reading(root);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    if (c.warning.empty()) {
      EXPECT_EQ(warnings, "");
    } else if (!c.core_warning) {
      EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
    } else {
      EXPECT_NE(warnings.find("warning: index core " + (root / "semantic" / "core.bin").string() +
                              " not usable ("),
                std::string::npos)
          << warnings;
      EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
    }
    const pipeline::store::IndexStoreInspection inspection = opened->inspection();
    ASSERT_TRUE(inspection.snapshot.has_value());
    EXPECT_EQ(inspection.snapshot->layout, c.layout);
    EXPECT_EQ(inspection.snapshot->segment_count, c.segment_count);
    EXPECT_FALSE(opened->dirty());
    EXPECT_FALSE(opened->persist_dirty());
    if (inspection.record_count > 0) EXPECT_EQ(hits_of(*opened, "jazz concerts"), expected);

    ASSERT_TRUE(opened->refresh_internal(true).ok());
    EXPECT_EQ(files_of(root), before);
  }
}

// The fixture documents by id, the order in which the reopen tests keep a store's documents.
std::map<std::string, records::source::SourceDocument> fixture_documents_by_id() {
  std::map<std::string, records::source::SourceDocument> out;
  for (const auto& d : testing::segmented_fixture_documents())
    out[d.doc_id] = d;
  return out;
}

// A store reopened from its files answers, score for score, as a store built afresh from the same
// documents, after edits, removals, a new group and both ways of writing the files.
TEST(SegmentedStoreTest, ReopenScoresAsAFreshBuildOfTheSameDocuments) {
  common::clock::FixedClock clock(common::clock::from_unix_millis(1740821400250));
  common::clock::ScopedClockOverride use(clock);
  config::PipelineOptions adaptive = segmented_store_options();
  adaptive.index_mode =
      config::IndexMode::adaptive(segments::routing::SegmentRoutingStrategy::CoverageTeam, 2, 4);
  config::PipelineOptions fused = segmented_store_options();
  fused.fuse_global = true;
  struct Case {
    std::string name;
    config::PipelineOptions options;
    bool checkpoint;  // the edits written by a checkpoint, else by a persisting refresh
    // A byte of the records file flipped before the reopen: the records can only come from the
    // segment images then.
    bool records_flipped = false;
  };
  const std::vector<Case> cases = {
      {"routed, refresh", segmented_store_options(), false},
      {"routed, checkpoint", segmented_store_options(), true},
      {"adaptive, refresh", adaptive, false},
      {"fused, checkpoint", fused, true},
      {"routed, refresh, records from images", segmented_store_options(), false, true},
      {"adaptive, checkpoint, records from images", adaptive, true, true},
  };
  const std::vector<std::string> queries = {"jazz concerts",
                                            "garden planting day 7",
                                            "budget planning",
                                            "what do we use for storage",
                                            "chess tournament went well",
                                            "drums"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvarin::testing::TempDir dir("reopen-scores");
    std::map<std::string, records::source::SourceDocument> current = fixture_documents_by_id();
    {
      IndexStore store =
          testing::persisted_store(dir.path(), c.options, testing::values_of(current));
      const std::vector<records::source::SourceDocument> edits = {
          doc("doc-07", "# Note 7\nThe garden planting went badly; then the drums started.",
              "2024-05-08", "g1"),
          doc("doc-40", "# Storage\nWe use Postgres for storage.", "2024-05-09", "g6"),
          doc("doc-41", "# Storage\nWe now use MySQL for storage, no longer Postgres.",
              "2024-05-10", "g6"),
          doc("doc-42", "# Loose\nA note about jazz without a group.", "2024-05-11")};
      for (const auto& d : edits) {
        store.upsert(d);
        current[d.doc_id] = d;
      }
      for (const char* id : {"doc-13", "doc-02", "doc-20"}) {
        store.remove(id);
        current.erase(id);
      }
      ASSERT_NO_FATAL_FAILURE(testing::write_edits(store, c.checkpoint));
    }
    if (c.records_flipped) {
      const fs::path records = dir.path() / "semantic" / "records.json";
      std::string bytes = read_file(records);
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
      write_file(records, bytes);
    }
    IndexStore fresh = IndexStore::new_(c.options);
    for (const auto& [id, d] : current)
      fresh.upsert(d);
    ASSERT_TRUE(fresh.refresh_internal(false).ok());

    auto reopened = IndexStore::at_path(dir.path(), c.options);
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    // The queries first: an open over the images reads records only where a hit needs them.
    for (const std::string& q : queries) {
      const auto hits = hits_of(*reopened, q);
      EXPECT_FALSE(hits.empty()) << q;
      EXPECT_EQ(hits, hits_of(fresh, q)) << q;
    }
    EXPECT_EQ(reopened->record_map(), fresh.record_map());
    EXPECT_EQ(reopened->document_map(), fresh.document_map());
    // And the store goes on: an edit after the open is answered as a fresh build answers it.
    const records::source::SourceDocument later =
        doc("doc-43", "# Storage\nThe drums are kept in storage now.", "2024-05-12", "g6");
    reopened->upsert(later);
    fresh.upsert(later);
    reopened->remove("doc-41");
    fresh.remove("doc-41");
    ASSERT_TRUE(reopened->refresh_internal(false).ok());
    ASSERT_TRUE(fresh.refresh_internal(false).ok());
    for (const std::string& q : queries)
      EXPECT_EQ(hits_of(*reopened, q), hits_of(fresh, q)) << q;
  }
}

// The records an open takes from the segment images are those the records file holds: the same
// records, documents, filter values, chunk lifecycle and answers as an open that reads the file,
// blank documents among them, whether read one by one (as a search reads them, before anything
// joins every record) or all at once.
TEST(SegmentedStoreTest, RecordsFromTheImagesAreThoseOfTheRecordsFile) {
  common::clock::FixedClock clock(common::clock::from_unix_millis(1740821400250));
  common::clock::ScopedClockOverride use(clock);
  const config::PipelineOptions options = segmented_store_options();
  kelvarin::testing::TempDir dir("records-from-images");
  {
    IndexStore store =
        testing::persisted_store(dir.path(), options, testing::segmented_fixture_documents());
    store.upsert(doc("doc-07", "# Note 7\nThe garden planting went badly.", "2024-05-08", "g1"));
    store.upsert(doc("doc-43", "", "2024-05-11", "g2"));
    store.upsert(doc("doc-44", "   ", "2024-05-12"));
    store.upsert(with_filter(doc("doc-45", "# Jazz\nThe jazz band met again.", "2024-05-13", "g0"),
                             "user_id", "u1"));
    store.upsert(
        with_filter(doc("doc-46", "# Chess\nA chess evening.", "2024-05-14"), "user_id", "u2"));
    store.remove("doc-13");
    ASSERT_TRUE(store.refresh_internal(true).ok());
  }
  // The same store without images reads its records file (and warns of nothing).
  kelvarin::testing::TempDir copy("records-from-file");
  fs::copy(dir.path(), copy.path(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::remove_all(copy.path() / "semantic" / "segment-images");

  ::testing::internal::CaptureStderr();
  auto from_images = IndexStore::at_path_for_reading(dir.path());
  auto from_file = IndexStore::at_path_for_reading(copy.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(from_images.ok()) << from_images.error().to_string();
  ASSERT_TRUE(from_file.ok()) << from_file.error().to_string();

  for (const char* q : {"jazz concerts", "garden planting went badly", "budget planning"})
    EXPECT_EQ(hits_of(*from_images, q), hits_of(*from_file, q)) << q;
  EXPECT_EQ(from_images->document_count(), from_file->document_count());
  for (const char* key : {"user_id", "kelvarin_recorded_at", "missing"})
    EXPECT_EQ(from_images->filter_values(key), from_file->filter_values(key)) << key;
  for (const auto& [id, record] : from_file->record_map()) {
    ASSERT_NE(from_images->record_by_id(id), nullptr) << id;
    EXPECT_EQ(*from_images->record_by_id(id), record) << id;
    ASSERT_NE(from_images->source_document_by_id(id), nullptr) << id;
    EXPECT_EQ(*from_images->source_document_by_id(id), from_file->document_map().at(id)) << id;
  }
  EXPECT_EQ(from_images->record_by_id("doc-13"), nullptr);
  EXPECT_EQ(from_images->source_document_by_id("doc-13"), nullptr);

  EXPECT_EQ(from_images->record_map(), from_file->record_map());
  EXPECT_EQ(from_images->document_map(), from_file->document_map());
  EXPECT_EQ(from_images->chunk_lifecycle(), from_file->chunk_lifecycle());
  EXPECT_EQ(from_images->lineage_index(), from_file->lineage_index());
  for (const char* q : {"jazz concerts", "garden planting went badly", "budget planning"})
    EXPECT_EQ(hits_of(*from_images, q), hits_of(*from_file, q)) << q;
}

// Searches read one published view from many threads, and any of them may be the one whose read
// joins the maps of a store opened over its images: each sees the same maps.
TEST(SegmentedStoreTest, ThreadsThatSettleOneStoreAtOnceSeeTheSameMaps) {
  const config::PipelineOptions options = segmented_store_options();
  kelvarin::testing::TempDir dir("settle-threads");
  RecordMap expected;
  {
    IndexStore written =
        testing::persisted_store(dir.path(), options, testing::segmented_fixture_documents());
    expected = written.record_map();
  }
  for (int round = 0; round < 20; ++round) {
    auto opened = IndexStore::at_path_for_reading(dir.path());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    const IndexStore view = opened->published_read_view();
    std::vector<const RecordMap*> seen(8, nullptr);
    {
      std::vector<std::jthread> threads;
      for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&view, &seen, t] { seen[t] = &view.record_map(); });
    }
    for (const RecordMap* map : seen) {
      ASSERT_EQ(map, seen.front());
      EXPECT_EQ(*map, expected);
    }
  }
}

// An open takes the records from the images only when every image is usable; otherwise it reads
// the records file, with one warning for the image at fault, and answers the same. A records file
// damaged beside good images is not read (the images hold its records, tied to the content
// metadata.json lists, and the next checkpoint writes it anew), but is caught as soon as an image
// sends the open to it; a records file of another length is always read.
TEST(SegmentedStoreTest, AnImageAtFaultSendsTheOpenToTheRecordsFile) {
  common::clock::FixedClock clock(common::clock::from_unix_millis(1740821400250));
  common::clock::ScopedClockOverride use(clock);
  const config::PipelineOptions options = segmented_store_options();
  kelvarin::testing::TempDir pristine("image-at-fault");
  std::vector<std::pair<std::string, float>> expected;
  {
    IndexStore written =
        testing::persisted_store(pristine.path(), options, testing::segmented_fixture_documents());
    expected = hits_of(written, "jazz concerts");
  }
  const auto flip = [](const fs::path& file, size_t at) {
    std::string bytes = read_file(file);
    bytes[at % bytes.size()] = static_cast<char>(bytes[at % bytes.size()] ^ 0x40);
    write_file(file, bytes);
  };
  const auto an_image = [](const fs::path& root) {
    std::vector<fs::path> images;
    for (const auto& e : fs::directory_iterator(root / "semantic" / "segment-images"))
      images.push_back(e.path());
    std::sort(images.begin(), images.end());
    return images.at(images.size() / 2);
  };
  enum class Outcome { kSame, kSameWithOneWarning, kFailsNamingRecords };
  struct Case {
    const char* name;
    bool image_flipped;
    bool image_removed;
    bool records_flipped;  // one byte, the length kept
    bool records_cut;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"image damaged", true, false, false, false, Outcome::kSameWithOneWarning},
      {"image missing", false, true, false, false, Outcome::kSame},
      {"records damaged, images good", false, false, true, false, Outcome::kSame},
      {"records cut, images good", false, false, false, true, Outcome::kFailsNamingRecords},
      {"records and an image damaged", true, false, true, false, Outcome::kFailsNamingRecords},
  };
  for (const Case& c : cases) {
    for (const bool reading : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, reading ? "reading" : "working"));
      kelvarin::testing::TempDir dir("image-at-fault-copy");
      fs::copy(pristine.path(), dir.path(),
               fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      const fs::path records = dir.path() / "semantic" / "records.json";
      const fs::path image = an_image(dir.path());
      if (c.image_flipped) flip(image, 4321);
      if (c.image_removed) fs::remove(image);
      if (c.records_flipped) flip(records, read_file(records).size() / 2);
      if (c.records_cut) write_file(records, read_file(records).substr(0, 100));

      ::testing::internal::CaptureStderr();
      auto opened = reading ? IndexStore::at_path_for_reading(dir.path())
                            : IndexStore::at_path(dir.path(), options);
      const std::string warnings = ::testing::internal::GetCapturedStderr();
      if (c.outcome == Outcome::kFailsNamingRecords) {
        ASSERT_FALSE(opened.ok());
        EXPECT_NE(opened.error().to_string().find(records.string()), std::string::npos)
            << opened.error().to_string();
        continue;
      }
      ASSERT_TRUE(opened.ok()) << opened.error().to_string();
      if (c.outcome == Outcome::kSame) {
        EXPECT_EQ(warnings, "");
      } else {
        size_t lines = 0;
        for (size_t at = warnings.find("warning:"); at != std::string::npos;
             at = warnings.find("warning:", at + 1)) {
          ++lines;
        }
        EXPECT_EQ(lines, 1u) << warnings;
        EXPECT_NE(warnings.find(image.string()), std::string::npos) << warnings;
      }
      EXPECT_EQ(hits_of(*opened, "jazz concerts"), expected);
      EXPECT_EQ(opened->document_count(), 30u);
      if (reading) continue;
      // A writer's next checkpoint leaves files that metadata.json lists, and the records file is
      // one an open reads.
      opened->upsert(doc("doc-45", "# Jazz\nAnother jazz concert.", "2024-05-13", "g0"));
      ASSERT_TRUE(opened->refresh_internal(true).ok());
      fs::remove_all(dir.path() / "semantic" / "segment-images");
      ::testing::internal::CaptureStderr();
      auto reread = IndexStore::at_path_for_reading(dir.path());
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      ASSERT_TRUE(reread.ok()) << reread.error().to_string();
      EXPECT_EQ(reread->document_count(), 31u);
    }
  }
}

// The resident's read view, a page store composed with the shared store after both were edited,
// written and reopened, answers hit for hit and score for score as the composition of two stores
// built afresh from the same documents, and holds the same relations, although it shares the
// reopened stores' maps and takes its relations from one of them brought up to date with the
// other's documents. Claims and a "supersedes_id" reach from one store into the other.
TEST(SegmentedStoreTest, ComposedViewScoresAsAFreshCompositionOfTheSameDocuments) {
  common::clock::FixedClock clock(common::clock::from_unix_millis(1740821400250));
  common::clock::ScopedClockOverride use(clock);
  const config::PipelineOptions options = segmented_store_options();
  const std::vector<std::string> queries = {
      "jazz concerts",    "garden planting day 7",  "what do we use for storage",
      "chess tournament", "which editor do we use", "drums"};
  for (const uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    auto chance = [&random](int percent) {
      return std::uniform_int_distribution<int>(0, 99)(random) < percent;
    };
    kelvarin::testing::TempDir pages_dir("composed-pages");
    kelvarin::testing::TempDir shared_dir("composed-shared");
    // Each document in one of the two stores, the pages the larger ones.
    std::map<std::string, records::source::SourceDocument> pages;
    std::map<std::string, records::source::SourceDocument> shared;
    // Seed 5 leaves the page store empty.
    const bool no_pages = seed == 5;
    for (auto d : testing::segmented_fixture_documents()) {
      if (!no_pages && chance(50)) {
        d.content += " It was written down in the project pages with every detail of the day.";
        pages[d.doc_id] = d;
      } else {
        shared[d.doc_id] = d;
      }
    }
    // One side says what the other corrects, whichever side the seed puts them on.
    const bool pages_first = chance(50);
    auto& older = pages_first && !no_pages ? pages : shared;
    auto& newer = pages_first || no_pages ? shared : pages;
    older["doc-40"] = doc("doc-40", "# Storage\nWe use Postgres for storage.", "2024-05-09");
    newer["doc-41"] =
        doc("doc-41", "# Storage\nWe now use MySQL for storage, no longer Postgres.", "2024-05-10");
    older["doc-50"] = doc("doc-50", "# Editor\nWe use vim as our editor.", "2024-05-11");
    newer["doc-51"] =
        with_filter(doc("doc-51", "# Editor\nWe use helix as our editor now.", "2024-05-12"),
                    "supersedes_id", "doc-50");
    {
      auto to_list = [](const auto& map) {
        std::vector<records::source::SourceDocument> list;
        for (const auto& [id, d] : map)
          list.push_back(d);
        return list;
      };
      IndexStore page_store = testing::persisted_store(pages_dir.path(), options, to_list(pages));
      IndexStore shared_store =
          testing::persisted_store(shared_dir.path(), options, to_list(shared));
      // Edits and removals on both sides, written by a persisting refresh.
      for (auto* side : {&pages, &shared}) {
        IndexStore& store = side == &pages ? page_store : shared_store;
        std::vector<std::string> ids;
        for (const auto& [id, d] : *side)
          ids.push_back(id);
        for (const std::string& id : ids) {
          if (id.starts_with("doc-4") || id.starts_with("doc-5")) continue;
          if (chance(15)) {
            store.remove(id);
            side->erase(id);
          } else if (chance(15)) {
            records::source::SourceDocument edited = side->at(id);
            edited.content += " Later the drums started.";
            store.upsert(edited);
            (*side)[id] = edited;
          }
        }
        ASSERT_TRUE(store.refresh_internal(true).ok());
      }
    }
    auto fresh_store = [&options](const auto& map) {
      IndexStore store = IndexStore::new_(options);
      for (const auto& [id, d] : map)
        store.upsert(d);
      EXPECT_TRUE(store.refresh_internal(false).ok());
      return store;
    };
    auto fresh = IndexStore::compose_segmented(fresh_store(pages), fresh_store(shared));
    ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();

    auto reopened_pages = IndexStore::at_path(pages_dir.path(), options);
    auto reopened_shared = IndexStore::at_path(shared_dir.path(), options);
    ASSERT_TRUE(reopened_pages.ok()) << reopened_pages.error().to_string();
    ASSERT_TRUE(reopened_shared.ok()) << reopened_shared.error().to_string();
    auto composed = IndexStore::compose_segmented(reopened_pages->published_read_view(),
                                                  reopened_shared->published_read_view(),
                                                  /*relations_current=*/true);
    ASSERT_TRUE(composed.ok()) << composed.error().to_string();

    // Reads that do not join the maps, then the queries, then the joined maps.
    EXPECT_EQ(composed->document_count(), pages.size() + shared.size());
    for (const auto* side : {&pages, &shared}) {
      for (const auto& [id, d] : *side) {
        const records::source::SourceDocument* document = composed->source_document_by_id(id);
        ASSERT_NE(document, nullptr) << id;
        EXPECT_EQ(*document, *fresh->source_document_by_id(id)) << id;
        ASSERT_NE(composed->record_by_id(id), nullptr) << id;
        EXPECT_EQ(*composed->record_by_id(id), *fresh->record_by_id(id)) << id;
      }
    }
    EXPECT_EQ(composed->source_document_by_id("doc-99"), nullptr);
    EXPECT_EQ(composed->record_by_id("doc-99"), nullptr);
    const auto& relations = composed->relation_store();
    EXPECT_EQ(relations.query_view(), fresh->relation_store().query_view());
    EXPECT_EQ(relations.claims(), fresh->relation_store().claims());
    EXPECT_EQ(relations.relations(), fresh->relation_store().relations());
    EXPECT_FALSE(relations.superseded_document_ids().empty());
    for (const std::string& q : queries) {
      const auto hits = hits_of(*composed, q);
      EXPECT_FALSE(hits.empty()) << q;
      EXPECT_EQ(hits, hits_of(*fresh, q)) << q;
    }
    EXPECT_EQ(composed->document_map(), fresh->document_map());
    EXPECT_EQ(composed->record_map(), fresh->record_map());
    EXPECT_EQ(composed->lineage_index(), fresh->lineage_index());
    if (no_pages) {
      // Joining one store's maps with nothing copies none of them.
      EXPECT_EQ(&composed->record_map(), &reopened_shared->record_map());
      EXPECT_EQ(&composed->document_map(), &reopened_shared->document_map());
    }

    // Edits not refreshed yet: each view reads the relations of the documents edited since, so
    // the joined relations are those of a composition that builds them from all the documents.
    reopened_shared->upsert(
        with_filter(doc("doc-52", "# Editor\nWe switched to emacs as our editor.", "2024-05-13"),
                    "supersedes_id", "doc-51"));
    reopened_pages->upsert(
        doc("doc-42", "# Storage\nWe now use SQLite for storage, no longer MySQL.", "2024-05-14"));
    (shared.contains("doc-40") ? *reopened_shared : *reopened_pages).remove("doc-40");
    const IndexStore pages_view = reopened_pages->published_read_view();
    const IndexStore shared_view = reopened_shared->published_read_view();
    EXPECT_TRUE(pages_view.relations_current());
    EXPECT_TRUE(shared_view.relations_current());
    auto joined =
        IndexStore::compose_segmented(pages_view, shared_view, /*relations_current=*/true);
    auto built =
        IndexStore::compose_segmented(pages_view, shared_view, /*relations_current=*/false);
    ASSERT_TRUE(joined.ok()) << joined.error().to_string();
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    EXPECT_EQ(joined->relation_store().query_view(), built->relation_store().query_view());
    EXPECT_EQ(joined->relation_store().claims(), built->relation_store().claims());
    EXPECT_EQ(joined->relation_store().relations(), built->relation_store().relations());
    EXPECT_NE(joined->relation_store().query_view(), relations.query_view());
  }
}

// Relations read ahead of a refresh (catch_up_relations, as the writer does before each read
// view) are those of a fresh build of the documents at that moment, and the refresh after it,
// which reads again only what was edited since, leaves the relations of a fresh build too: over
// seeded rounds of edits, corrections and removals, some documents edited again after the read.
TEST(SegmentedStoreTest, RelationsReadAheadOfARefreshAreThoseOfAFreshBuild) {
  common::clock::FixedClock clock(common::clock::from_unix_millis(1740821400250));
  common::clock::ScopedClockOverride use(clock);
  const config::PipelineOptions options = segmented_store_options();
  auto fresh_of = [&options](const std::map<std::string, records::source::SourceDocument>& docs) {
    IndexStore store = IndexStore::new_(options);
    for (const auto& [id, d] : docs)
      store.upsert(d);
    EXPECT_TRUE(store.refresh_internal(false).ok());
    return store;
  };
  auto expect_relations_of = [&](const IndexStore& store,
                                 const std::map<std::string, records::source::SourceDocument>& docs,
                                 const char* when) {
    SCOPED_TRACE(when);
    const IndexStore fresh = fresh_of(docs);
    EXPECT_EQ(store.relation_store().query_view(), fresh.relation_store().query_view());
    EXPECT_EQ(store.relation_store().claims(), fresh.relation_store().claims());
    EXPECT_EQ(store.relation_store().relations(), fresh.relation_store().relations());
  };
  for (const uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    auto chance = [&random](int percent) {
      return std::uniform_int_distribution<int>(0, 99)(random) < percent;
    };
    std::map<std::string, records::source::SourceDocument> docs;
    for (const auto& d : testing::segmented_fixture_documents())
      docs[d.doc_id] = d;
    docs["doc-50"] = doc("doc-50", "# Editor\nWe use vim as our editor.", "2024-05-11");
    IndexStore store = IndexStore::new_(options);
    for (const auto& [id, d] : docs)
      store.upsert(d);
    ASSERT_TRUE(store.refresh_internal(false).ok());

    int next = 51;
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      auto edit_some = [&] {
        std::vector<std::string> ids;
        for (const auto& [id, d] : docs)
          ids.push_back(id);
        for (const std::string& id : ids) {
          if (id == "doc-50") continue;
          if (chance(8)) {
            store.remove(id);
            docs.erase(id);
          } else if (chance(12)) {
            records::source::SourceDocument edited = docs.at(id);
            edited.content += fmt::format(" Round {} moved the drums.", round);
            store.upsert(edited);
            docs[id] = edited;
          }
        }
        // A correction of the last editor memory, and the storage claim said again.
        const std::string id = fmt::format("doc-{}", next);
        const std::string previous = fmt::format("doc-{}", next - 1);
        auto correction = with_filter(
            doc(id, fmt::format("# Editor\nWe use editor number {} now.", next), "2024-05-12"),
            "supersedes_id", docs.contains(previous) ? previous : "doc-50");
        ++next;
        store.upsert(correction);
        docs[id] = correction;
      };
      edit_some();
      store.catch_up_relations();
      expect_relations_of(store, docs, "read ahead");
      expect_relations_of(store.published_read_view(), docs, "the view after the read");
      if (chance(50)) edit_some();  // edited again after the read
      ASSERT_TRUE(store.refresh_internal(false).ok());
      expect_relations_of(store, docs, "refreshed");
    }
    EXPECT_FALSE(store.relation_store().superseded_document_ids().empty());
  }
}

// The same over seeded sequences of adds, edits and removals in both layouts and the other
// segmented modes, each round written by a persisting refresh or a checkpoint, or dropped
// unwritten, and the store reopened before the next round: after every reopen the store (a
// segmented one mapping its segment images), and a reader beside it, answer as a fresh build of
// the documents last written.
TEST(SegmentedStoreTest, ReopenAfterSeededEditsScoresAsAFreshBuild) {
  common::clock::FixedClock clock(common::clock::from_unix_millis(1740821400250));
  common::clock::ScopedClockOverride use(clock);
  const std::vector<std::string> queries = {"jazz concerts",   "garden planting day 7",
                                            "budget planning", "chess tournament went well",
                                            "storage",         "drums",
                                            "kitchen hiking",  "what do we use for storage"};
  const std::vector<std::string> words = {"jazz",  "garden", "budget", "storage",
                                          "drums", "chess",  "hiking", "kitchen"};
  config::PipelineOptions adaptive = segmented_store_options();
  adaptive.index_mode =
      config::IndexMode::adaptive(segments::routing::SegmentRoutingStrategy::CoverageTeam, 2, 4);
  config::PipelineOptions fused = segmented_store_options();
  fused.fuse_global = true;
  struct Case {
    std::string name;
    config::PipelineOptions options;
    bool reader;  // a reader opens the store with its recorded layout: these very options
    uint32_t seed;
  };
  const std::vector<Case> cases = {
      {"single, seed 1", config::PipelineOptions{}, true, 1},
      {"single, seed 2", config::PipelineOptions{}, true, 2},
      {"segmented, seed 1", segmented_store_options(), true, 1},
      {"segmented, seed 2", segmented_store_options(), true, 2},
      {"segmented, seed 3", segmented_store_options(), true, 3},
      {"adaptive, seed 6", adaptive, false, 6},
      {"fused, seed 7", fused, false, 7},
  };
  auto fresh_build = [](const config::PipelineOptions& options,
                        const std::map<std::string, records::source::SourceDocument>& documents) {
    IndexStore fresh = IndexStore::new_(options);
    for (const auto& [id, d] : documents)
      fresh.upsert(d);
    EXPECT_TRUE(fresh.refresh_internal(false).ok());
    return fresh;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(c.seed);
    kelvarin::testing::TempDir dir("reopen-seeded");
    // What the files hold, and what the store holds in memory.
    std::map<std::string, records::source::SourceDocument> written = fixture_documents_by_id();
    testing::persisted_store(dir.path(), c.options, testing::values_of(written));
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(fmt::format("round {}", round));
      ::testing::internal::CaptureStderr();
      auto store = IndexStore::at_path(dir.path(), c.options);
      const std::string warnings = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(store.ok()) << store.error().to_string();
      // A store this release wrote opens without a word.
      EXPECT_EQ(warnings, "");
      EXPECT_FALSE(store->persist_dirty());
      {
        const IndexStore fresh = fresh_build(c.options, written);
        EXPECT_EQ(store->record_map(), fresh.record_map());
        bool any = false;
        for (const std::string& q : queries) {
          const auto hits = hits_of(*store, q);
          any = any || !hits.empty();
          EXPECT_EQ(hits, hits_of(fresh, q)) << q;
        }
        EXPECT_TRUE(any || written.empty());
        if (c.reader) {
          const auto before = testing::tree_of(dir.path());
          auto reader = IndexStore::at_path_for_reading(dir.path());
          ASSERT_TRUE(reader.ok()) << reader.error().to_string();
          for (const std::string& q : queries)
            EXPECT_EQ(hits_of(*reader, q), hits_of(fresh, q)) << q;
          EXPECT_EQ(testing::tree_of(dir.path()), before);
        }
      }
      std::map<std::string, records::source::SourceDocument> current = written;
      const int ops = 3 + static_cast<int>(rng() % 6);
      for (int op = 0; op < ops; ++op) {
        const uint32_t kind = rng() % 4;
        const std::string id = fmt::format("doc-{:02}", rng() % 45);
        if (kind == 3 && !current.empty()) {
          // A whole group goes: a segment emptied and dropped.
          const std::string group = fmt::format("g{}", rng() % 8);
          std::vector<std::string> ids;
          for (const auto& [doc_id, d] : current)
            if (d.group_id == group) ids.push_back(doc_id);
          for (const std::string& doc_id : ids) {
            store->remove(doc_id);
            current.erase(doc_id);
          }
          continue;
        }
        if (kind == 2 && current.contains(id)) {
          store->remove(id);
          current.erase(id);
          continue;
        }
        std::optional<std::string> group;
        if (rng() % 4 != 0) group = fmt::format("g{}", rng() % 8);
        const auto d =
            doc(id,
                fmt::format("# Note {}\nAbout {} and {} in round {}.", id,
                            words[rng() % words.size()], words[rng() % words.size()], round),
                fmt::format("2024-06-{:02}", 1 + rng() % 20), group);
        store->upsert(d);
        current[id] = d;
      }
      const uint32_t write = rng() % 5;
      if (write == 0) continue;  // dropped unwritten: the files keep the last round's documents
      ASSERT_NO_FATAL_FAILURE(testing::write_edits(*store, /*checkpoint=*/write > 2));
      written = current;
      // The store that wrote answers as the fresh build too, before it is dropped.
      const IndexStore fresh = fresh_build(c.options, written);
      for (const std::string& q : queries)
        EXPECT_EQ(hits_of(*store, q), hits_of(fresh, q)) << q;
    }

    ::testing::internal::CaptureStderr();
    auto reopened = IndexStore::at_path(dir.path(), c.options);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    EXPECT_EQ(warnings, "");
    EXPECT_FALSE(reopened->persist_dirty());
    const IndexStore fresh = fresh_build(c.options, written);
    EXPECT_EQ(reopened->record_map(), fresh.record_map());
    for (const std::string& q : queries)
      EXPECT_EQ(hits_of(*reopened, q), hits_of(fresh, q)) << q;
  }
}

// A segment of a few hundred documents opens from its image: its filter bitmaps (every document
// shares the time it was recorded at) serialize to bytes that are no UTF-8 text.
TEST(SegmentedStoreTest, LargeSegmentOpensFromItsImage) {
  common::clock::FixedClock clock(common::clock::from_unix_millis(1740821400250));
  common::clock::ScopedClockOverride use(clock);
  const config::PipelineOptions options = segmented_store_options();
  kelvarin::testing::TempDir dir("segment-image-large");
  std::vector<records::source::SourceDocument> documents;
  for (int i = 0; i < 300; ++i) {
    documents.push_back(doc(fmt::format("doc-{:03}", i),
                            fmt::format("# Note {}\nAbout jazz and chess on day {}.", i, i % 40),
                            fmt::format("2024-05-{:02}", 1 + i % 20), "g0"));
  }
  std::vector<std::pair<std::string, float>> expected;
  {
    IndexStore store = testing::persisted_store(dir.path(), options, documents);
    expected = hits_of(store, "jazz day 7");
  }
  ::testing::internal::CaptureStderr();
  auto reopened = IndexStore::at_path(dir.path(), options);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  EXPECT_FALSE(reopened->persist_dirty());
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(hits_of(*reopened, "jazz day 7"), expected);
}

// Each segment keeps an image beside its records, listed in metadata.json; the store answers the
// same whatever befalls an image: a missing one is rebuilt quietly, a damaged or older one after
// one warning naming it, and a reader that finds one damaged writes nothing.
TEST(SegmentedStoreTest, SegmentImagesAreRebuiltFromTheRecordsWhenUnusable) {
  common::clock::FixedClock clock(common::clock::from_unix_millis(1740821400250));
  common::clock::ScopedClockOverride use(clock);
  const config::PipelineOptions options = segmented_store_options();
  kelvarin::testing::TempDir pristine("segment-images");
  testing::persisted_store(pristine.path(), options, testing::segmented_fixture_documents());
  const fs::path images = pristine.path() / "semantic" / "segment-images";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(images))
    files.push_back(entry.path().filename());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 6u);  // one per group
  auto metadata = StoreMetadata::from_json(read_file(pristine.path() / "metadata.json"));
  ASSERT_TRUE(metadata.ok());
  for (const fs::path& file : files) {
    EXPECT_TRUE(metadata->file_checksums.contains("semantic/segment-images/" + file.string()))
        << file;
  }
  std::vector<std::vector<std::pair<std::string, float>>> expected;
  const std::vector<std::string> queries = {"jazz concerts", "budget planning", "chess"};
  {
    auto store = IndexStore::at_path(pristine.path(), options);
    ASSERT_TRUE(store.ok());
    for (const std::string& q : queries)
      expected.push_back(hits_of(*store, q));
  }
  const fs::path victim = fs::path("semantic") / "segment-images" / files[2];
  const auto flip = [&](const fs::path& root) {
    std::string bytes = read_file(root / victim);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
    write_file(root / victim, bytes);
  };
  // The same segment's image as a store whose documents said something else wrote it: an image
  // of other records (as a crash between two renames of a checkpoint may leave one).
  kelvarin::testing::TempDir other("segment-images-other");
  {
    auto documents = testing::segmented_fixture_documents();
    for (auto& d : documents) {
      d.content += " Said before.";
      d.doc_length = d.content.size();
    }
    testing::persisted_store(other.path(), options, documents);
  }
  const auto older = [&](const fs::path& root) {
    write_file(root / victim, read_file(other.path() / victim));
    testing::drop_file_checksums(root);
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    bool warns;
    bool for_reading;
  };
  const std::vector<Case> cases = {
      {"missing", [&](const fs::path& root) { fs::remove(root / victim); }, false, false},
      {"byte flipped", flip, true, false},
      {"older than the records", older, true, false},
      {"byte flipped, opened for reading", flip, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvarin::testing::TempDir dir("segment-images-case");
    fs::copy(pristine.path(), dir.path(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    c.damage(dir.path());
    const auto before = testing::tree_of(dir.path());
    ::testing::internal::CaptureStderr();
    auto store = c.for_reading ? IndexStore::at_path_for_reading(dir.path())
                               : IndexStore::at_path(dir.path(), options);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    for (size_t i = 0; i < queries.size(); ++i)
      EXPECT_EQ(hits_of(*store, queries[i]), expected[i]) << queries[i];
    if (!c.warns) {
      EXPECT_EQ(warnings, "");
    } else {
      // One warning, naming the image (and no other file).
      EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
      EXPECT_NE(warnings.find("warning: "), std::string::npos) << warnings;
      EXPECT_NE(warnings.find(victim.filename().string()), std::string::npos) << warnings;
    }
    if (c.for_reading) {
      ASSERT_TRUE(store->refresh_internal(true).ok());
      EXPECT_EQ(testing::tree_of(dir.path()), before);
      continue;
    }
    // The next persist writes the image again, and the open after it uses it without a word.
    EXPECT_TRUE(store->persist_dirty());
    ASSERT_TRUE(store->refresh_internal(true).ok());
    EXPECT_TRUE(fs::exists(dir.path() / victim));
    ::testing::internal::CaptureStderr();
    auto reopened = IndexStore::at_path(dir.path(), options);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(reopened.ok());
    EXPECT_FALSE(reopened->persist_dirty());
    for (size_t i = 0; i < queries.size(); ++i)
      EXPECT_EQ(hits_of(*reopened, queries[i]), expected[i]) << queries[i];
  }
}

// The entries of the segment lexical root that a store whose segments have the directories
// `names` leaves there: those directories and their writer lock files.
std::set<std::string> lexical_root_entries_of(const fs::path& root,
                                              const std::set<std::string>& names) {
  std::set<std::string> out;
  for (const std::string& name : names) {
    out.insert(name);
    const std::string lock =
        index::write_lock::lock_file_path((segment_lexical_root(root) / name).string());
    out.insert(fs::path(lock).filename().string());
  }
  return out;
}

std::set<std::string> all_entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    out.insert(entry.path().filename().string());
  return out;
}

// The segments a publication rebuilds on another thread go into the store's segment lexical root
// as the store's own refresh puts them there; the checkpoint of the view keeps them and sweeps the
// replaced ones with their lock files, and the next open uses them as they are.
TEST(SegmentedStoreTest, PublicationBuildsItsSegmentsIntoTheStoreDirectory) {
  struct Case {
    std::string name;
    std::function<void(IndexStore&)> change;
    bool publication;             // else a persisting refresh
    bool held_in_memory = false;  // a rebuilt segment's directory waits for the checkpoint
  };
  const std::vector<Case> cases = {
      {"edited document", [](IndexStore& s) { edit(s, "doc-07", " Then the drums started."); },
       true, true},
      {"document of a new group",
       [](IndexStore& s) {
         s.upsert(doc("doc-50", "# Storage\nWe use Postgres.", "2024-05-09", "g9"));
       },
       true, false},
      {"removed document", [](IndexStore& s) { s.remove("doc-07"); }, true, true},
      {"edited document, persisting refresh",
       [](IndexStore& s) { edit(s, "doc-07", " Then the drums started."); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvarin::testing::TempDir dir("publication-segments");
    const fs::path root = dir.path();
    IndexStore store = persisted_fixture_store(root);
    const std::set<std::string> before = segment_lexical_directory_names(*segmented(store));
    ASSERT_EQ(all_entries(segment_lexical_root(root)), lexical_root_entries_of(root, before));
    c.change(store);
    if (c.publication) {
      auto view = store.publication_build_view();
      ASSERT_TRUE(view.ok()) << view.error().to_string();
      const std::set<std::string> covered = view->changed_since_snapshot();
      ASSERT_TRUE(view->build_prepared_snapshot().ok());
      // A new segment is built straight into the store's directory; a segment rebuilt from its
      // previous build is held in memory until the checkpoint writes its directory.
      size_t held = 0;
      for (const auto& segment : segmented(*view)->segments) {
        const std::string name = segments::model::segment_lexical_directory_name(segment);
        const bool deferred = segment.index->lexical()->deferred != nullptr;
        held += deferred ? 1 : 0;
        EXPECT_EQ(fs::is_directory(segment_lexical_root(root) / name), !deferred) << name;
      }
      EXPECT_EQ(held, c.held_in_memory ? 1u : 0u);
      auto payload = view->prepare_checkpoint();
      ASSERT_TRUE(payload.ok()) << payload.error().to_string();
      ASSERT_TRUE(store.checkpoint_publication_view(*view, *payload).ok());
      for (const std::string& name : segment_lexical_directory_names(*segmented(*view))) {
        EXPECT_TRUE(fs::is_directory(segment_lexical_root(root) / name)) << name;
      }
      store.mark_persisted(view->snapshot_revision());
      ASSERT_TRUE(store.accept_publication_view(*view, covered));
      // The snapshot the store held until then was alive at that checkpoint; the next one sweeps.
      const IndexStore next = store.published_read_view();
      auto again = next.prepare_checkpoint();
      ASSERT_TRUE(again.ok()) << again.error().to_string();
      ASSERT_TRUE(store.checkpoint_publication_view(next, *again).ok());
    } else {
      ASSERT_TRUE(store.refresh_internal(true).ok());
    }
    EXPECT_FALSE(store.persist_dirty());
    const std::set<std::string> after = segment_lexical_directory_names(*segmented(store));
    EXPECT_NE(after, before);
    // The replaced segment's directory is gone, and so is its lock file.
    EXPECT_EQ(all_entries(segment_lexical_root(root)), lexical_root_entries_of(root, after));

    const auto expected = hits_of(store, "jazz concerts drums storage");
    const auto lexical_files = testing::tree_of(segment_lexical_root(root));
    auto reopened = IndexStore::at_path(root, segmented_store_options());
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    EXPECT_EQ(segment_lexical_directory_names(*segmented(*reopened)), after);
    // Nothing was rebuilt: every segment was opened from its directory.
    EXPECT_EQ(testing::tree_of(segment_lexical_root(root)), lexical_files);
    EXPECT_EQ(hits_of(*reopened, "jazz concerts drums storage"), expected);
  }
}

// A segment rebuilt from its previous build waits in memory for the checkpoint that writes its
// directory: a process that ends before that checkpoint leaves the store as last checkpointed,
// which reopens to the answers it gave then with nothing rebuilt; the checkpoint after the edit
// writes the directory, and the store reopens from it to the answers the process gave.
TEST(SegmentedStoreTest, ARebuiltSegmentsDirectoryIsWrittenByTheCheckpointThatNamesIt) {
  kelvarin::testing::TempDir dir("deferred-segment");
  const fs::path root = dir.path();
  const std::string query = "jazz concerts drums";
  std::vector<std::pair<std::string, float>> checkpointed;
  std::vector<std::pair<std::string, float>> edited;
  std::map<std::string, std::string> checkpointed_files;
  {
    IndexStore store = persisted_fixture_store(root);
    checkpointed = hits_of(store, query);
    checkpointed_files = testing::tree_of(segment_lexical_root(root));
    edit(store, "doc-07", " Then the drums started.");
    ASSERT_TRUE(store.refresh_internal(false).ok());
    edited = hits_of(store, query);
    ASSERT_NE(edited, checkpointed);
    EXPECT_EQ(testing::tree_of(segment_lexical_root(root)), checkpointed_files);
  }  // ends without a checkpoint, as a killed process would
  {
    auto reopened = IndexStore::at_path(root, segmented_store_options());
    ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
    EXPECT_EQ(hits_of(*reopened, query), checkpointed);
    EXPECT_EQ(testing::tree_of(segment_lexical_root(root)), checkpointed_files);
    edit(*reopened, "doc-07", " Then the drums started.");
    ASSERT_TRUE(reopened->refresh_internal(true).ok());
    EXPECT_EQ(hits_of(*reopened, query), edited);
    EXPECT_EQ(lexical_dirs(root), segment_lexical_directory_names(*segmented(*reopened)));
  }
  const auto written = testing::tree_of(segment_lexical_root(root));
  auto again = IndexStore::at_path(root, segmented_store_options());
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(hits_of(*again, query), edited);
  EXPECT_EQ(testing::tree_of(segment_lexical_root(root)), written);  // opened, not rebuilt
}

IndexStore memory_store(config::PipelineOptions options,
                        const std::vector<records::source::SourceDocument>& documents) {
  IndexStore store = IndexStore::new_(options);
  for (const auto& d : documents)
    store.upsert(d);
  EXPECT_TRUE(store.refresh_internal(false).ok());
  return store;
}

// A store of the segmented layout holding a single-layout snapshot, as adopting the publication
// of a single-layout store leaves it.
IndexStore with_single_snapshot(const std::vector<records::source::SourceDocument>& documents) {
  IndexStore single = memory_store(config::PipelineOptions{}, documents);
  IndexStore store = IndexStore::new_(segmented_store_options());
  for (const auto& d : documents)
    store.upsert(d);
  auto view = single.publication_build_view();
  EXPECT_TRUE(view.ok());
  EXPECT_TRUE(store.accept_publication_view(*view, {}));
  return store;
}

TEST(SegmentedStoreTest, ComposeSegmentedStores) {
  const config::PipelineOptions segmented_options = segmented_store_options();
  const auto workspace_docs = std::vector<records::source::SourceDocument>{
      doc("w1", "# Alpha\nThe alpha launch is on Monday.", std::nullopt, "alpha"),
      doc("w2", "# Misc\nLoose notes about lunch.")};
  const auto provider_docs =
      std::vector<records::source::SourceDocument>{doc("p1", "# Shared\nThe team prefers tabs.")};

  auto composed = IndexStore::compose_segmented(memory_store(segmented_options, workspace_docs),
                                                memory_store(segmented_options, provider_docs));
  ASSERT_TRUE(composed.ok()) << composed.error().to_string();
  const SegmentedMemoryIndex* index = segmented(*composed);
  ASSERT_NE(index, nullptr);
  std::vector<std::string> ids;
  for (const auto& segment : index->segments)
    ids.push_back(segment.segment_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"workspace:alpha", "workspace:ungrouped",
                                           "provider:ungrouped"}));
  EXPECT_EQ(composed->store_revision(), 1u);
  EXPECT_EQ(composed->snapshot_revision(), 1u);
  EXPECT_EQ(composed->document_map().size(), 3u);
  EXPECT_EQ(composed->options().index_location, config::IndexLocation::in_memory());

  auto alone =
      IndexStore::compose_segmented(memory_store(segmented_options, workspace_docs), std::nullopt);
  ASSERT_TRUE(alone.ok());
  ASSERT_NE(segmented(*alone), nullptr);
  EXPECT_EQ(segmented(*alone)->generation, 1u);
  EXPECT_EQ(segmented(*alone)->segments.size(), 2u);
  EXPECT_EQ(segmented(*alone)->segments[0].segment_id, "workspace:alpha");

  auto empty = IndexStore::compose_segmented(IndexStore::new_(segmented_options),
                                             IndexStore::new_(segmented_options));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->snapshot(), nullptr);
  EXPECT_EQ(empty->store_revision(), 0u);
  EXPECT_EQ(empty->snapshot_revision(), 0u);

  const config::PipelineOptions single;
  struct Case {
    const char* name;
    std::function<Result<IndexStore>()> compose;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"single project",
       [&] { return IndexStore::compose_segmented(IndexStore::new_(single), std::nullopt); },
       "composed stores require a segmented memory index layout"},
      {"single provider",
       [&] {
         return IndexStore::compose_segmented(IndexStore::new_(segmented_options),
                                              IndexStore::new_(single));
       },
       "provider memory must use a segmented memory index layout"},
      {"single project snapshot",
       [&] {
         return IndexStore::compose_segmented(with_single_snapshot(workspace_docs), std::nullopt);
       },
       "composed stores require segmented snapshots"},
      {"single provider snapshot",
       [&] {
         return IndexStore::compose_segmented(memory_store(segmented_options, workspace_docs),
                                              with_single_snapshot(provider_docs));
       },
       "provider memory must use a segmented snapshot"},
      {"document in both segment sets",
       [&] {
         return IndexStore::compose_segmented(memory_store(segmented_options, workspace_docs),
                                              memory_store(segmented_options, workspace_docs));
       },
       "document is assigned to multiple segments: w1"},
      {"duplicate source document",
       [&] {
         // The provider was never refreshed: no snapshot, but the document is stored.
         IndexStore provider = IndexStore::new_(segmented_options);
         provider.upsert(workspace_docs[1]);
         return IndexStore::compose_segmented(memory_store(segmented_options, workspace_docs),
                                              std::move(provider));
       },
       "cannot compose stores with duplicate source document id: w2"},
      {"duplicate source document, the project the smaller",
       [&] {
         IndexStore provider = IndexStore::new_(segmented_options);
         for (const auto& d : workspace_docs)
           provider.upsert(d);
         return IndexStore::compose_segmented(memory_store(segmented_options, {workspace_docs[1]}),
                                              std::move(provider));
       },
       "cannot compose stores with duplicate source document id: w2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = c.compose();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace kelvarin::pipeline::store
