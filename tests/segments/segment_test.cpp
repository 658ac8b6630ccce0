/*
 * Tests a single segment from its build to its use: how its full-text directory is named, what a
 * build under a root does with a directory already there, which sets of segments pass validation
 * and when the record dates are made. The directory name comes from ids and hashes, so a second
 * build of equal records arrives at the directory of the first. Record dates are made on the first
 * request, not by the build, and the last tests follow that state through threads and copies.
 */
#include "segments/model/segment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/hash.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/lexical.hpp"
#include "segment_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::segments::model {
namespace {

using records::DocRecord;
using testing::record;
using testing::segment;

DocRecord hashed(std::string id, std::string hash, std::vector<std::string> tags = {}) {
  DocRecord r = record(std::move(id));
  r.content_hash = std::move(hash);
  r.semantic_tags = std::move(tags);
  return r;
}

TEST(SegmentLexicalNameTest, GoldenNameAndWhatItHashes) {
  const std::vector<DocRecord> tagged = {hashed("d1", "h1", {"a", "b"})};
  // The digest is spelled out because a kept directory is found by this name: a change in what is
  // hashed, or in its order, would leave directories written earlier unfound.
  EXPECT_EQ(segment_lexical_directory_name("alpha", tagged),
            "88366ae3325df6ee56cc4f8d2da96eab524921cce71bfde0d7f5aaf646a7aed0");
  // Without tags only the id and the content hash follow the segment id.
  const std::vector<DocRecord> untagged = {hashed("d1", "h1")};
  EXPECT_EQ(segment_lexical_directory_name("alpha", untagged),
            common::hash::sha256_hex("vostrel-segment-lexical-v1alphad1h1"));

  std::vector<DocRecord> changed_text = tagged;
  // The text is not part of the name, so an edit stored under its old content hash would land on
  // the old directory. Whoever changes the content must change the hash too.
  changed_text[0].content = "other text, same hash";
  EXPECT_EQ(segment_lexical_directory_name("alpha", changed_text),
            segment_lexical_directory_name("alpha", tagged));
  std::vector<DocRecord> changed_hash = tagged;
  changed_hash[0].content_hash = "h2";
  EXPECT_NE(segment_lexical_directory_name("alpha", changed_hash),
            segment_lexical_directory_name("alpha", tagged));
}

TEST(SegmentBuildTest, RecordOrderDoesNotMatter) {
  kelvarin::testing::TempDir dir("segment");
  const std::string root = dir / "segment-lexical";
  const std::vector<DocRecord> forward = {hashed("d1", "h1"), hashed("d2", "h2"),
                                          hashed("d10", "h3")};
  // Ids sort as strings, so d10 comes before d2 and neither input is in the order the segment
  // keeps.
  const std::vector<DocRecord> backward(forward.rbegin(), forward.rend());
  const MemoryIndexSegment a = build_memory_index_segment_with_lexical_root("s", forward, root);
  // Uses the same root as the build before it. If the name depended on the input order, a second
  // directory would appear and the count below would be 2.
  const MemoryIndexSegment b = build_memory_index_segment_with_lexical_root("s", backward, root);
  EXPECT_EQ(a.segment_id, "s");
  EXPECT_EQ(a.doc_ids, (std::vector<std::string>{"d1", "d10", "d2"}));
  EXPECT_EQ(b.doc_ids, a.doc_ids);
  ASSERT_NE(a.index, nullptr);
  EXPECT_EQ(a.index->docs().size(), 3u);
  ASSERT_NE(a.index->lexical(), nullptr);
  const std::vector<DocRecord> sorted = {hashed("d1", "h1"), hashed("d10", "h3"),
                                         hashed("d2", "h2")};
  const std::string name = segment_lexical_directory_name("s", sorted);
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(root) / name));
  size_t directories = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (!entry.is_directory()) continue;  // the full-text writer's lock file sits beside it
    EXPECT_EQ(entry.path().filename().string(), name);
    ++directories;
  }
  EXPECT_EQ(directories, 1u);
  EXPECT_FALSE(a.record_dates_built());
}

