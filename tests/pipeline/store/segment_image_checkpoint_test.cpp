// A checkpoint writes the images of the segments whose records changed and leaves every other
// image file as it is; an image is tied to its segment's records by the digest its manifest entry
// carries, and an image of the older form (tied to the whole records file) still opens.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "index/core_file.hpp"
#include "index/model/query_image.hpp"
#include "pipeline/store/files.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/open_options.hpp"
#include "pipeline/store/segment_images.hpp"
#include "pipeline/store/store_support.hpp"
#include "query/query_plan.hpp"
#include "segments/model/manifest.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::pipeline::store {
namespace {
namespace image_checkpoint {

namespace fs = std::filesystem;
using testing::doc;
using testing::read_file;
using testing::write_file;
using Hits = std::vector<std::pair<std::string, float>>;

constexpr int64_t kT0 = 1740821400250;  // 2025-03-01T09:30:00.250Z
constexpr int kGroups = 24;

const std::vector<std::string>& queries() {
  static const std::vector<std::string> all = {"jazz concerts day 4", "garden planting",
                                               "budget planning in group 7", "chess", "storage"};
  return all;
}

std::vector<Hits> answers(const IndexStore& store) {
  return testing::answers(store, queries());
}

// Three documents in each of kGroups groups: as many segments.
std::map<std::string, records::source::SourceDocument> many_segments() {
  static const std::vector<std::string> topics = {"jazz concerts", "garden planting",
                                                  "budget planning", "chess tournament"};
  std::map<std::string, records::source::SourceDocument> out;
  for (int i = 0; i < kGroups * 3; ++i) {
    const int g = i % kGroups;
    const std::string id = fmt::format("doc-{:03}", i);
    out[id] = doc(id,
                  fmt::format("# Note {}\nIn group {} we talked about {} on day {}.", i, g,
                              topics[static_cast<size_t>(g) % topics.size()], i % 9),
                  fmt::format("2024-05-{:02}", 1 + i % 20), fmt::format("g{}", g));
  }
  return out;
}

IndexStore fresh_build(const std::map<std::string, records::source::SourceDocument>& documents) {
  IndexStore fresh = IndexStore::new_(segmented_store_options());
  for (const auto& [id, d] : documents)
    fresh.upsert(d);
  EXPECT_TRUE(fresh.refresh_internal(false).ok());
  return fresh;
}

// Each image file by name: its inode and bytes.
std::map<std::string, std::pair<ino_t, std::string>> images_of(const fs::path& root) {
  std::map<std::string, std::pair<ino_t, std::string>> out;
  const fs::path dir = root / kSegmentImagesDir;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) continue;
    struct stat status {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &status), 0) << name;
    out[name] = {status.st_ino, read_file(entry.path())};
  }
  return out;
}

std::string image_name(const std::string& segment_id) {
  return fs::path(segment_image_file(segment_id)).filename().string();
}

// Every image file is listed in metadata.json with the content it holds.
void expect_images_listed(const fs::path& root) {
  auto metadata = StoreMetadata::from_json(read_file(root / "metadata.json"));
  ASSERT_TRUE(metadata.ok());
  for (const auto& [name, image] : images_of(root)) {
    const std::string file = fmt::format("{}/{}", kSegmentImagesDir, name);
    const std::vector<FileChecksum>* listed = listed_checksums(metadata->file_checksums, file);
    ASSERT_NE(listed, nullptr) << file;
    EXPECT_NE(std::find(listed->begin(), listed->end(), FileChecksum::of(image.second)),
              listed->end())
        << file;
  }
}

using Documents = std::map<std::string, records::source::SourceDocument>;

// The document `id` with `more` text, stored in the store and in `documents`.
void edit(IndexStore& store, Documents& documents, const std::string& id, std::string_view more) {
  records::source::SourceDocument d = documents.at(id);
  d.content += more;
  d.doc_length = d.content.size();
  documents[id] = d;
  store.upsert(std::move(d));
}

