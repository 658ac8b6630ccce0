/*
 * Checks the functions that read and write a store's directory, called directly on a set of paths
 * instead of through a store. Metadata comes first: a directory is accepted or refused by it
 * before the semantic state is loaded, and the tests that need both keep that order. Refusals are
 * compared by their full text or by the file they name, and the files are read again afterwards to
 * show that they were left alone. Checksums, lineage keys and the inspection of a snapshot are
 * tested on values in memory. Tests that touch the disk use a fresh temporary directory each time,
 * so no state passes between them.
 */
#include "pipeline/store/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/model/memory_index.hpp"
#include "pipeline/store/metadata.hpp"
#include "pipeline/store/store_support.hpp"
#include "records/document.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::pipeline::persistence {
namespace {

namespace fs = std::filesystem;
using store::testing::read_file;
using store::testing::write_file;

// The tests build the four paths themselves, in the order root, lexical, semantic, metadata.
// Nothing is created by this, so a test can still check which directories a call makes.
store::StorePaths under(const fs::path& root) {
  return {root, root / "lexical", root / "semantic", root / "metadata.json"};
}

config::IndexLocation explicit_at(const fs::path& root) {
  return config::IndexLocation::explicit_dir(root);
}

// The exact bytes of a metadata file, with two-space indents and no newline at the end. The
// version is joined in from the build's macro, so a new release needs no edit here. It lists no
// checksums, as none of the tests comparing against it writes another store file first.
const std::string kExplicitMetadata =
    "{\n"
    "  \"schema_version\": 1,\n"
    "  \"layout_version\": \"index-store-v1\",\n"
    "  \"crate_version\": \"" KELVARIN_VERSION
    "\",\n"
    "  \"index_location\": \"explicit\"\n"
    "}";

// A large file's checksum is worked out in parts and joined: every length around the parts'
// edges must give the checksum of the whole file at once.
TEST(FileChecksumTest, PartsJoinToTheChecksumOfTheWhole) {
  constexpr size_t kMiB = size_t{1} << 20;
  // The 3 extra bytes give the longest input a last part that does not end on a MiB boundary.
  std::string bytes(21 * kMiB + 3, '\0');
  uint32_t state = 12345;
  for (char& c : bytes) {
    // A fixed seed makes the bytes the same on every run. Unsigned arithmetic wraps by definition,
    // and the top byte is used because the low bits of such a generator repeat after a short
    // period.
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  // The lengths sit one byte below, at and above 16 MiB, then at 20 MiB and just past 21 MiB.
  // Lengths 0 and 1 cover input with nothing to split.
  for (size_t length :
       {size_t{0}, size_t{1}, 16 * kMiB - 1, 16 * kMiB, 16 * kMiB + 1, 20 * kMiB, bytes.size()}) {
    const std::string_view part(bytes.data(), length);
    // zlib's own checksum over the whole range in one call is the reference. The inner call with a
    // null buffer returns the starting value the outer one continues from.
    const uLong whole = ::crc32_z(::crc32_z(0, nullptr, 0),
                                  reinterpret_cast<const Bytef*>(part.data()), part.size());
    EXPECT_EQ(store::FileChecksum::of(part),
              (store::FileChecksum{length, static_cast<uint32_t>(whole)}))
        << length;
  }
}

TEST(ChunkLineageKeyTest, Table) {
  struct Case {
    std::string doc_id;
    uint64_t start_line;
    uint64_t end_line;
    std::string heading;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"doc:1", 3, 9, "  Setup Guide ", "doc:1::3::9::setup guide"},
      {"doc:1", 1, 1, "\t Inner  Space\n", "doc:1::1::1::inner  space"},
      // No-break and ideographic spaces are Unicode white space too.
      {"d", 2, 4, "\u00a0\u3000Title\u2003", "d::2::4::title"},
      {"d", 5, 6, "\u00dcBER Stra\u00dfe", "d::5::6::\u00fcber stra\u00dfe"},
      {"d", 0, 0, "", "d::0::0::"},
  };
  for (const Case& c : cases) {
    records::SectionChunk chunk;
    chunk.heading = c.heading;
    chunk.start_line = c.start_line;
    chunk.end_line = c.end_line;
    chunk.content = "content is not part of the key";
    EXPECT_EQ(pipeline::store::chunk_lineage_key(c.doc_id, chunk), c.expected) << c.heading;
  }
}

TEST(StoreFilesTest, InMemoryPathsTouchNothing) {
  // Default paths name no directory, which is how a store in memory is told apart: every write
  // below must then succeed without doing anything.
  const store::StorePaths none;
  config::PipelineOptions options;
  EXPECT_TRUE(pipeline::store::ensure_store_metadata(none, options.index_location).ok());
  EXPECT_TRUE(pipeline::store::persist_store_metadata(none, options.index_location).ok());
  EXPECT_TRUE(pipeline::store::persist_semantic_state(none, nullptr, {}, {}).ok());
  // Neither string is JSON that a load could read back. The call still succeeds, as there is
  // nowhere to write them.
  EXPECT_TRUE(pipeline::store::persist_prepared_semantic_state(
                  none, pipeline::store::PreparedSemanticState{"x", "y", {}})
                  .ok());
  EXPECT_FALSE(pipeline::store::chunk_lifecycle_path(none).has_value());
  auto loaded = pipeline::store::load_semantic_state(none, options);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->records.empty());
  EXPECT_TRUE(loaded->source_documents.empty());
  EXPECT_TRUE(loaded->chunk_lifecycle.empty());
  EXPECT_EQ(loaded->index, nullptr);
  // An empty state has no index, yet asks for no rebuild, because there are no records to build
  // one from.
  EXPECT_FALSE(loaded->index_rebuild_needed);
}

