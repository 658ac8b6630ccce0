// What opening a store makes of its files: records lost beside the files written after them, a
// layout that metadata.json records, a segment full-text directory that lost its commit, and
// damaged store files of each kind, each named in what the open says.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fulltext/index.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/metadata.hpp"
#include "pipeline/store/open_options.hpp"
#include "pipeline/store/segment_sweep.hpp"
#include "pipeline/store/store_support.hpp"
#include "query/query_plan.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::pipeline::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::tree_of;
using testing::write_file;

config::PipelineOptions options_of(bool segmented) {
  return segmented ? segmented_store_options() : config::PipelineOptions{};
}

const char* layout_name(bool segmented) {
  return segmented ? "segmented" : "single";
}

TEST(StoreFilesOnOpenTest, RecordsMissingBesideLaterFilesFailTheOpenAndNothingIsWritten) {
  for (const bool segmented : {false, true}) {
    SCOPED_TRACE(layout_name(segmented));
    kelvarin::testing::TempDir dir("store-lost-records");
    testing::persisted_store(dir.path(), options_of(segmented),
                             testing::segmented_fixture_documents());
    const fs::path records = dir.path() / "semantic" / "records.json";
    fs::remove(records);
    const auto before = tree_of(dir.path());

    ::testing::internal::CaptureStderr();
    auto read = IndexStore::at_path_for_reading(dir.path());
    auto work = IndexStore::at_path(dir.path(), options_of(segmented));
    ::testing::internal::GetCapturedStderr();
    for (const auto* opened : {&read, &work}) {
      ASSERT_FALSE(opened->ok());
      EXPECT_EQ(opened->error().code(), ErrorCode::kCorrupt);
      EXPECT_TRUE(opened->error().to_string().starts_with(records.string() +
                                                          " is damaged: it is missing, and "))
          << opened->error().to_string();
    }
    EXPECT_EQ(tree_of(dir.path()), before);
  }
}

// A store whose first checkpoint stopped before its records opens empty, as a new one does.
TEST(StoreFilesOnOpenTest, StoreWithoutRecordsOrLaterFilesOpensEmpty) {
  for (const bool segmented : {false, true}) {
    SCOPED_TRACE(layout_name(segmented));
    kelvarin::testing::TempDir dir("store-no-records");
    testing::persisted_store(dir.path(), options_of(segmented),
                             testing::segmented_fixture_documents());
    for (const char* name : {"records.json", "chunk_lifecycle.json", "core.bin", "segments.json"})
      fs::remove(dir.path() / "semantic" / name);
    auto opened = IndexStore::at_path_for_reading(dir.path());
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_EQ(opened->document_count(), 0u);
  }
}

TEST(StoreFilesOnOpenTest, MetadataRecordsTheLayoutAndReadsWithoutIt) {
  for (const bool segmented : {false, true}) {
    SCOPED_TRACE(layout_name(segmented));
    kelvarin::testing::TempDir dir("store-layout-key");
    testing::persisted_store(dir.path(), options_of(segmented),
                             testing::segmented_fixture_documents());
    auto metadata = StoreMetadata::from_json(read_file(dir.path() / "metadata.json"));
    ASSERT_TRUE(metadata.ok()) << metadata.error().to_string();
    EXPECT_EQ(metadata->index_layout, std::optional<std::string>(layout_name(segmented)));
    // An older store's metadata has no layout key, and an older reader skips it.
    StoreMetadata older = *metadata;
    older.index_layout.reset();
    EXPECT_EQ(older.to_json_pretty().find("index_layout"), std::string::npos);
    auto reread = StoreMetadata::from_json(older.to_json_pretty());
    ASSERT_TRUE(reread.ok());
    EXPECT_EQ(reread->index_layout, std::nullopt);
    auto again = StoreMetadata::from_json(metadata->to_json_pretty());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *metadata);
  }
}

// A segmented store whose first checkpoint stopped after its records, before its manifest: the
// layout comes from metadata.json, so neither a reader nor the owner makes it a single store.
TEST(StoreFilesOnOpenTest, InterruptedFirstSegmentedCheckpointReopensSegmented) {
  kelvarin::testing::TempDir dir("store-first-checkpoint");
  testing::persisted_store(dir.path(), segmented_store_options(),
                           testing::segmented_fixture_documents());
  fs::remove(dir.path() / "semantic" / "segments.json");
  fs::remove_all(segment_lexical_root(dir.path()));
  fs::remove_all(dir.path() / "segment-catalog");
  ASSERT_FALSE(fs::exists(dir.path() / "semantic" / "core.bin"));

  EXPECT_EQ(store_open_options(dir.path()).index_mode.kind, config::IndexMode::Kind::Segmented);
  ::testing::internal::CaptureStderr();
  auto opened = IndexStore::at_path_for_reading(dir.path());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  ASSERT_TRUE(opened->inspection().snapshot);
  EXPECT_EQ(opened->inspection().snapshot->layout, "segmented");
  EXPECT_EQ(opened->inspection().snapshot->segment_count, 6u);
  ASSERT_TRUE(opened->refresh_internal(true).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "semantic" / "core.bin"));

  // The owner opening it in the layout the store gives persists segments, not a core.
  ::testing::internal::CaptureStderr();
  auto owned = IndexStore::at_path(dir.path(), store_open_options(dir.path()));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(owned.ok()) << owned.error().to_string();
  ASSERT_TRUE(owned->refresh_internal(true).ok());
  EXPECT_EQ(owned->inspection().snapshot->layout, "segmented");
  EXPECT_FALSE(fs::exists(dir.path() / "semantic" / "core.bin"));
}

