#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "pipeline/store/files.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/open_options.hpp"
#include "pipeline/store/records.hpp"
#include "pipeline/store/segment_images.hpp"
#include "pipeline/store/store_support.hpp"
#include "segments/model/manifest.hpp"
#include "segments/segmented.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::pipeline::store {
namespace {

namespace fs = std::filesystem;

// The records as the records file gives them back.
RecordMap through_the_records_file(const RecordMap& records) {
  auto prepared = prepare_semantic_state(nullptr, records, {});
  EXPECT_TRUE(prepared.ok());
  auto file = PersistedSemanticRecords::from_json(prepared->records_json);
  EXPECT_TRUE(file.ok()) << file.error().to_string();
  RecordMap out;
  for (PersistedDocRecord& record : file->records) {
    std::string doc_id = record.doc_id;
    out.emplace(std::move(doc_id), std::move(record).into_doc_record());
  }
  return out;
}

// The index of a segment gives a record without chunks one made of its whole content, and keeps
// an embedding's infinities and NaN, which the records file does not: the records an image gives
// back are still those of the records file it is tied to. An image tied to other records gives
// none.
TEST(SegmentImagesTest, AnImageGivesBackTheRecordsOfItsRecordsFile) {
  IndexStore built = IndexStore::new_(segmented_store_options());
  for (const auto& d : testing::segmented_fixture_documents())
    built.upsert(d);
  ASSERT_TRUE(built.refresh_internal(false).ok());
  RecordMap records = built.record_map();
  records.at("doc-03").section_chunks.clear();
  records.at("doc-11").section_chunks.clear();
  const float inf = std::numeric_limits<float>::infinity();
  records.at("doc-04").embedding = std::vector<float>{0.5f, std::nanf(""), inf, -inf};
  const std::set<std::string> chunkless = {"doc-03", "doc-11"};

  kelvarin::testing::TempDir dir("segment-images");
  StorePaths paths;
  paths.root = dir.path();
  std::vector<records::DocRecord> sorted;
  for (const auto& [id, record] : records)
    sorted.push_back(record);
  const auto index =
      segments::segmented::SegmentedMemoryIndex::from_records_by_group_id_with_lexical_root(
          sorted, 0, (dir.path() / "segment-lexical").string());
  const FileChecksum tie{12345, 678};
  const std::vector<SegmentImageFile> images = encode_segment_images(index, tie, chunkless);
  ASSERT_EQ(images.size(), index.segments.size());
  fs::create_directories(dir.path() / kSegmentImagesDir);
  for (const SegmentImageFile& image : images) {
    testing::write_file(dir.path() / image.file,
                        std::string(image.bytes.begin(), image.bytes.end()));
  }

  const RecordMap expected = through_the_records_file(records);
  RecordMap given;
  for (const segments::model::SegmentManifestEntry& entry : index.manifest().segments) {
    SCOPED_TRACE(entry.segment_id);
    const CheckedSegmentImage checked = check_segment_image(paths, entry, {}, tie);
    ASSERT_FALSE(checked.problem.has_value()) << *checked.problem;
    auto taken = segment_image_records(checked);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->size(), entry.doc_ids.size());
    for (records::DocRecord& record : *taken) {
      std::string doc_id = record.doc_id;
      given.emplace(std::move(doc_id), std::move(record));
    }

    const CheckedSegmentImage other =
        check_segment_image(paths, entry, {}, FileChecksum{12345, 679});
    ASSERT_TRUE(other.problem.has_value());
    EXPECT_NE(other.problem->find("the image was written with other records"), std::string::npos)
        << *other.problem;
    EXPECT_FALSE(segment_image_records(other).has_value());
  }
  EXPECT_TRUE(given.at("doc-03").section_chunks.empty());
  EXPECT_EQ(given, expected);
}

}  // namespace
}  // namespace kelvarin::pipeline::store