TEST(StoreFilesTest, OpeningANewDirectoryWritesOnlyTheMetadata) {
  kelvarin::testing::TempDir dir("store-files");
  // Neither `a` nor `b` exists, so the call has to create the missing parents as well as the root.
  const fs::path root = dir.path() / "a" / "b";
  const store::StorePaths paths = under(root);
  ASSERT_TRUE(pipeline::store::ensure_store_metadata(paths, explicit_at(root)).ok());
  EXPECT_EQ(read_file(root / "metadata.json"), kExplicitMetadata);
  EXPECT_FALSE(fs::exists(root / "semantic"));
  EXPECT_FALSE(fs::exists(root / "lexical"));

  // No records file yet: the empty state, no warning.
  ::testing::internal::CaptureStderr();
  // The metadata is there by now but `semantic/` is not. That is the normal state of a new store
  // and must not be reported as damage.
  auto loaded = pipeline::store::load_semantic_state(paths, config::PipelineOptions{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->records.empty());
  EXPECT_FALSE(loaded->index_rebuild_needed);
}

TEST(StoreFilesTest, MetadataChecks) {
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> error;  // "{path}" stands for the file's path
  };
  // The columns are positions in the one-line text. A missing field is noticed at the closing
  // brace: the text without `crate_version` is 82 characters long, hence column 82, and the
  // checksum entry without `crc32` closes at column 157. An array is read as fields by position,
  // so `[1]` fails for having one element instead of four.
  const std::vector<Case> cases = {
      {"current", kExplicitMetadata, std::nullopt},
      {"other release and location pass",
       R"({"schema_version":1,"layout_version":"index-store-v1","crate_version":"0.1.0",)"
       R"("index_location":"under_corpus_root","extra":true})",
       std::nullopt},
      {"schema",
       R"({"schema_version":2,"layout_version":"index-store-v1","crate_version":"0.6.0",)"
       R"("index_location":"explicit"})",
       "index schema mismatch at {path}: found 2, expected 1"},
      {"layout",
       R"({"schema_version":1,"layout_version":"index-store-v0","crate_version":"0.6.0",)"
       R"("index_location":"explicit"})",
       "index layout mismatch at {path}: found index-store-v0, expected index-store-v1"},
      {"schema reported before layout",
       R"({"schema_version":7,"layout_version":"x","crate_version":"0.6.0",)"
       R"("index_location":"explicit"})",
       "index schema mismatch at {path}: found 7, expected 1"},
      {"missing key",
       R"({"schema_version":1,"layout_version":"index-store-v1","index_location":"explicit"})",
       "reading {path}: missing field `crate_version` at line 1 column 82"},
      {"wrong kind", "[1]",
       "reading {path}: invalid length 1, expected struct StoreMetadata with 4 elements at "
       "line 1 column 3"},
      {"not a key", "{1}", "reading {path}: key must be a string at line 1 column 2"},
      {"checksums of the wrong kind",
       R"({"schema_version":1,"layout_version":"index-store-v1","crate_version":"0.6.0",)"
       R"("index_location":"explicit","file_checksums":{"semantic/core.bin":[{"length":1}]}})",
       "reading {path}: missing field `crc32` at line 1 column 157"},
  };
  for (const Case& c : cases) {
    kelvarin::testing::TempDir dir("store-meta");
    const store::StorePaths paths = under(dir.path());
    const fs::path file = dir.path() / "metadata.json";
    write_file(file, c.content);
    auto status = pipeline::store::ensure_store_metadata(paths, explicit_at(dir.path()));
    if (!c.error) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().to_string();
      EXPECT_EQ(read_file(file), c.content) << c.name << ": a passing file is left as it is";
      continue;
    }
    ASSERT_FALSE(status.ok()) << c.name;
    std::string expected = *c.error;
    // The temporary path differs on each run, so the expected text carries a mark of 6 characters
    // that is replaced by the real path. Only the first mark is replaced, as no message has two.
    if (auto at = expected.find("{path}"); at != std::string::npos)
      expected.replace(at, 6, file.string());
    EXPECT_EQ(status.error().to_string(), expected) << c.name;
    EXPECT_EQ(read_file(file), c.content) << c.name << ": a refused file is never rewritten";
  }
}