// A kept full-text directory is read whole before it is used: a byte changed anywhere in its files
// gives either a rebuilt directory (after a warning) or one that still answers exactly as before,
// never other scores.
TEST(SegmentBuildTest, KeptDirectoryWithAChangedByteAnswersAsBuilt) {
  namespace fs = std::filesystem;
  kelvarin::testing::TempDir dir("segment-kept");
  kelvarin::testing::TempDir pristine("segment-pristine");
  const std::string root = dir / "segment-lexical";
  const std::vector<DocRecord> records = testing::corpus();
  const std::vector<std::string> queries = {"jazz concerts saxophone", "Alice garden tomatoes",
                                            "chess openings yesterday", "budget spreadsheet"};
  const auto scores_of = [&](const MemoryIndexSegment& built) {
    std::vector<index::model::LexicalScores> out;
    for (const std::string& q : queries) {
      auto scores = index::model::lexical_bm25_with_doc_filter(built.index->lexical().get(), q, 50,
                                                               nullptr, nullptr);
      EXPECT_TRUE(scores.ok()) << scores.error().to_string();
      // An empty result takes the place of a failed query, so the lists stay aligned with the
      // queries. ASSERT cannot be used here because the lambda returns a value.
      out.push_back(scores.ok() ? *scores : index::model::LexicalScores{});
    }
    return out;
  };
  const auto expected = scores_of(segment("all", records));
  const MemoryIndexSegment first =
      build_memory_index_segment_with_lexical_root("all", records, root);
  ASSERT_EQ(scores_of(first), expected);
  fs::copy(root, pristine.path(), fs::copy_options::recursive);
  const fs::path name = segment_lexical_directory_name(first);
  // The segment files: their postings and stored values are what opening an index does not read.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(pristine.path() / name)) {
    if (entry.is_regular_file() && entry.path().extension() == ".kfs") {
      files.push_back(entry.path().filename());
    }
  }
  ASSERT_FALSE(files.empty());

  for (const fs::path& file : files) {
    std::ifstream in(pristine.path() / name / file, std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Gives some 90 places spread over the file: 9000 bytes make a step of 100. A file under 90
    // bytes divides to 0, which the maximum turns into 1, so every byte is tried and the loop
    // still advances.
    const size_t step = std::max<size_t>(1, good.size() / 90);
    for (size_t at = 0; at < good.size(); at += step) {
      SCOPED_TRACE(file.string() + " byte " + std::to_string(at));
      // The previous build may have replaced the damaged directory, so each pass starts again from
      // the untouched copy and has exactly one changed byte.
      fs::remove_all(root);
      fs::copy(pristine.path(), root, fs::copy_options::recursive);
      std::string bytes = good;
      // Flipping one bit makes the byte differ whatever it was, while writing a fixed value could
      // leave it as it is.
      bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
      // The stream is a temporary that closes at the end of this statement, so the whole file is
      // written out before the build below opens it.
      std::ofstream(fs::path(root) / name / file, std::ios::binary | std::ios::trunc) << bytes;
      ::testing::internal::CaptureStderr();
      const MemoryIndexSegment again =
          build_memory_index_segment_with_lexical_root("all", records, root);
      ::testing::internal::GetCapturedStderr();
      ASSERT_NE(again.index->lexical(), nullptr);
      EXPECT_EQ(scores_of(again), expected);
    }
  }
}

// A segment whose doc ids and index records are given separately.
MemoryIndexSegment raw(std::string id, std::vector<std::string> doc_ids,
                       std::vector<std::string> indexed) {
  std::vector<DocRecord> records;
  for (std::string& doc : indexed)
    records.push_back(record(std::move(doc)));
  // The segment is built from the indexed records alone and its doc_ids are overwritten
  // afterwards, which lets a case make the two lists disagree.
  MemoryIndexSegment s = segment(std::move(id), std::move(records));
  s.doc_ids = common::SharedList<std::string>(std::move(doc_ids));
  return s;
}

MemoryIndexSegment valid(std::string id, std::vector<std::string> docs) {
  return raw(std::move(id), docs, docs);
}

