/*
 * Tests how a segmented memory index is built, checked and queried. Records are split into
 * segments by group id or by an explicit manifest, or finished segments are handed in or composed,
 * and the tests compare segment ids, document ids, statistics and error messages with fixed
 * expectations. With a lexical root, the build also leaves directories under that root and a
 * catalog file in a sibling directory, which a later build over the same content reads back.
 * Queries and composition checks are tested against a second route to the same answer: a single
 * index over the same records, and a full validation of the same segments.
 */
#include "segments/segmented.hpp"

#include <gtest/gtest.h>
#include <roaring/roaring.hh>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "index/model/doc_table.hpp"
#include "index/model/memory_index.hpp"
#include "segment_fixture.hpp"
#include "segments/catalog/cache.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::segments::segmented {
namespace {

using model::SegmentManifest;
using records::DocRecord;
using testing::corpus;
using testing::record;
namespace fs = std::filesystem;

// Reads raw bytes through stream buffer iterators, which skip no whitespace, so binary content
// survives unchanged. A file that can't be opened yields an empty vector rather than an error.
std::vector<uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> ids_of(const SegmentedMemoryIndex& index) {
  std::vector<std::string> ids;
  for (const auto& segment : index.segments)
    ids.push_back(segment.segment_id);
  return ids;
}

// Directory iteration order is unspecified, so the paths are sorted to let two listings be
// compared with plain equality. With directories_only set, plain files beside the directories are
// left out.
std::vector<fs::path> files_in(const fs::path& dir, bool directories_only = false) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!directories_only || entry.is_directory()) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Builds twice over the same root. The first build writes the catalog, the test then alters the
// stored file, and the second build must show that alteration, which proves it loaded the catalog
// instead of computing it again.
TEST(SegmentedIndexTest, BuildByGroupIdWithALexicalRootThenReopen) {
  kelvarin::testing::TempDir dir("segmented");
  const std::string root = dir / "segment-lexical";
  const std::vector<DocRecord> records = corpus();
  const SegmentedMemoryIndex first =
      SegmentedMemoryIndex::from_records_by_group_id_with_lexical_root(records, 1, root);

  // Segments come out in group id order. The 30 corpus records fall into six groups of five, which
  // the directory count and the document total below rely on.
  EXPECT_EQ(ids_of(first), (std::vector<std::string>{"g0", "g1", "g2", "g3", "g4", "g5"}));
  for (const auto& segment : first.segments) {
    EXPECT_EQ(segment.doc_ids.size(), 5u);
    EXPECT_TRUE(std::is_sorted(segment.doc_ids.begin(), segment.doc_ids.end()));
    ASSERT_NE(segment.index->lexical(), nullptr);
  }
  auto hex64 = [](const std::string& name) {
    return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  // Beside each directory the full-text writer keeps its lock file.
  const std::vector<fs::path> lexical_dirs = files_in(root, true);
  ASSERT_EQ(lexical_dirs.size(), 6u);
  for (const fs::path& d : lexical_dirs) {
    EXPECT_TRUE(fs::is_directory(d));
    EXPECT_TRUE(hex64(d.filename().string())) << d;
  }
  // The catalog directory sits beside the lexical root, not inside it, and its single file is
  // named after the fingerprint of the segments. That name is how a later build with equal
  // segments finds it.
  const std::vector<fs::path> cached = files_in(dir / "segment-catalog");
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].filename().string(), catalog::catalog_fingerprint(first.segments) + ".bin");
  EXPECT_EQ(first.catalog, catalog::SegmentCatalog::from_segments(first.segments, 1));
  EXPECT_EQ(first.generation, 1u);
  EXPECT_EQ(first.global_statistics.generation(), 1u);
  auto docs = first.global_statistics.total_num_docs();
  ASSERT_TRUE(docs.ok());
  EXPECT_EQ(*docs, 30u);

  // Mark the stored catalog: a second build that loads it shows the mark.
  auto stored = catalog::decode_persisted_catalog(read_bytes(cached[0]));
  ASSERT_TRUE(stored.ok());
  // The summary is copied, changed and put back as a new pointer, so the object the decoded
  // catalog pointed to is not edited in place.
  auto marked = std::make_shared<catalog::SegmentRoutingSummary>(*stored->catalog.summaries["g2"]);
  marked->topics["marker"] = 9.0f;
  stored->catalog.summaries["g2"] = marked;
  {
    // The inner scope closes the stream before the file is read again. Without it, bytes still
    // buffered could be missing from the snapshot taken next.
    const auto bytes = catalog::encode_persisted_catalog(*stored);
    std::ofstream out(cached[0], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  // Taken after the mark is written, so comparing against it later shows that the second build did
  // not rewrite the file.
  const std::vector<uint8_t> before = read_bytes(cached[0]);
  // Reversed input must lead to the same segments and the same fingerprint. If record order leaked
  // into either, the second build would miss the stored catalog and write another file.
  std::vector<DocRecord> shuffled(records.rbegin(), records.rend());
  const SegmentedMemoryIndex second =
      SegmentedMemoryIndex::from_records_by_group_id_with_lexical_root(shuffled, 2, root);
  EXPECT_EQ(ids_of(second), ids_of(first));
  // The file was stored by a build of generation 1, yet the loaded catalog reports 2: the
  // generation comes from the current call, while the summaries come from the file.
  EXPECT_EQ(second.catalog.generation, 2u);
  EXPECT_EQ(second.catalog.summary("g2")->topics.at("marker"), 9.0f);
  EXPECT_EQ(read_bytes(cached[0]), before);
  EXPECT_EQ(files_in(dir / "segment-catalog").size(), 1u);
  EXPECT_EQ(files_in(root, true), lexical_dirs);
}

// A missing group id, an empty one, and one made of spaces, tabs or a no-break space all land in
// the segment "ungrouped", together with records that name that group themselves. Only d4, in
// "team", stays apart.
TEST(SegmentedIndexTest, BlankGroupIdsAreUngrouped) {
  std::vector<DocRecord> records;
  const std::vector<std::optional<std::string>> groups = {std::nullopt, "",     "  \t",
                                                          "ungrouped",  "team", "\u00a0"};
  for (size_t i = 0; i < groups.size(); ++i) {
    DocRecord r = record("d" + std::to_string(i));
    r.group_id = groups[i];
    records.push_back(std::move(r));
  }
  const SegmentedMemoryIndex index = testing::grouped_in_memory(records, 1);
  EXPECT_EQ(ids_of(index), (std::vector<std::string>{"team", "ungrouped"}));
  EXPECT_EQ(index.segments[1].doc_ids, (std::vector<std::string>{"d0", "d1", "d2", "d3", "d5"}));
}

// The last record for an id decides both its content and its group. Here d1 first appears in group
// a and later in b, so a keeps d2 alone and b holds d1 with the second text.
TEST(SegmentedIndexTest, ARepeatedDocumentIdKeepsItsLastRecord) {
  DocRecord early = record("d1", "first text");
  early.group_id = "a";
  DocRecord other = record("d2");
  other.group_id = "a";
  DocRecord late = record("d1", "second text");
  late.group_id = "b";
  const std::vector<DocRecord> records = {early, other, late};
  const SegmentedMemoryIndex index = testing::grouped_in_memory(records, 1);
  EXPECT_EQ(ids_of(index), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(index.segments[0].doc_ids, std::vector<std::string>{"d2"});
  EXPECT_EQ(index.segments[1].index->docs().map().at("d1").content, "second text");
}

// An empty input is a valid build: it still writes a catalog file, named by the fingerprint of no
// segments, and its manifest carries the requested generation with no entries.
TEST(SegmentedIndexTest, NoRecordsGiveNoSegmentsAndAnEmptyCatalogFile) {
  kelvarin::testing::TempDir dir("segmented");
  const SegmentedMemoryIndex index =
      SegmentedMemoryIndex::from_records_by_group_id_with_lexical_root(std::vector<DocRecord>{}, 5,
                                                                       dir / "segment-lexical");
  EXPECT_TRUE(index.segments.empty());
  EXPECT_EQ(index.catalog.segment_count, 0u);
  const fs::path file =
      fs::path(dir / "segment-catalog") / (catalog::catalog_fingerprint({}) + ".bin");
  // The exact size pins the stored layout of an empty catalog, so a change to the encoding shows
  // up here.
  EXPECT_EQ(fs::file_size(file), 76u);
  EXPECT_EQ(index.manifest(), (SegmentManifest{5, {}}));
}

TEST(SegmentedIndexTest, WithoutALexicalRootNothingIsWritten) {
  kelvarin::testing::TempDir dir("segmented");
  const fs::path cwd = fs::current_path();
  // The working directory moves into the empty temporary directory so that a stray write to a
  // relative path would be seen there. It is process-wide state, so it is restored before the
  // checks and before the temporary directory goes away.
  fs::current_path(dir.path());
  const SegmentedMemoryIndex index = testing::grouped_in_memory(corpus(), 1);
  fs::current_path(cwd);
  EXPECT_EQ(index.segments.size(), 6u);
  EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(SegmentedIndexTest, BuildByManifest) {
  std::vector<DocRecord> records;
  for (const char* id : {"d1", "d2", "d3", "d4"})
    records.push_back(record(id));
  // Entries and their document ids are deliberately out of order. Segments keep the manifest's
  // order, zeta before alpha, while the ids within each are sorted, and the generation is the
  // argument 4, not the manifest's 99.
  const SegmentManifest manifest{99, {{"zeta", {"d3", "d1"}}, {"alpha", {"d4", "d2"}}}};
  auto built =
      SegmentedMemoryIndex::from_records_by_manifest_with_lexical_root(records, manifest, 4, {});
  ASSERT_TRUE(built.ok()) << built.error().message();
  EXPECT_EQ(ids_of(*built), (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(built->generation, 4u);
  EXPECT_EQ(built->catalog.segment_positions.at("zeta"), 0u);
  EXPECT_EQ(built->manifest(),
            (SegmentManifest{4, {{"zeta", {"d1", "d3"}}, {"alpha", {"d2", "d4"}}}}));
}

TEST(SegmentedIndexTest, ManifestErrorsFirstFailureWins) {
  std::vector<DocRecord> records;
  for (const char* id : {"d1", "d2", "d3"})
    records.push_back(record(id));
  struct Case {
    std::string name;
    SegmentManifest manifest;
    std::string message;
  };
  // Several cases hold more than one fault, to fix which is reported. A repeated segment id beats
  // an empty entry; in d1, d1, x the repeat comes before the unknown x; in d1, x, x the unknown
  // document is reported at its first mention, before its repeat. Unassigned documents are
  // reported after these. The blank id case assigns all three documents, so that check can't
  // answer first.
  const std::vector<Case> cases = {
      {"repeated id, also empty",
       {0, {{"a", {"d1"}}, {"a", {}}}},
       "duplicate segment id in manifest: a"},
      {"empty entry", {0, {{"a", {"d1"}}, {"b", {}}}}, "manifest segment is empty: b"},
      {"doc twice in one entry",
       {0, {{"a", {"d1", "d1", "x"}}}},
       "duplicate document id in manifest: d1"},
      {"doc in two entries",
       {0, {{"a", {"d1"}}, {"b", {"d2", "d1"}}}},
       "duplicate document id in manifest: d1"},
      {"unknown doc", {0, {{"a", {"d1", "x", "x"}}}}, "manifest references missing document: x"},
      {"unassigned doc",
       {0, {{"a", {"d1"}}, {"b", {"d2"}}}},
       "manifest does not assign every document"},
      {"blank id", {0, {{" ", {"d1", "d2", "d3"}}}}, "segment id must not be empty"},
  };
  for (const Case& c : cases) {
    auto built = SegmentedMemoryIndex::from_records_by_manifest_with_lexical_root(
        records, c.manifest, 1, {});
    ASSERT_FALSE(built.ok()) << c.name;
    EXPECT_EQ(built.error().message(), c.message) << c.name;
  }
}

TEST(SegmentedIndexTest, FiltersAreAStrictAndInEverySegment) {
  std::vector<DocRecord> records;
  for (int i = 0; i < 6; ++i) {
    DocRecord r = record("d" + std::to_string(i));
    r.group_id = i < 3 ? "a" : "b";
    // Odd numbers get u1 and even ones u2, so each user has documents in both segments. Only d4
    // also carries kind.
    r.filters = {{"user", i % 2 ? "u1" : "u2"}};
    if (i == 4) r.filters["kind"] = "fact";
    records.push_back(std::move(r));
  }
  const SegmentedMemoryIndex index = testing::grouped_in_memory(records, 1);
  using Filters = std::map<std::string, std::string>;
  // Keeps the difference between no value, meaning no filter was given, and an empty set, meaning
  // nothing matched. The set removes any dependence on the order of the returned ids.
  auto ids = [&](const Filters& filters) {
    auto found = index.doc_ids_matching_filters(filters);
    std::optional<std::set<std::string>> sorted;
    if (found) sorted.emplace(found->begin(), found->end());
    return sorted;
  };
  auto bitmaps = [&](const Filters& filters) {
    std::map<std::string, std::vector<uint32_t>> out;
    for (const auto& [segment_id, bitmap] : index.doc_bitmaps_matching_filters(filters)) {
      std::vector<uint32_t> numbers;
      for (uint32_t n : bitmap)
        numbers.push_back(n);
      out[segment_id] = numbers;
    }
    return out;
  };
  using Bitmaps = std::map<std::string, std::vector<uint32_t>>;
  using Ids = std::set<std::string>;

  // Without filters there is no restriction, so no id set and no bitmaps come back. A filter that
  // matches nothing gives an empty set and an empty bitmap per segment instead.
  EXPECT_EQ(ids({}), std::nullopt);
  EXPECT_TRUE(bitmaps({}).empty());

  EXPECT_EQ(ids({{"user", "u1"}}), (Ids{"d1", "d3", "d5"}));
  // Segment a holds d0, d1, d2 as numbers 0, 1, 2; segment b holds d3, d4, d5.
  EXPECT_EQ(bitmaps({{"user", "u1"}}), (Bitmaps{{"a", {1}}, {"b", {0, 2}}}));

  // Only segment b carries kind: segment a answers with an empty bitmap, not without the pair.
  EXPECT_EQ(ids({{"user", "u2"}, {"kind", "fact"}}), (Ids{"d4"}));
  EXPECT_EQ(bitmaps({{"user", "u2"}, {"kind", "fact"}}), (Bitmaps{{"a", {}}, {"b", {1}}}));

  EXPECT_EQ(ids({{"user", "nobody"}}), Ids{});
  EXPECT_EQ(bitmaps({{"user", "nobody"}}), (Bitmaps{{"a", {}}, {"b", {}}}));
  // No record lists group_id among its filters, yet the record's own group answers under that key.
  EXPECT_EQ(ids({{"group_id", "b"}}), (Ids{"d3", "d4", "d5"}));
}

// With one segment, the query must return the same results as a plain index over the same records,
// with and without a reference date or a bitmap restriction.
TEST(SegmentedIndexTest, QuerySingleSegmentEqualsTheSingleIndexEntry) {
  std::vector<DocRecord> records = corpus();
  for (DocRecord& r : records)
    r.group_id = "all";
  // The segment numbers its documents in id order; so does the index it is compared with, so that
  // a bitmap of document numbers names the same documents in both.
  std::sort(records.begin(), records.end(),
            [](const DocRecord& a, const DocRecord& b) { return a.doc_id < b.doc_id; });
  const SegmentedMemoryIndex segmented = testing::grouped_in_memory(records, 1);
  ASSERT_EQ(segmented.segments.size(), 1u);
  const auto single = index::model::MemoryIndex::from_records_internal(records);

  kelvarin::query::TemporalQueryContext unrestricted;
  kelvarin::query::TemporalQueryContext restricted;
  // doc-00 .. doc-05: of the chess notes only doc-05 may be hit.
  const kelvarin::query::DocBitmap first_six = [] {
    kelvarin::query::DocBitmap bitmap;
    for (uint32_t n = 0; n < 6; ++n)
      bitmap.add(n);
    return bitmap;
  }();
  // The context stores a pointer to the bitmap, so first_six must stay alive for as long as the
  // restricted context is queried.
  restricted.allowed_doc_bitmap = &first_six;
  struct Case {
    const char* query;
    const kelvarin::query::TemporalQueryContext* context;
    std::optional<std::string_view> reference_date;
  };
  const std::vector<Case> cases = {
      {"saxophone jazz", &unrestricted, std::nullopt},
      {"what did Elena say about the countertop yesterday", &unrestricted, "2024-05-12"},
      {"chess openings", &restricted, std::nullopt},
      {"nothing matches zzzz", &unrestricted, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = segmented.query_single_segment(c.query, 5, *c.context, c.reference_date);
    ASSERT_TRUE(got.has_value()) << c.query;
    const auto want = single.query(
        {.query = c.query, .top_k = 5, .context = c.context, .reference_date = c.reference_date});
    EXPECT_EQ(got->results, want.results) << c.query;
    EXPECT_LE(got->results.size(), 5u) << c.query;
    // The restriction leaves one result although five are allowed, which shows that the bitmap
    // reached the search and did not just trim a full list.
    if (c.context == &restricted) {
      ASSERT_EQ(got->results.size(), 1u);
      EXPECT_EQ(got->results[0].doc_id, "doc-05");
    }
  }
  // The context is shared by several cases, so a query must not leave a bitmap behind in it.
  EXPECT_FALSE(unrestricted.allowed_doc_bitmap);

  const SegmentedMemoryIndex empty = testing::grouped_in_memory({}, 1);
  // An index without segments has no single segment to ask, and answers with no value rather than
  // an empty result.
  EXPECT_FALSE(empty.query_single_segment("saxophone", 5, unrestricted, std::nullopt).has_value());
}

// Segments handed in ready-made go through validation too: d1 sits in both a and b, and the build
// fails naming it.
TEST(SegmentedIndexTest, FromSegmentsChecksThem) {
  std::vector<model::MemoryIndexSegment> segments;
  segments.push_back(testing::segment("a", {record("d1")}));
  segments.push_back(testing::segment("b", {record("d1")}));
  auto built =
      SegmentedMemoryIndex::from_segments_with_generation_and_lexical_root(segments, 1, {});
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message(), "document is assigned to multiple segments: d1");
}

// The check of a composition given the previous one answers as the full check of its segments,
// whichever segments changed and wherever a fault is: the same verdict, the same message.
TEST(SegmentedIndexTest, ACompositionIsCheckedAsInFullGivenThePreviousOne) {
  std::vector<DocRecord> workspace_records = {record("w1"), record("w2"), record("w3")};
  workspace_records[0].group_id = "alpha";
  std::vector<DocRecord> provider_records = corpus();
  // Alternating groups split the corpus into two segments of 15 documents each, large next to the
  // workspace segments of one and two. The cases below need both sizes.
  for (size_t i = 0; i < provider_records.size(); ++i)
    provider_records[i].group_id = i % 2 == 0 ? "even" : "odd";
  const SegmentedMemoryIndex workspace = testing::grouped_in_memory(workspace_records, 1);
  const SegmentedMemoryIndex provider = testing::grouped_in_memory(provider_records, 1);
  auto composed = SegmentedMemoryIndex::compose(workspace, &provider, 1);
  ASSERT_TRUE(composed.ok()) << composed.error().to_string();
  const SegmentedMemoryIndex& previous = *composed;
  const std::vector<model::MemoryIndexSegment>& kept = previous.segments;
  ASSERT_EQ(kept.size(), 4u);  // workspace:alpha, workspace:ungrouped, provider:even, provider:odd

  using Segments = std::vector<model::MemoryIndexSegment>;
  // `kept` with segment `position` replaced.
  const auto replaced = [&](size_t position, model::MemoryIndexSegment segment) {
    Segments segments = kept;
    segments[position] = std::move(segment);
    return segments;
  };
  std::vector<DocRecord> grown = {record("w2"), record("w3"), record("w4")};
  std::vector<DocRecord> odd_records;
  for (size_t i = 1; i < provider_records.size(); i += 2)
    odd_records.push_back(provider_records[i]);
  // Record 0 has an even position and so belongs to provider:even; adding it to the odd records
  // creates a document held by two segments.
  std::vector<DocRecord> odd_taking_even = odd_records;
  odd_taking_even.push_back(provider_records[0]);
  model::MemoryIndexSegment wrong_ids = testing::segment("workspace:ungrouped", grown);
  // The listed ids become w2, w3, w9 while the index still holds w4, so the list and the index
  // disagree although their sizes match.
  wrong_ids.doc_ids.edit().back() = "w9";
  Segments duplicated = kept;
  // The repeated segment also repeats its documents, yet the expected message is the one about the
  // segment id, so that check has to come first.
  duplicated.push_back(kept[1]);
  Segments moved = kept;
  moved.push_back(testing::segment("workspace:beta", {record("w2")}));

  struct Case {
    const char* name;
    Segments segments;
    // Matched as a prefix of the message. Texts that end after the colon leave the document id
    // open, and the comparison with the full check's message covers the rest.
    const char* error;  // null: the segments pass
  };
  const std::vector<Case> cases = {
      {"nothing changed", kept, nullptr},
      {"one segment rebuilt with a new document",
       replaced(1, testing::segment("workspace:ungrouped", grown)), nullptr},
      {"a new small segment taking a document of a large unchanged one",
       replaced(0, testing::segment("workspace:alpha", {record("w1"), provider_records[0]})),
       "document is assigned to multiple segments: "},
      {"a large changed segment taking a document of a small unchanged one",
       replaced(3, testing::segment("provider:odd",
                                    [&] {
                                      std::vector<DocRecord> with = odd_records;
                                      with.push_back(workspace_records[0]);
                                      return with;
                                    }())),
       "document is assigned to multiple segments: w1"},
      {"a changed segment taking a document of a changed one",
       replaced(3, testing::segment("provider:odd", odd_taking_even)),
       "document is assigned to multiple segments: "},
      {"doc ids that are not the index's", replaced(1, wrong_ids),
       "segment doc_ids do not match indexed documents: workspace:ungrouped"},
      {"an unchanged segment twice", duplicated, "duplicate segment id: workspace:ungrouped"},
      {"a new segment holding a document of an unchanged one", moved,
       "document is assigned to multiple segments: w2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is checked three ways: in full, against the previous composition, and with no
    // previous one. All must agree on the verdict and, on failure, on the message.
    const Status full = model::validate_segments(c.segments);
    const Status given = validate_composed_segments(c.segments, &previous);
    const Status alone = validate_composed_segments(c.segments, nullptr);
    ASSERT_EQ(given.ok(), c.error == nullptr) << (given.ok() ? "" : given.error().to_string());
    EXPECT_EQ(full.ok(), given.ok());
    EXPECT_EQ(alone.ok(), given.ok());
    // A passing status has no error to read, so the message comparisons are skipped.
    if (c.error == nullptr) continue;
    EXPECT_EQ(given.error().message(), full.error().message());
    EXPECT_EQ(alone.error().message(), full.error().message());
    EXPECT_EQ(given.error().message().rfind(c.error, 0), 0u) << given.error().message();
  }
}

}  // namespace
}  // namespace kelvarin::segments::segmented