TEST(StoreFilesTest, PersistRewritesReleaseAndLocation) {
  kelvarin::testing::TempDir dir("store-meta");
  const store::StorePaths paths = under(dir.path());
  write_file(dir.path() / "metadata.json",
             R"({"schema_version":1,"layout_version":"index-store-v1","crate_version":"0.1.0",)"
             R"("index_location":"in_memory"})");
  // The check accepts another release and another location without correcting them. It is the
  // persist after it that brings the file up to date.
  ASSERT_TRUE(pipeline::store::ensure_store_metadata(paths, explicit_at(dir.path())).ok());
  ASSERT_TRUE(pipeline::store::persist_store_metadata(paths, explicit_at(dir.path())).ok());
  EXPECT_EQ(read_file(dir.path() / "metadata.json"), kExplicitMetadata);
}

// Only a file that does not exist counts as missing: anything else at the path fails the open and
// stays as it was.
TEST(StoreFilesTest, UnreadableStoreFilesFailInsteadOfCountingAsMissing) {
  struct Case {
    std::string name;
    std::string file;  // relative to the root
    bool fifo;         // else a directory
  };
  const std::vector<Case> cases = {
      {"directory at metadata.json", "metadata.json", false},
      {"fifo at metadata.json", "metadata.json", true},
      {"directory at records.json", "semantic/records.json", false},
      {"fifo at records.json", "semantic/records.json", true},
  };
  for (const Case& c : cases) {
    kelvarin::testing::TempDir dir("store-odd");
    const store::StorePaths paths = under(dir.path());
    const fs::path target = dir.path() / c.file;
    // For `metadata.json` the parent is the root, which exists already, so this does nothing. For
    // `records.json` it makes `semantic/`.
    fs::create_directories(target.parent_path());
    if (c.fifo) {
      // Opening a fifo for reading normally waits for a writer, and there is none here, so code
      // that opened it like a plain file would hang the test instead of failing it.
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0) << c.name;
    } else {
      fs::create_directories(target);
    }
    // Where the failure comes from depends on the case. An odd `metadata.json` is refused here,
    // while an odd `records.json` lets this step pass, since the metadata is merely absent, and is
    // refused by the load.
    auto status = pipeline::store::ensure_store_metadata(paths, explicit_at(dir.path()));
    if (status.ok()) {
      auto loaded = pipeline::store::load_semantic_state(paths, config::PipelineOptions{});
      ASSERT_FALSE(loaded.ok()) << c.name;
      // A not-found code would read as a store without records yet, and the next persist could
      // then replace whatever is at the path.
      EXPECT_NE(loaded.error().code(), ErrorCode::kNotFound) << c.name;
      EXPECT_NE(loaded.error().to_string().find(target.string()), std::string::npos) << c.name;
    } else {
      EXPECT_NE(status.error().code(), ErrorCode::kNotFound) << c.name;
    }
    EXPECT_EQ(fs::is_fifo(target), c.fifo) << c.name;
    EXPECT_EQ(fs::is_directory(target), !c.fifo) << c.name;
  }
}

