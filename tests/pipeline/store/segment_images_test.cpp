#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/atomic_write.hpp"
#include "common/crc32c.hpp"
#include "pipeline/persistence.hpp"
#include "pipeline/store/files.hpp"
#include "pipeline/store/image_documents.hpp"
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
// back are still those of the records file its segment's digest was taken from. An image whose
// digest is not its entry's, or whose manifest was written with another records file, gives none.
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
  auto prepared = prepare_semantic_state(nullptr, records, {});
  ASSERT_TRUE(prepared.ok());
  const FileChecksum records_file = prepared->checksums.at(std::string(kRecordsFile)).front();
  segments::model::SegmentManifest manifest = index.manifest();
  add_records_digests(manifest, *prepared);
  const std::vector<SegmentImageFile> images =
      encode_segment_images(index, manifest, chunkless, {});
  ASSERT_EQ(images.size(), index.segments.size());
  fs::create_directories(dir.path() / kSegmentImagesDir);
  for (const SegmentImageFile& image : images) {
    testing::write_file(dir.path() / image.file,
                        std::string(image.bytes.begin(), image.bytes.end()));
  }

  const RecordMap expected = through_the_records_file(records);
  std::vector<ImageDocuments::Segment> segments;
  for (const segments::model::SegmentManifestEntry& entry : manifest.segments) {
    SCOPED_TRACE(entry.segment_id);
    const CheckedSegmentImage checked = check_segment_image(paths, entry, {}, records_file, true);
    ASSERT_FALSE(checked.problem.has_value()) << *checked.problem;
    ASSERT_TRUE(checked.index && checked.chunkless);
    EXPECT_EQ(checked.doc_ids, entry.doc_ids);
    segments.push_back({checked.index->docs(), checked.doc_ids, *checked.chunkless});

    // An entry of other records, or of a manifest written with another records file.
    segments::model::SegmentManifestEntry changed = entry;
    changed.records->crc32c ^= 1;
    for (const auto& [other_entry, fits] : {std::pair(changed, true), std::pair(entry, false)}) {
      const CheckedSegmentImage other =
          check_segment_image(paths, other_entry, {}, records_file, fits);
      ASSERT_TRUE(other.problem.has_value());
      EXPECT_NE(other.problem->find("the image was written with other records"), std::string::npos)
          << *other.problem;
      EXPECT_FALSE(other.index.has_value());
    }
  }
  auto documents = ImageDocuments::make(segments);
  ASSERT_TRUE(documents.has_value());
  // One by one, as a hit reads them, and all at once, as a store that settles reads them.
  ASSERT_EQ((*documents)->size(), expected.size());
  for (const auto& [doc_id, record] : expected) {
    SCOPED_TRACE(doc_id);
    ASSERT_NE((*documents)->record(doc_id), nullptr);
    EXPECT_EQ(*(*documents)->record(doc_id), record);
    ASSERT_NE((*documents)->find(doc_id), nullptr);
    EXPECT_EQ(*(*documents)->find(doc_id), persistence::source_document_from_record(record));
  }
  EXPECT_EQ((*documents)->record("doc-none"), nullptr);
  auto parts = (*documents)->decode_all(4);
  ASSERT_TRUE(parts.has_value());
  RecordMap given;
  for (RecordsPart& part : *parts) {
    ASSERT_EQ(part.documents.size(), part.records.size());
    for (records::DocRecord& record : part.records) {
      std::string doc_id = record.doc_id;
      given.emplace(std::move(doc_id), std::move(record));
    }
  }
  EXPECT_TRUE(given.at("doc-03").section_chunks.empty());
  EXPECT_EQ(given, expected);
  // A document in two segments is in no records file.
  segments.push_back(segments.front());
  EXPECT_FALSE(ImageDocuments::make(std::move(segments)).has_value());
}