// A store opened, with what it printed while it opened.
struct Opened {
  Result<IndexStore> store;
  std::string warnings;
};
Opened open_store(const fs::path& root, bool for_reading = false) {
  ::testing::internal::CaptureStderr();
  auto store = for_reading ? IndexStore::at_path_for_reading(root)
                           : IndexStore::at_path(root, segmented_store_options());
  return {std::move(store), ::testing::internal::GetCapturedStderr()};
}

// The same records and answers as a fresh build of the documents.
void expect_as_built(const IndexStore& store, const Documents& documents) {
  const IndexStore fresh = fresh_build(documents);
  EXPECT_EQ(store.record_map(), fresh.record_map());
  EXPECT_EQ(answers(store), answers(fresh));
}

// Opens the store with no warning, needing no persist, answering as a fresh build.
void expect_reopens_as(const fs::path& root, const Documents& documents) {
  Opened reopened = open_store(root);
  EXPECT_EQ(reopened.warnings, "");
  ASSERT_TRUE(reopened.store.ok()) << reopened.store.error().to_string();
  EXPECT_FALSE(reopened.store->persist_dirty());
  expect_as_built(*reopened.store, documents);
}

// A byte in the middle of the file flipped, its length kept.
void flip_a_byte(const fs::path& file) {
  std::string bytes = read_file(file);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  write_file(file, bytes);
}

// Every test runs at one fixed time, so that stores written twice are written alike.
class SegmentImageCheckpointTest : public ::testing::Test {
 private:
  common::clock::FixedClock clock_{common::clock::from_unix_millis(kT0)};
  common::clock::ScopedClockOverride use_{clock_};
};

// After one change, a checkpoint (either way of writing) rewrites the images of the segments the
// change touched and no other: every other image file keeps its inode and bytes, and the store
// reopens, without reading its records file, as a fresh build of its documents.
TEST_F(SegmentImageCheckpointTest, OnlyTheImagesOfChangedSegmentsAreWritten) {
  struct Case {
    std::string name;
    std::function<void(IndexStore&, Documents&)> change;
    std::set<std::string> rewritten;  // segment ids
    std::set<std::string> removed;    // segment ids
  };
  const auto upsert = [](IndexStore& store, Documents& documents,
                         records::source::SourceDocument d) {
    documents[d.doc_id] = d;
    store.upsert(std::move(d));
  };
  const std::vector<Case> cases = {
      {"one document edited",
       [&](IndexStore& store, Documents& documents) {
         edit(store, documents, "doc-007", " The storage moved to Postgres.");
       },
       {"g7"},
       {}},
      {"one document added",
       [&](IndexStore& store, Documents& documents) {
         upsert(store, documents,
                doc("doc-900", "# Storage\nWe use Postgres for storage.", "2024-05-21", "g3"));
       },
       {"g3"},
       {}},
      {"one document removed",
       [&](IndexStore& store, Documents& documents) {
         store.remove("doc-011");
         documents.erase("doc-011");
       },
       {"g11"},
       {}},
      {"a new segment",
       [&](IndexStore& store, Documents& documents) {
         upsert(store, documents,
                doc("doc-901", "# Chess\nA chess storage problem.", "2024-05-22", "g-new"));
       },
       {"g-new"},
       {}},
      {"a segment emptied",
       [&](IndexStore& store, Documents& documents) {
         for (const char* id : {"doc-005", "doc-029", "doc-053"}) {
           store.remove(id);
           documents.erase(id);
         }
       },
       {},
       {"g5"}},
  };
  for (const bool checkpoint : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, checkpoint ? "checkpoint" : "refresh"));
      kelvarin::testing::TempDir dir("image-checkpoint");
      Documents documents = many_segments();
      IndexStore store =
          testing::persisted_store(dir.path(), segmented_store_options(), testing::values_of(documents));
      const auto before = images_of(dir.path());
      ASSERT_EQ(before.size(), static_cast<size_t>(kGroups));

      c.change(store, documents);
      ASSERT_NO_FATAL_FAILURE(testing::write_edits(store, checkpoint));
      const auto after = images_of(dir.path());
      std::set<std::string> changed;
      for (const auto& [name, image] : after) {
        const auto old = before.find(name);
        if (old == before.end() || old->second != image) changed.insert(name);
      }
      std::set<std::string> gone;
      for (const auto& [name, image] : before) {
        if (!after.contains(name)) gone.insert(name);
      }
      std::set<std::string> expected_changed;
      for (const std::string& id : c.rewritten)
        expected_changed.insert(image_name(id));
      std::set<std::string> expected_gone;
      for (const std::string& id : c.removed)
        expected_gone.insert(image_name(id));
      EXPECT_EQ(changed, expected_changed);
      EXPECT_EQ(gone, expected_gone);
      expect_images_listed(dir.path());

      // A second checkpoint after another change in the same segment writes that one again.
      if (!c.rewritten.empty() && c.rewritten != std::set<std::string>{"g-new"}) {
        const std::string group = *c.rewritten.begin();
        upsert(store, documents,
               doc("doc-950", "# Jazz\nMore jazz concerts on day 4.", "2024-05-23", group));
        ASSERT_NO_FATAL_FAILURE(testing::write_edits(store, checkpoint));
        const auto again = images_of(dir.path());
        std::set<std::string> changed_again;
        for (const auto& [name, image] : again) {
          if (after.at(name) != image) changed_again.insert(name);
        }
        EXPECT_EQ(changed_again, std::set<std::string>{image_name(group)});
      }
      // The records file can only be read when the images do not give the records back.
      flip_a_byte(dir.path() / "semantic" / "records.json");
      expect_reopens_as(dir.path(), documents);
    }
  }
}