TEST(StoreFilesTest, RecordsFileVersionChecks) {
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"schema", R"({"schema_version":2,"layout_version":"index-store-v1","records":[]})",
       "semantic record schema mismatch at {path}: found 2, expected 1"},
      {"layout", R"({"schema_version":1,"layout_version":"v0","records":[]})",
       "semantic record layout mismatch at {path}: found v0, expected index-store-v1"},
      {"schema before layout", R"({"schema_version":3,"layout_version":"v0","records":[]})",
       "semantic record schema mismatch at {path}: found 3, expected 1"},
  };
  // No metadata file is written in these cases: the records file carries its own two versions, and
  // the load checks them by itself.
  for (const Case& c : cases) {
    kelvarin::testing::TempDir dir("store-records");
    const store::StorePaths paths = under(dir.path());
    const fs::path file = dir.path() / "semantic" / "records.json";
    fs::create_directories(file.parent_path());
    write_file(file, c.content);
    auto loaded = pipeline::store::load_semantic_state(paths, config::PipelineOptions{});
    ASSERT_FALSE(loaded.ok()) << c.name;
    std::string expected = c.error;
    expected.replace(expected.find("{path}"), 6, file.string());
    EXPECT_EQ(loaded.error().to_string(), expected) << c.name;
  }
}

// The ids go in as b, B, a and must come out as B, a, b, because the byte of `B` (0x42) is below
// those of `a` (0x61) and `b` (0x62). Sorting without regard to case would give another list.
TEST(StoreFilesTest, SingleSnapshotInspectionListsIdsInByteOrder) {
  std::vector<records::DocRecord> records(3);
  records[0].doc_id = "b";
  records[1].doc_id = "B";
  records[2].doc_id = "a";
  // The lexical part is skipped because the inspection asks for document ids and counts, which the
  // records give without it.
  auto index = std::make_shared<const index::model::MemoryIndex>(
      index::model::MemoryIndex::from_records_internal(
          records, {.lexical_build = index::model::LexicalBuild::kSkip}));
  const config::MemoryIndexSnapshot snapshot{config::MemoryIndexSnapshot::Single{index}};
  const pipeline::store::MemoryIndexSnapshotInspection inspection =
      pipeline::store::inspect_memory_index_snapshot(snapshot);
  // A whole expected value is compared, so a field not set here must also have its default in the
  // result.
  pipeline::store::MemoryIndexSnapshotInspection expected;
  expected.layout = "single";
  expected.segment_count = 1;
  expected.global_document_count = 3;
  pipeline::store::MemoryIndexSegmentInspection segment;
  segment.segment_id = "global";
  segment.document_count = 3;
  segment.doc_ids = {"B", "a", "b"};
  expected.segments = {segment};
  EXPECT_EQ(inspection, expected);
}

}  // namespace
}  // namespace kelvarin::pipeline::persistence