// A new store records its layout when it is created, so that one whose writer died before its
// first persist (its edits only in a journal) is not reopened, and rewritten, in another layout.
TEST(StoreFilesOnOpenTest, ANewStoreRecordsItsLayoutBeforeItsFirstPersist) {
  for (const bool segmented : {false, true}) {
    SCOPED_TRACE(layout_name(segmented));
    kelvarin::testing::TempDir dir("store-new-layout");
    ASSERT_TRUE(IndexStore::at_path(dir.path(), options_of(segmented)).ok());
    auto metadata = StoreMetadata::from_json(read_file(dir.path() / "metadata.json"));
    ASSERT_TRUE(metadata.ok()) << metadata.error().to_string();
    EXPECT_EQ(metadata->index_layout, std::optional<std::string>(layout_name(segmented)));
    EXPECT_EQ(store_open_options(dir.path()).index_mode.kind == config::IndexMode::Kind::Single,
              !segmented);
  }
}

// A store with no layout key is guessed from its files as before: a manifest newer than the
// core, or without one, is segmented.
TEST(StoreFilesOnOpenTest, StoreWithoutRecordedLayoutIsGuessedFromItsFiles) {
  kelvarin::testing::TempDir dir("store-guessed-layout");
  testing::persisted_store(dir.path(), segmented_store_options(),
                           testing::segmented_fixture_documents());
  testing::drop_index_layout(dir.path());
  EXPECT_EQ(store_open_options(dir.path()).index_mode.kind, config::IndexMode::Kind::Segmented);
  fs::remove(dir.path() / "semantic" / "segments.json");
  EXPECT_EQ(store_open_options(dir.path()).index_mode.kind, config::IndexMode::Kind::Single);
}

TEST(StoreFilesOnOpenTest, SegmentFullTextWithoutCommitIsRebuilt) {
  kelvarin::testing::TempDir dir("store-lost-commit");
  testing::persisted_store(dir.path(), segmented_store_options(),
                           testing::segmented_fixture_documents());
  std::vector<fs::path> segment_dirs;
  for (const auto& entry : fs::directory_iterator(segment_lexical_root(dir.path()))) {
    if (entry.is_directory()) segment_dirs.push_back(entry.path());
  }
  ASSERT_FALSE(segment_dirs.empty());
  const fs::path commit = segment_dirs.front() / std::string(fulltext::kCommitFileName);
  ASSERT_TRUE(fs::remove(commit));

  ::testing::internal::CaptureStderr();
  auto opened = IndexStore::at_path(dir.path(), segmented_store_options());
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_NE(warnings.find("warning: the full-text index in " + segment_dirs.front().string() +
                          " is damaged and is rebuilt: "),
            std::string::npos)
      << warnings;
  EXPECT_EQ(warnings.find("lexical BM25 index disabled"), std::string::npos) << warnings;
  EXPECT_TRUE(fs::exists(commit));

  // Rebuilt for good: the next open has nothing to say.
  ::testing::internal::CaptureStderr();
  auto reopened = IndexStore::at_path(dir.path(), segmented_store_options());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
}

std::vector<std::vector<std::pair<std::string, float>>> answers(const IndexStore& store) {
  std::vector<std::vector<std::pair<std::string, float>>> out;
  for (const char* q : {"jazz concerts day 6", "garden planting", "chess tournament went well",
                        "budget planning", "mountain hiking day 12", "kitchen remodel"}) {
    auto hits = store.query_prepared_cached(query::query_plan::PreparedQuery::new_(q), 8, {});
    EXPECT_TRUE(hits.ok()) << hits.error().to_string();
    out.push_back(hits.ok() ? testing::ranked(*hits) : decltype(out)::value_type{});
  }
  return out;
}