// Each record's span in the records file holds that record's JSON, in doc-id order.
void expect_spans_hold_each_record(const PreparedSemanticState& prepared,
                                   const RecordMap& records) {
  ASSERT_EQ(prepared.record_spans.size(), records.size());
  size_t n = 0;
  for (const auto& [id, record] : records) {
    const RecordSpan& span = prepared.record_spans[n++];
    ASSERT_EQ(span.doc_id, id);
    const std::string bytes = prepared.records_json.substr(span.offset, span.length);
    ASSERT_EQ(bytes, PersistedDocRecord::from_doc_record(record).to_json());
    ASSERT_EQ(span.crc32c, common::crc32c::value(bytes));
  }
}

// The records file is written record by record: its bytes are those of the whole envelope
// written at once, each record's span holds that record's JSON, and a segment's digest is the
// length and CRC-32C of its records' spans in the entry's order (none for a document not there).
TEST(SegmentImagesTest, DigestsCoverEachRecordAsTheRecordsFileWritesIt) {
  IndexStore built = IndexStore::new_(segmented_store_options());
  for (const auto& d : testing::segmented_fixture_documents())
    built.upsert(d);
  ASSERT_TRUE(built.refresh_internal(false).ok());
  const RecordMap& records = built.record_map();
  auto prepared = prepare_semantic_state(nullptr, records, built.chunk_lifecycle());
  ASSERT_TRUE(prepared.ok());

  PersistedSemanticRecords file;
  for (const auto& [id, record] : records)
    file.records.push_back(PersistedDocRecord::from_doc_record(record));
  for (const auto& [chunk_id, entry] : built.chunk_lifecycle())
    file.chunk_lifecycle.push_back(entry);
  std::sort(file.chunk_lifecycle.begin(), file.chunk_lifecycle.end(),
            [](const auto& a, const auto& b) { return a.chunk_id < b.chunk_id; });
  EXPECT_EQ(prepared->records_json, file.to_json());
  expect_spans_hold_each_record(*prepared, records);

  const std::vector<std::string> ids = {"doc-07", "doc-01", "doc-13"};
  std::string joined;
  for (const std::string& id : ids)
    joined += PersistedDocRecord::from_doc_record(records.at(id)).to_json();
  const auto digest = segment_records_digest(*prepared, ids);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest,
            (segments::model::SegmentRecordsDigest{joined.size(), common::crc32c::value(joined)}));
  const std::vector<std::string> reordered = {"doc-01", "doc-07", "doc-13"};
  EXPECT_NE(segment_records_digest(*prepared, reordered), digest);
  const std::vector<std::string> missing = {"doc-01", "doc-99"};
  EXPECT_FALSE(segment_records_digest(*prepared, missing).has_value());
}

// Records and lifecycle entries are written in blocks on several threads: a store of more than
// two blocks of each still gives the bytes of the envelope written at once, the lifecycle list
// of both files by chunk id, and each span its own record.
TEST(SegmentImagesTest, ARecordsFileOfSeveralBlocksIsTheEnvelopeWrittenAtOnce) {
  RecordMap records;
  records::ChunkLifecycleMap lifecycle;
  for (int i = 0; i < 2'500; ++i) {
    records::DocRecord record;
    record.doc_id = fmt::format("doc-{:05}", i);
    record.content = fmt::format("note {} about \"quoted\" caf\u00e9 {}", i, i * 7);
    if (i % 3 == 0) record.group_id = fmt::format("group-{}", i % 11);
    for (int c = 0; c < 4; ++c) {
      records::ChunkLifecycleMeta entry;
      entry.chunk_id = fmt::format("{}#{}", record.doc_id, 3 - c);
      entry.doc_id = record.doc_id;
      entry.lineage_key = entry.chunk_id;
      entry.version = static_cast<uint64_t>(c + 1);
      entry.is_latest = c % 2 == 0;
      entry.updated_at_ms = static_cast<uint64_t>(i);
      lifecycle.emplace(entry.chunk_id, std::move(entry));
    }
    records.emplace(record.doc_id, std::move(record));
  }
  auto prepared = prepare_semantic_state(nullptr, records, lifecycle);
  ASSERT_TRUE(prepared.ok());
  PersistedSemanticRecords file;
  for (const auto& [id, record] : records)
    file.records.push_back(PersistedDocRecord::from_doc_record(record));
  for (const auto& [chunk_id, entry] : lifecycle)
    file.chunk_lifecycle.push_back(entry);
  std::sort(file.chunk_lifecycle.begin(), file.chunk_lifecycle.end(),
            [](const auto& a, const auto& b) { return a.chunk_id < b.chunk_id; });
  EXPECT_EQ(prepared->records_json, file.to_json());
  EXPECT_EQ(prepared->chunk_lifecycle_json, records::chunk_lifecycle_to_json(file.chunk_lifecycle));
  expect_spans_hold_each_record(*prepared, records);
}