// The image of a segment as an earlier checkpoint wrote it, put back in place and listed in
// metadata.json, holds other records than its manifest entry's digest: it is not used (one
// warning naming it), the segment is rebuilt from the records with the same answers, and the next
// persist writes the image again.
TEST_F(SegmentImageCheckpointTest, AnImageOfOtherRecordsOfItsSegmentIsNotUsed) {
  kelvarin::testing::TempDir dir("image-other-records");
  auto documents = many_segments();
  const fs::path victim = dir.path() / segment_image_file("g7");
  std::string earlier;
  {
    IndexStore store =
        testing::persisted_store(dir.path(), segmented_store_options(), testing::values_of(documents));
    earlier = read_file(victim);
    edit(store, documents, "doc-007", " The storage moved to Postgres.");
    ASSERT_TRUE(store.refresh_internal(true).ok());
  }
  ASSERT_NE(read_file(victim), earlier);
  write_file(victim, earlier);
  auto metadata = StoreMetadata::from_json(read_file(dir.path() / "metadata.json"));
  ASSERT_TRUE(metadata.ok());
  metadata->file_checksums[segment_image_file("g7")] = {FileChecksum::of(earlier)};
  write_file(dir.path() / "metadata.json", metadata->to_json_pretty());

  for (const bool for_reading : {true, false}) {
    SCOPED_TRACE(for_reading ? "reader" : "owner");
    const auto tree = testing::tree_of(dir.path());
    auto [store, warnings] = open_store(dir.path(), for_reading);
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
    EXPECT_NE(warnings.find("warning: " + victim.string() +
                            ": the image was written with other records; rebuilding from records"),
              std::string::npos)
        << warnings;
    expect_as_built(*store, documents);
    if (for_reading) {
      ASSERT_TRUE(store->refresh_internal(true).ok());
      EXPECT_EQ(testing::tree_of(dir.path()), tree);
      continue;
    }
    EXPECT_TRUE(store->persist_dirty());
    const auto before = images_of(dir.path());
    ASSERT_TRUE(store->refresh_internal(true).ok());
    const auto after = images_of(dir.path());
    for (const auto& [name, image] : after) {
      if (name == victim.filename().string()) {
        EXPECT_NE(image, before.at(name));
      } else {
        EXPECT_EQ(image, before.at(name)) << name;
      }
    }
  }
  expect_reopens_as(dir.path(), documents);
}