TEST(ValidateSegmentsTest, FirstProblemWins) {
  struct Case {
    std::string name;
    std::vector<MemoryIndexSegment> segments;
    std::string expected;  // empty: passes
  };
  std::vector<Case> cases;
  cases.push_back({"no segments", {}, ""});
  cases.push_back({"two good", {valid("a", {"d1"}), valid("b", {"d2", "d3"})}, ""});
  cases.push_back({"a and 'a ' differ", {valid("a", {"d1"}), valid("a ", {"d2"})}, ""});
  cases.push_back({"blank id", {valid("   ", {"d1"})}, "segment id must not be empty"});
  cases.push_back({"empty id", {valid("", {"d1"})}, "segment id must not be empty"});
  cases.push_back({"blank before duplicate",
                   {valid("a", {"d1"}), valid(" \t", {"d2"}), valid("a", {"d3"})},
                   "segment id must not be empty"});
  cases.push_back(
      {"duplicate id", {valid("a", {"d1"}), valid("a", {"d2"})}, "duplicate segment id: a"});
  cases.push_back({"no doc ids", {raw("s", {}, {"d1"})}, "segment is empty: s"});
  cases.push_back({"no records", {raw("s", {"d1"}, {})}, "segment is empty: s"});
  // Segment b breaks two rules, since d1 is also in a. The repeated d2 is the problem reported.
  cases.push_back({"doc twice in a segment, also elsewhere",
                   {valid("a", {"d1"}), raw("b", {"d2", "d2", "d1"}, {"d2", "d1"})},
                   "duplicate document id in segment b: d2"});
  cases.push_back({"doc in two segments",
                   {valid("a", {"d1", "d2"}), valid("b", {"d3", "d2"})},
                   "document is assigned to multiple segments: d2"});
  // Both lists have two entries, so comparing sizes would miss this. In the next case each doc id
  // is indexed, so looking up the doc ids alone would miss the extra d2.
  cases.push_back({"doc the index lacks",
                   {raw("s", {"d1", "d2"}, {"d1", "d3"})},
                   "segment doc_ids do not match indexed documents: s"});
  cases.push_back({"extra indexed record",
                   {raw("s", {"d1"}, {"d1", "d2"})},
                   "segment doc_ids do not match indexed documents: s"});
  for (const Case& c : cases) {
    const Status status = validate_segments(c.segments);
    if (c.expected.empty()) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error().message(), c.expected) << c.name;
    }
  }
}

TEST(RecordDatesTest, DistinctParsedDatesInOrder) {
  struct Case {
    std::vector<std::optional<std::string>> timestamps;
    std::vector<std::string> expected;
  };
  // In the first row two spellings of one day give one date and the word gives none. In the
  // second, text after the date is ignored, the absent timestamp is skipped and the result is
  // ascending although the input is not.
  const std::vector<Case> cases = {
      {{"2024/05/01", "2024-05-01T10:00:00Z", "yesterday"}, {"2024-05-01"}},
      {{"2024-06-02", std::nullopt, "2023-12-31 late", "2024-6-2"}, {"2023-12-31", "2024-06-02"}},
      {{"not a date", std::nullopt}, {}},
  };
  for (const Case& c : cases) {
    std::vector<DocRecord> records;
    for (size_t i = 0; i < c.timestamps.size(); ++i) {
      DocRecord r = record("d" + std::to_string(i));
      r.timestamp = c.timestamps[i];
      records.push_back(std::move(r));
    }
    const MemoryIndexSegment s = segment("s", records);
    EXPECT_FALSE(s.record_dates_built());
    std::vector<std::string> dates;
    for (const common::date::Date& d : s.record_dates())
      dates.push_back(d.to_string());
    EXPECT_EQ(dates, c.expected);
    EXPECT_TRUE(s.record_dates_built());
  }
}

TEST(RecordDatesTest, BuiltOnceUnderConcurrentCallsAndCopiedWhenBuilt) {
  std::vector<DocRecord> records;
  for (int i = 0; i < 40; ++i) {
    DocRecord r = record("d" + std::to_string(i));
    r.timestamp = "2024-05-" + std::to_string(1 + i % 28);
    records.push_back(std::move(r));
  }
  const MemoryIndexSegment s = segment("s", records);
  const MemoryIndexSegment unbuilt_copy = s;
  EXPECT_FALSE(unbuilt_copy.record_dates_built());

  // There is one slot for each thread, sized before the threads start, so no two threads write the
  // same element and the vector does not grow under them.
  std::vector<const std::vector<common::date::Date>*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] { seen[t] = &s.record_dates(); });
  for (std::thread& thread : threads)
    thread.join();
  // Addresses are compared, not dates: equal lists made separately by the threads would fail here.
  for (const auto* list : seen)
    EXPECT_EQ(list, seen[0]);
  // The 40 records have days 1 to 28, with records 28 to 39 repeating days 1 to 12. To reach 28
  // dates, days written with one digit, such as 2024-05-1, must parse as well.
  EXPECT_EQ(seen[0]->size(), 28u);

  const MemoryIndexSegment composed = s;
  EXPECT_TRUE(composed.record_dates_built());
  EXPECT_EQ(composed.record_dates(), s.record_dates());
  // Unlike a plain copy, carried_over leaves the dates behind while it shares the index itself.
  // Asked for its dates, the new segment makes an equal list of its own.
  const MemoryIndexSegment carried = s.carried_over();
  EXPECT_FALSE(carried.record_dates_built());
  EXPECT_EQ(carried.index, s.index);
  EXPECT_EQ(carried.doc_ids, s.doc_ids);
  EXPECT_EQ(carried.record_dates(), s.record_dates());
}

}  // namespace
}  // namespace kelvarin::segments::model