// A checkpoint copies each record that did not change since the records file it last wrote from
// that file, as long as the bytes there still have the checksum they were written with; a changed
// record, one whose bytes no longer fit and one the file lacks are encoded again.
TEST(SegmentImagesTest, UnchangedRecordsAreCopiedFromTheFileLastWritten) {
  RecordMap records;
  for (const char* id : {"doc-1", "doc-2", "doc-3", "doc-4"}) {
    records::DocRecord record;
    record.doc_id = id;
    record.content = fmt::format("the note of {}", id);
    records.emplace(id, std::move(record));
  }
  // A file whose spans hold markers rather than encodings shows where each record came from.
  std::string bytes;
  std::vector<RecordSpan> spans;
  auto add_span = [&](const std::string& id, const std::string& held, uint32_t crc) {
    spans.push_back({id, bytes.size(), held.size(), crc});
    bytes += held;
  };
  add_span("doc-0", "\"removed since\"", common::crc32c::value("\"removed since\""));
  add_span("doc-1", "\"copied\"", common::crc32c::value("\"copied\""));
  add_span("doc-2", "\"changed since\"", common::crc32c::value("\"changed since\""));
  add_span("doc-3", "\"damaged\"", common::crc32c::value("\"damaged\"") ^ 1u);
  kelvarin::testing::TempDir dir("records-copy");
  const fs::path path = dir.path() / "records.json";
  ASSERT_TRUE(
      persistence::write_bytes_file_atomic_with_permissions(path.string(), bytes, true).ok());
  EXPECT_EQ(open_written_records(path, bytes.size() + 1, spans), nullptr);
  const auto file = open_written_records(path, bytes.size(), spans);
  ASSERT_NE(file, nullptr);

  const std::unordered_map<std::string, uint64_t> changed = {{"doc-2", 7}};
  auto prepared = prepare_semantic_state(nullptr, records, {}, {file, &changed});
  ASSERT_TRUE(prepared.ok());
  ASSERT_EQ(prepared->record_spans.size(), 4u);
  std::vector<std::string> held;
  for (const RecordSpan& span : prepared->record_spans) {
    const std::string written = prepared->records_json.substr(span.offset, span.length);
    EXPECT_EQ(span.crc32c, common::crc32c::value(written));
    held.push_back(written == PersistedDocRecord::from_doc_record(records.at(span.doc_id)).to_json()
                       ? "encoded"
                       : written);
  }
  EXPECT_EQ(held, (std::vector<std::string>{"\"copied\"", "encoded", "encoded", "encoded"}));

  // A digest over copied and encoded records alike is the CRC of their bytes one after another.
  for (const std::vector<std::string>& ids :
       {std::vector<std::string>{"doc-1"}, {"doc-2", "doc-1"}, {"doc-1", "doc-3", "doc-4"}}) {
    std::string joined;
    for (const std::string& id : ids) {
      const auto span = std::find_if(prepared->record_spans.begin(), prepared->record_spans.end(),
                                     [&](const RecordSpan& s) { return s.doc_id == id; });
      ASSERT_NE(span, prepared->record_spans.end());
      joined += prepared->records_json.substr(span->offset, span->length);
    }
    EXPECT_EQ(segment_records_digest(*prepared, ids),
              (segments::model::SegmentRecordsDigest{joined.size(), common::crc32c::value(joined)}))
        << fmt::format("{}", fmt::join(ids, ","));
  }
}