// A crash between the renames of a checkpoint leaves the new records file beside the previous
// manifest and the previous image of the segment that changed, all of which metadata.json allows.
// That manifest's digests are not of the records file there: no image is taken for its records,
// and the store answers as its new records do.
TEST_F(SegmentImageCheckpointTest, AManifestOfTheRecordsFileBeforeTiesNoImage) {
  kelvarin::testing::TempDir dir("image-crash-between-renames");
  auto documents = many_segments();
  const fs::path manifest = dir.path() / "semantic" / "segments.json";
  const fs::path victim = dir.path() / segment_image_file("g7");
  std::string manifest_before;
  std::string image_before;
  {
    IndexStore store =
        testing::persisted_store(dir.path(), segmented_store_options(), testing::values_of(documents));
    manifest_before = read_file(manifest);
    image_before = read_file(victim);
    edit(store, documents, "doc-007", " The storage moved to Postgres.");
    ASSERT_NO_FATAL_FAILURE(testing::write_edits(store, /*checkpoint=*/true));
  }
  write_file(manifest, manifest_before);
  write_file(victim, image_before);

  auto [store, warnings] = open_store(dir.path());
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  EXPECT_NE(warnings.find(victim.string() + ": the image was written with other records"),
            std::string::npos)
      << warnings;
  expect_as_built(*store, documents);
  EXPECT_TRUE(store->persist_dirty());
  ASSERT_TRUE(store->refresh_internal(true).ok());
  expect_images_listed(dir.path());
  expect_reopens_as(dir.path(), documents);
}

// The store's section of an image as an older build wrote it: tied to the whole records file.
std::string older_tie(std::span<const uint8_t> tie, const FileChecksum& records) {
  index::core_file::Decoder d(tie);
  std::string empty;
  uint64_t version = 0;
  std::string segment_id;
  uint64_t length = 0;
  uint32_t crc = 0;
  std::string directory;
  uint64_t count = 0;
  EXPECT_TRUE(d.read_text(empty) && empty.empty() && d.read_u64(version) &&
              d.read_text(segment_id) && d.read_u64(length) && d.read_u32(crc) &&
              d.read_text(directory) && d.read_u64(count));
  std::vector<uint8_t> out;
  index::core_file::Encoder e(out);
  e.text(segment_id);
  e.unsigned_int(records.length);
  e.unsigned_int(records.crc32);
  e.text(directory);
  e.unsigned_int(count);
  for (uint64_t i = 0; i < count; ++i) {
    std::string doc_id;
    EXPECT_TRUE(d.read_text(doc_id));
    e.text(doc_id);
  }
  return std::string(out.begin(), out.end());
}

// Turns the store into one an older build wrote: images tied to the whole records file, a
// manifest without digests, metadata.json listing those files.
void as_an_older_build_wrote_it(const fs::path& root) {
  auto metadata = StoreMetadata::from_json(read_file(root / "metadata.json"));
  ASSERT_TRUE(metadata.ok());
  const FileChecksum records = FileChecksum::of(read_file(root / "semantic" / "records.json"));
  for (const auto& entry : fs::directory_iterator(root / kSegmentImagesDir)) {
    auto image = index::model::QueryImage::open(entry.path().string());
    ASSERT_TRUE(image.ok()) << image.error().to_string();
    const auto section = (*image)->attachment(index::model::kFirstAttachmentId);
    ASSERT_TRUE(section.has_value());
    auto bytes =
        (*image)->with_attachment(index::model::kFirstAttachmentId, older_tie(*section, records));
    ASSERT_TRUE(bytes.ok());
    const std::string written(bytes->begin(), bytes->end());
    image->reset();
    write_file(entry.path(), written);
    metadata->file_checksums[fmt::format("{}/{}", kSegmentImagesDir,
                                         entry.path().filename().string())] = {
        FileChecksum::of(written)};
  }
  auto manifest =
      segments::model::SegmentManifest::from_json(read_file(root / "semantic" / "segments.json"));
  ASSERT_TRUE(manifest.ok());
  manifest->records_file.reset();
  for (segments::model::SegmentManifestEntry& entry : manifest->segments)
    entry.records.reset();
  const std::string manifest_json = manifest->to_json_pretty();
  write_file(root / "semantic" / "segments.json", manifest_json);
  metadata->file_checksums[std::string(kSegmentManifestFile)] = {FileChecksum::of(manifest_json)};
  write_file(root / "metadata.json", metadata->to_json_pretty());
}