// One bit of a document id in the core ("doc-06" read as "doc- 6"): the checksum that
// metadata.json records finds it, and the open warns naming core.bin and answers from the records.
TEST(StoreFilesOnOpenTest, FlippedBitInTheCoreIsFoundAndRebuilt) {
  const auto documents = testing::segmented_fixture_documents();
  IndexStore fresh = IndexStore::new_(config::PipelineOptions{});
  for (const auto& d : documents)
    fresh.upsert(d);
  ASSERT_TRUE(fresh.refresh_internal(false).ok());
  const auto expected = answers(fresh);

  kelvarin::testing::TempDir dir("store-core-bit");
  testing::persisted_store(dir.path(), config::PipelineOptions{}, documents);
  const fs::path core = dir.path() / "semantic" / "core.bin";
  std::string bytes = read_file(core);
  const size_t at = bytes.find("doc-06");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 4] = static_cast<char>(bytes[at + 4] ^ 0x10);
  write_file(core, bytes);

  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "read" : "work");
    ::testing::internal::CaptureStderr();
    auto opened = reading ? IndexStore::at_path_for_reading(dir.path())
                          : IndexStore::at_path(dir.path(), config::PipelineOptions{});
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_TRUE(warnings.starts_with("warning: index core " + core.string() + " not usable ("))
        << warnings;
    EXPECT_EQ(answers(*opened), expected);
  }
}

// Each damage of each file kind: the open either answers after a warning naming the file (a
// file derived from the records) or fails naming it; never an error that names no file.
TEST(StoreFilesOnOpenTest, DamagedStoreFilesAreNamedOrRebuilt) {
  struct Damage {
    const char* name;
    std::string (*apply)(const std::string&);
  };
  const std::vector<Damage> damages = {
      {"truncated", [](const std::string& b) { return b.substr(0, b.size() / 2); }},
      {"byte flipped",
       [](const std::string& b) {
         std::string out = b;
         out[out.size() / 3] = static_cast<char>(out[out.size() / 3] ^ 0x20);
         return out;
       }},
      {"garbage", [](const std::string&) { return std::string("\x01garbage\xff{[", 11); }},
  };
  enum class Outcome {
    kFails,         // the open fails naming the file
    kRebuilt,       // derived from the records: the open warns about the manifest and answers
    kNamedIfFails,  // a flip may land in a value that is never compared (metadata's release)
    // The segment images hold the records metadata.json lists: a records file of the listed
    // length is not read (the open answers from the images, without a warning), one of another
    // length fails the open, naming it.
    kFailsUnlessLengthKept,
  };
  struct FileCase {
    const char* file;  // under the root
    bool segmented;    // the layout of the store
    Outcome outcome;
    bool with_checksums;  // metadata.json keeps its file checksums
  };
  const std::vector<FileCase> files = {
      {"semantic/records.json", false, Outcome::kFails, true},
      {"semantic/records.json", true, Outcome::kFailsUnlessLengthKept, true},
      {"metadata.json", false, Outcome::kNamedIfFails, true},
      {"semantic/segments.json", true, Outcome::kRebuilt, true},
      {"semantic/segments.json", true, Outcome::kRebuilt, false},
  };
  for (const FileCase& f : files) {
    kelvarin::testing::TempDir pristine("store-damage-table");
    testing::persisted_store(pristine.path(), options_of(f.segmented),
                             testing::segmented_fixture_documents());
    if (!f.with_checksums) testing::drop_file_checksums(pristine.path());
    for (const Damage& d : damages) {
      SCOPED_TRACE(
          fmt::format("{} {}, {}", f.file, f.with_checksums ? "checked" : "unchecked", d.name));
      kelvarin::testing::TempDir dir("store-damaged-file");
      fs::copy(pristine.path(), dir.path(),
               fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      const fs::path path = dir.path() / f.file;
      write_file(path, d.apply(read_file(path)));
      for (const bool reading : {true, false}) {
        ::testing::internal::CaptureStderr();
        auto opened = reading ? IndexStore::at_path_for_reading(dir.path())
                              : IndexStore::at_path(dir.path(), options_of(f.segmented));
        const std::string warnings = ::testing::internal::GetCapturedStderr();
        const bool length_kept =
            read_file(path).size() == read_file(pristine.path() / f.file).size();
        if (f.outcome == Outcome::kFailsUnlessLengthKept && length_kept) {
          ASSERT_TRUE(opened.ok()) << opened.error().to_string();
          EXPECT_EQ(warnings, "");
          EXPECT_EQ(opened->document_count(), 30u);
        } else if (f.outcome == Outcome::kRebuilt) {
          ASSERT_TRUE(opened.ok()) << opened.error().to_string();
          EXPECT_NE(warnings.find("warning: ignoring invalid persisted segment manifest: "),
                    std::string::npos)
              << warnings;
          // Checked, the damage itself is found, and the warning names the file.
          if (f.with_checksums) EXPECT_NE(warnings.find(path.string()), std::string::npos);
          EXPECT_EQ(opened->document_count(), 30u);
        } else if (f.outcome != Outcome::kNamedIfFails || !opened.ok()) {
          ASSERT_FALSE(opened.ok());
          EXPECT_NE(opened.error().to_string().find(path.string()), std::string::npos)
              << opened.error().to_string();
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelvarin::pipeline::store