// A records file streamed to a staging file as it is put together (unchanged runs copied file to
// file from the one last written, the rest encoded, the CRC-32 joined from the pieces) is, byte
// for byte, the file the same encoding holds in memory, with the same checksums and spans; a run
// whose bytes no longer hold is encoded instead, as in memory.
TEST(SegmentImagesTest, AStreamedRecordsFileIsTheFileEncodedInMemory) {
  // Records of some kilobytes each: the file spans several write-outs and checked blocks.
  RecordMap before;
  records::ChunkLifecycleMap lifecycle;
  for (int i = 0; i < 3'000; ++i) {
    records::DocRecord record;
    record.doc_id = fmt::format("doc-{:05}", i);
    record.content = fmt::format("note {} about \"quoted\" caf\u00e9 {}: {}", i, i * 7,
                                 std::string(static_cast<size_t>(2600 + i % 700), 'a' + i % 26));
    records::ChunkLifecycleMeta entry;
    entry.chunk_id = record.doc_id + "#0";
    entry.doc_id = record.doc_id;
    entry.lineage_key = entry.chunk_id;
    entry.version = 1;
    entry.updated_at_ms = static_cast<uint64_t>(i);
    lifecycle.emplace(entry.chunk_id, std::move(entry));
    before.emplace(record.doc_id, std::move(record));
  }
  auto first = prepare_semantic_state(nullptr, before, lifecycle);
  ASSERT_TRUE(first.ok());
  ASSERT_GT(first->records_json.size(), size_t{8} << 20);

  // What changed since the file was written, and how the written file is spoilt.
  struct Case {
    const char* name;
    std::vector<int> changed;  // records edited (the others are the very records written)
    std::vector<int> removed;
    std::vector<int> added;
    bool held = true;     // the file last written is there to copy from
    int damaged = -1;     // a record whose bytes in that file are spoilt
    int comma_gone = -1;  // a record whose following comma there is spoilt
  };
  const std::vector<Case> cases = {
      {"nothing to copy from", {}, {}, {}, false},
      {"nothing changed", {}, {}, {}},
      {"edits, removals and additions", {0, 17, 1'500, 2'999}, {3, 4, 2'000}, {7'000, 7'001}},
      {"the first and the last record changed", {0, 2'999}, {}, {}},
      {"a damaged record", {10}, {}, {}, true, 1'200},
      {"a comma gone", {}, {}, {}, true, -1, 2'500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvarin::testing::TempDir dir("records-streamed");
    const fs::path old_path = dir.path() / "old-records.json";
    std::string old_bytes = first->records_json;
    const auto span_of = [&](int i) { return first->record_spans.at(static_cast<size_t>(i)); };
    if (c.damaged >= 0) old_bytes[span_of(c.damaged).offset + 5] ^= 0x20;
    if (c.comma_gone >= 0) {
      const RecordSpan span = span_of(c.comma_gone);
      old_bytes[span.offset + span.length] = ' ';
    }
    ASSERT_TRUE(
        persistence::write_bytes_file_atomic_with_permissions(old_path.string(), old_bytes, true)
            .ok());
    std::shared_ptr<const WrittenRecordsFile> file;
    if (c.held) file = open_written_records(old_path, old_bytes.size(), first->record_spans);

    RecordMap records = before;
    std::unordered_map<std::string, uint64_t> changed;
    for (int i : c.changed) {
      const std::string id = fmt::format("doc-{:05}", i);
      records.at(id).content += " edited";
      changed.emplace(id, 1);
    }
    for (int i : c.removed)
      records.erase(fmt::format("doc-{:05}", i));
    for (int i : c.added) {
      records::DocRecord record;
      record.doc_id = fmt::format("doc-{:05}", i);
      record.content = "a late note";
      changed.emplace(record.doc_id, 1);
      records.emplace(record.doc_id, std::move(record));
    }
    const RecordsToCopy copy{file, &changed};
    auto in_memory = prepare_semantic_state(nullptr, records, lifecycle, copy);
    ASSERT_TRUE(in_memory.ok());
    const fs::path target = dir.path() / "semantic" / "records.json";
    auto staging = common::atomic_write::begin_staging(target.string(), true);
    ASSERT_TRUE(staging.ok());
    auto streamed = prepare_semantic_state(nullptr, records, lifecycle, copy, &*staging);
    ASSERT_TRUE(streamed.ok()) << streamed.error().to_string();
    auto staged = staging->finish();
    ASSERT_TRUE(staged.ok());
    ASSERT_TRUE(staged->commit().ok());

    EXPECT_TRUE(streamed->records_streamed);
    EXPECT_TRUE(streamed->records_json.empty());
    const std::string written = testing::read_file(target);
    EXPECT_EQ(written, in_memory->records_json);
    EXPECT_EQ(streamed->records_file_length(), written.size());
    EXPECT_EQ(streamed->checksums, in_memory->checksums);
    EXPECT_EQ(streamed->checksums.at(std::string(kRecordsFile)),
              std::vector<FileChecksum>{FileChecksum::of(written)});
    ASSERT_EQ(streamed->record_spans.size(), in_memory->record_spans.size());
    for (size_t i = 0; i < streamed->record_spans.size(); ++i) {
      const RecordSpan& a = streamed->record_spans[i];
      const RecordSpan& b = in_memory->record_spans[i];
      EXPECT_TRUE(a.doc_id == b.doc_id && a.offset == b.offset && a.length == b.length &&
                  a.crc32c == b.crc32c)
          << a.doc_id;
    }
    EXPECT_EQ(streamed->chunk_lifecycle_json, in_memory->chunk_lifecycle_json);
    // The spoilt record is not copied: it is encoded as it is in memory.
    if (c.damaged >= 0) {
      const RecordSpan& span = streamed->record_spans.at(static_cast<size_t>(c.damaged));
      EXPECT_EQ(written.substr(span.offset, span.length),
                PersistedDocRecord::from_doc_record(records.at(span.doc_id)).to_json());
    }
  }
}

// A digest over records enough for several blocks (joined on several threads) is still the CRC of
// their bytes one after another, in the order asked, and none when any of them is missing.
TEST(SegmentImagesTest, ADigestOfManyRecordsIsTheCrcOfTheirBytes) {
  RecordMap records;
  std::vector<std::string> ids;
  for (int i = 0; i < 3000; ++i) {
    records::DocRecord record;
    record.doc_id = fmt::format("doc-{:04}", i);
    record.content = fmt::format("note {} of the team", i * 7);
    ids.push_back(record.doc_id);
    records.emplace(record.doc_id, std::move(record));
  }
  auto prepared = prepare_semantic_state(nullptr, records, {});
  ASSERT_TRUE(prepared.ok());
  std::vector<std::string> reversed(ids.rbegin(), ids.rend());
  std::vector<std::string> some(ids.begin() + 500, ids.begin() + 2600);
  for (const std::vector<std::string>* asked : {&ids, &reversed, &some}) {
    std::string joined;
    for (const std::string& id : *asked)
      joined += PersistedDocRecord::from_doc_record(records.at(id)).to_json();
    EXPECT_EQ(segment_records_digest(*prepared, *asked),
              (segments::model::SegmentRecordsDigest{joined.size(), common::crc32c::value(joined)}))
        << asked->size();
  }
  std::vector<std::string> missing = ids;
  missing[2500] = "doc-none";
  EXPECT_EQ(segment_records_digest(*prepared, missing), std::nullopt);
}

// A checkpoint copies each lifecycle entry that is still the very entry of the map its last list
// encoded from that list, as long as the bytes there still have the checksum they were written
// with; a changed entry (a copy at another address), a new one, one whose bytes no longer fit and
// one the list lacks are encoded again. A held list of another length, or without its map, is
// not used at all.
TEST(SegmentImagesTest, UnchangedLifecycleEntriesAreCopiedFromTheListLastWritten) {
  records::ChunkLifecycleMap written_map;
  for (const char* id : {"c-0", "c-1", "c-2", "c-3", "c-4"}) {
    records::ChunkLifecycleMeta entry;
    entry.chunk_id = id;
    entry.doc_id = "doc-1";
    entry.lineage_key = id;
    entry.is_latest = true;
    entry.change_reason = "upsert";
    written_map.emplace(id, std::move(entry));
  }
  const auto written = std::make_shared<const records::ChunkLifecycleMap>(written_map);
  // A list whose spans hold markers rather than encodings shows where each entry came from.
  std::string bytes;
  std::vector<LifecycleSpan> spans;
  auto add_span = [&](const char* id, const std::string& held, uint32_t crc) {
    spans.push_back({&written->at(id), bytes.size(), static_cast<uint32_t>(held.size()), crc});
    bytes += held;
  };
  add_span("c-0", "\"removed since\"", common::crc32c::value("\"removed since\""));
  add_span("c-1", "\"copied\"", common::crc32c::value("\"copied\""));
  add_span("c-2", "\"changed since\"", common::crc32c::value("\"changed since\""));
  add_span("c-3", "\"damaged\"", common::crc32c::value("\"damaged\"") ^ 1u);
  std::sort(spans.begin(), spans.end(), [](const LifecycleSpan& a, const LifecycleSpan& b) {
    return std::less<const records::ChunkLifecycleMeta*>()(a.entry, b.entry);
  });
  kelvarin::testing::TempDir dir("lifecycle-copy");
  const fs::path path = dir.path() / "chunk_lifecycle.json";
  ASSERT_TRUE(
      persistence::write_bytes_file_atomic_with_permissions(path.string(), bytes, true).ok());
  EXPECT_EQ(open_written_lifecycle(path, bytes.size() + 1, written, spans), nullptr);
  EXPECT_EQ(open_written_lifecycle(path, bytes.size(), nullptr, spans), nullptr);
  const auto file = open_written_lifecycle(path, bytes.size(), written, spans);
  ASSERT_NE(file, nullptr);

  // The map now: c-0 removed, c-2 changed, c-5 new; c-1, c-3 and c-4 the entries written.
  records::ChunkLifecycleMap lifecycle = *written;
  lifecycle.erase(lifecycle.find("c-0"));
  lifecycle.at("c-2").version = 2;
  records::ChunkLifecycleMeta added = std::as_const(lifecycle).at("c-4");
  added.chunk_id = "c-5";
  lifecycle.emplace("c-5", std::move(added));
  ASSERT_EQ(&std::as_const(lifecycle).at("c-1"), &written->at("c-1"));

  auto prepared = prepare_semantic_state(nullptr, {}, lifecycle, {nullptr, nullptr, file});
  ASSERT_TRUE(prepared.ok());
  const std::string& list = prepared->chunk_lifecycle_json;
  EXPECT_TRUE(prepared->records_json.ends_with(fmt::format("\"chunk_lifecycle\":{}}}", list)));
  ASSERT_EQ(prepared->lifecycle_spans.size(), 5u);
  std::map<std::string, std::string> held;
  for (const LifecycleSpan& span : prepared->lifecycle_spans) {
    const std::string bytes_there = list.substr(span.offset, span.length);
    EXPECT_EQ(span.crc32c, common::crc32c::value(bytes_there));
    held[span.entry->chunk_id] = bytes_there == span.entry->to_json() ? "encoded" : bytes_there;
  }
  EXPECT_EQ(held, (std::map<std::string, std::string>{{"c-1", "\"copied\""},
                                                      {"c-2", "encoded"},
                                                      {"c-3", "encoded"},
                                                      {"c-4", "encoded"},
                                                      {"c-5", "encoded"}}));
  // Without a list to copy from, every entry is encoded: the list of the entries by chunk id.
  auto fresh = prepare_semantic_state(nullptr, {}, lifecycle, {});
  ASSERT_TRUE(fresh.ok());
  std::vector<records::ChunkLifecycleMeta> entries;
  for (const auto& [chunk_id, entry] : lifecycle)
    entries.push_back(entry);
  EXPECT_EQ(fresh->chunk_lifecycle_json, records::chunk_lifecycle_to_json(entries));
  std::string expected = fresh->chunk_lifecycle_json;
  EXPECT_EQ(list, [&] {
    // The copied entry's marker in place of its encoding, the rest as encoded.
    const std::string encoded = std::as_const(lifecycle).at("c-1").to_json();
    return expected.replace(expected.find(encoded), encoded.size(), "\"copied\"");
  }());
}

// The CRC of two strings one after the other, joined from the CRC of each, for every way of
// cutting a text: empty halves, single bytes and lengths across powers of two.
}  // namespace
}  // namespace kelvarin::pipeline::store