// A store whose images an older build tied to the whole records file opens from them, without a
// word and with the same answers (a reader writing nothing); the next persist writes every image
// with its segment's tie and the manifest with the digests, and the open after that needs none.
TEST_F(SegmentImageCheckpointTest, ImagesTiedToTheRecordsFileOpenAndGainTheirSegmentsTie) {
  kelvarin::testing::TempDir dir("image-older-tie");
  const auto documents = many_segments();
  testing::persisted_store(dir.path(), segmented_store_options(), testing::values_of(documents));
  as_an_older_build_wrote_it(dir.path());

  // The images give the records back: a damaged records file is not read.
  const fs::path records = dir.path() / "semantic" / "records.json";
  const std::string records_bytes = read_file(records);
  flip_a_byte(records);
  {
    const auto tree = testing::tree_of(dir.path());
    auto [reader, warnings] = open_store(dir.path(), /*for_reading=*/true);
    EXPECT_EQ(warnings, "");
    ASSERT_TRUE(reader.ok()) << reader.error().to_string();
    expect_as_built(*reader, documents);
    ASSERT_TRUE(reader->refresh_internal(true).ok());
    EXPECT_EQ(testing::tree_of(dir.path()), tree);
  }
  write_file(records, records_bytes);

  const auto before = images_of(dir.path());
  {
    auto [store, warnings] = open_store(dir.path());
    EXPECT_EQ(warnings, "");
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    expect_as_built(*store, documents);
    EXPECT_TRUE(store->persist_dirty());
    ASSERT_TRUE(store->refresh_internal(true).ok());
  }
  const auto after = images_of(dir.path());
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [name, image] : after)
    EXPECT_NE(image.second, before.at(name).second) << name;
  auto manifest = segments::model::SegmentManifest::from_json(
      read_file(dir.path() / "semantic" / "segments.json"));
  ASSERT_TRUE(manifest.ok());
  EXPECT_TRUE(manifest->records_file.has_value());
  for (const segments::model::SegmentManifestEntry& entry : manifest->segments)
    EXPECT_TRUE(entry.records.has_value()) << entry.segment_id;
  expect_images_listed(dir.path());
  expect_reopens_as(dir.path(), documents);
}

// A checkpoint prepared before the store wrote the files of a later edit finds one of the images
// it meant to keep replaced: it encodes that image after all, and the files it leaves open
// without a word as its own documents.
TEST_F(SegmentImageCheckpointTest, AKeptImageReplacedSinceIsWrittenAfterAll) {
  kelvarin::testing::TempDir dir("image-kept-replaced");
  auto documents = many_segments();
  IndexStore store =
      testing::persisted_store(dir.path(), segmented_store_options(), testing::values_of(documents));
  edit(store, documents, "doc-007", " The storage moved to Postgres.");
  auto view = store.publication_build_view();
  ASSERT_TRUE(view.ok());
  ASSERT_TRUE(view->build_prepared_snapshot().ok());
  auto payload = view->prepare_checkpoint();
  ASSERT_TRUE(payload.ok());
  const auto kept =
      std::find_if(payload->segment_images.begin(), payload->segment_images.end(),
                   [](const SegmentImageFile& image) { return image.segment_id == "g3"; });
  ASSERT_NE(kept, payload->segment_images.end());
  EXPECT_TRUE(kept->kept);

  // The owner writes an edit of g3 first; the view's checkpoint then writes the view's documents.
  Documents owners = documents;
  edit(store, owners, "doc-003", " Chess on day 4.");
  ASSERT_TRUE(store.refresh_internal(true).ok());
  ASSERT_TRUE(store.checkpoint_publication_view(*view, *payload).ok());

  expect_images_listed(dir.path());
  expect_reopens_as(dir.path(), documents);
}

}  // namespace image_checkpoint
}  // namespace
}  // namespace kelvarin::pipeline::store
