// Merging: the policy's plan, merged images, and indexes written in many small commits, which
// keep few segments and answer exactly as one written in a single commit.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <span>
#include <vector>

#include "fulltext/merge.hpp"
#include "fulltext/segment.hpp"
#include "support/temp_dir.hpp"
#include "test_support.hpp"

namespace kelvarin::fulltext {
namespace {

using kelvarin::testing::TempDir;
using testing::TestDoc;
namespace fs = std::filesystem;
using Ranges = std::vector<std::pair<size_t, size_t>>;

std::vector<uint64_t> repeat(uint64_t count, size_t times) {
  return std::vector<uint64_t>(times, count);
}

std::vector<uint64_t> concat(std::initializer_list<std::vector<uint64_t>> parts) {
  std::vector<uint64_t> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PlanMerges, GroupsAdjacentSegmentsOfALevel) {
  std::vector<uint64_t> alternating;
  for (int i = 0; i < 10; ++i) {
    alternating.push_back(1000);
    alternating.push_back(1);
  }
  struct Case {
    std::string name;
    std::vector<uint64_t> docs;
    Ranges want;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"fewer than the factor", repeat(1, 9), {}},
      {"ten equal", repeat(1, 10), {{0, 10}}},
      {"twenty-five equal", repeat(7, 25), {{0, 10}, {10, 20}}},
      {"sizes within a level", {1, 2, 3, 4, 5, 1, 2, 3, 4, 5}, {{0, 10}}},
      {"one full level below larger ones",
       concat({{100}, repeat(10, 3), repeat(1, 10)}),
       {{4, 14}}},
      {"each level on its own", concat({repeat(100, 9), repeat(10, 9), repeat(1, 9)}), {}},
      {"small ones between large ones are swept in", alternating, {{0, 10}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_merges(c.docs), c.want) << c.name;
  }
}

std::vector<TestDoc> corpus(size_t n) {
  static const char* const kWords[] = {"apple", "banana", "red",   "green", "yellow", "pie",
                                       "tart",  "gamma",  "alpha", "beta",  "jam",    "apples"};
  std::vector<TestDoc> docs;
  for (size_t i = 0; i < n; ++i) {
    std::string body;
    for (size_t k = 0; k < 3 + i % 7; ++k) {
      if (!body.empty()) body += ' ';
      body += kWords[(i * 7 + k * k + i / 5) % std::size(kWords)];
    }
    docs.push_back({fmt::format("d{:04}", i), kWords[(i / 3) % std::size(kWords)], body});
  }
  return docs;
}

// What every query of the suite, and a few over this corpus, returns.
std::string answers(const Searcher& searcher) {
  auto s = testing::make_test_schema();
  std::vector<Query> queries = testing::query_suite(s);
  queries.push_back(Query::phrase(s.body, std::vector<std::string>{"yellow", "pie"}));
  queries.push_back(Query::fuzzy(s.title, "bta"));
  queries.push_back(Query::term_set(s.id, {"d0000", "d0500", "d0999"}));
  return testing::describe_results(searcher, queries);
}

TEST(Merging, ThousandOneDocumentCommitsKeepFewSegmentsAndTheSameAnswers) {
  const std::vector<TestDoc> docs = corpus(1000);
  auto s = testing::make_test_schema();
  Index index = Index::create_in_ram(s.schema);
  testing::register_test_analyzers(index);
  auto writer = index.writer(1 << 20);
  ASSERT_TRUE(writer.ok());
  size_t most = 0;
  for (const TestDoc& d : docs) {
    ASSERT_TRUE(testing::add_docs(*writer, s, {d}).ok());
    ASSERT_TRUE(writer->commit().ok());
    most = std::max(most, index.reader()->searcher().num_segments());
  }
  EXPECT_LE(most, 30u);
  const Searcher searcher = index.reader()->searcher();
  EXPECT_EQ(searcher.num_docs(), 1000u);

  Index single = testing::build_ram_index(s, docs);
  ASSERT_EQ(single.reader()->searcher().num_segments(), 1u);
  const std::string want = answers(single.reader()->searcher());
  // Queries with many hits, so that order and scores are compared at length.
  ASSERT_EQ(*single.reader()->searcher().count(Query::term(s.body, "apple")), 200u);
  EXPECT_EQ(answers(searcher), want);
}

TEST(Merging, DirectoryCommitsKeepFewSegmentsAndNoStaleFiles) {
  TempDir tmp("merge");
  const std::string dir = tmp / "idx";
  const std::vector<TestDoc> docs = corpus(150);
  auto s = testing::make_test_schema();
  {
    auto index = Index::create_in_dir(dir, s.schema);
    ASSERT_TRUE(index.ok());
    testing::register_test_analyzers(*index);
    auto writer = index->writer(1 << 20);
    ASSERT_TRUE(writer.ok());
    for (size_t i = 0; i < docs.size(); ++i) {
      ASSERT_TRUE(testing::add_docs(*writer, s, {docs[i]}).ok());
      auto gen = writer->commit(std::to_string(i));
      ASSERT_TRUE(gen.ok()) << gen.error().to_string();
      ASSERT_FALSE(writer->cleanup_warning().has_value());
    }
  }
  auto index = Index::open_in_dir(dir);
  ASSERT_TRUE(index.ok());
  const Searcher searcher = index->reader()->searcher();
  EXPECT_LE(searcher.num_segments(), 30u);
  EXPECT_FALSE(index->found_unfinished_writes());
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir))
    files += e.path().filename().string().rfind("seg-", 0) == 0 ? 1 : 0;
  EXPECT_EQ(files, searcher.num_segments());
  EXPECT_EQ(answers(searcher), answers(testing::build_ram_index(s, docs).reader()->searcher()));
}

TEST(Merging, MergeAllGivesTheImageOfASingleBuild) {
  // Several segments through a small budget, merged: byte for byte what one segment of the same
  // documents is.
  const std::vector<TestDoc> docs = corpus(300);
  auto s = testing::make_test_schema();
  Index index = Index::create_in_ram(s.schema);
  testing::register_test_analyzers(index);
  {
    auto writer = index.writer(4000);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(testing::add_docs(*writer, s, docs).ok());
    ASSERT_TRUE(writer->commit().ok());
  }
  const Searcher before = index.reader()->searcher();
  ASSERT_GT(before.num_segments(), 1u);
  {
    auto writer = index.writer(4000);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer->merge_all().ok());
    EXPECT_EQ(index.generation(), 1u);  // nothing is visible before the commit
    ASSERT_TRUE(writer->commit().ok());
  }
  const Searcher merged = index.reader()->searcher();
  ASSERT_EQ(merged.num_segments(), 1u);
  const Searcher single = testing::build_ram_index(s, docs).reader()->searcher();
  ASSERT_EQ(single.num_segments(), 1u);
  EXPECT_TRUE(merged.segment(0).image() == single.segment(0).image());
  EXPECT_EQ(answers(merged), answers(before));
}

TEST(Merging, DocumentsAddedTogetherGiveTheImagesOfOneByOneAdds) {
  // Analysed on several threads, added in order: the same segments byte for byte, including
  // where the budget cuts a segment in the middle of the documents added together.
  const std::vector<TestDoc> docs = corpus(700);
  auto s = testing::make_test_schema();
  for (const size_t budget : {size_t{4000}, size_t{50'000'000}}) {
    const Searcher one_by_one = testing::build_ram_index(s, docs, budget).reader()->searcher();
    Index index = Index::create_in_ram(s.schema);
    testing::register_test_analyzers(index);
    {
      auto writer = index.writer(budget);
      ASSERT_TRUE(writer.ok());
      std::vector<Document> batch;
      for (const TestDoc& d : docs) {
        Document doc;
        doc.add_text(s.id, d.id);
        doc.add_text(s.title, d.title);
        doc.add_text(s.body, d.body);
        batch.push_back(std::move(doc));
      }
      ASSERT_TRUE(writer->add_documents(std::span<const Document>(batch).first(300)).ok());
      ASSERT_TRUE(writer->add_documents(std::span<const Document>(batch).subspan(300)).ok());
      ASSERT_TRUE(writer->commit().ok());
    }
    const Searcher together = index.reader()->searcher();
    ASSERT_EQ(together.num_segments(), one_by_one.num_segments()) << budget;
    for (size_t i = 0; i < together.num_segments(); ++i)
      EXPECT_TRUE(together.segment(i).image() == one_by_one.segment(i).image())
          << budget << " " << i;
  }
}

TEST(Merging, ADocumentOutsideTheSchemaStopsTheDocumentsAddedTogether) {
  auto s = testing::make_test_schema();
  Index index = Index::create_in_ram(s.schema);
  testing::register_test_analyzers(index);
  auto writer = index.writer(1 << 20);
  ASSERT_TRUE(writer.ok());
  std::vector<Document> batch(2);
  batch[0].add_text(s.body, "apple pie");
  batch[1].add_text(Field{99}, "outside");
  const Status added = writer->add_documents(batch);
  ASSERT_FALSE(added.ok());
  EXPECT_NE(added.error().to_string().find("outside the schema"), std::string::npos);
  EXPECT_FALSE(writer->commit().ok());  // nothing half-added is committed
}

TEST(Merging, MergeAllInADirectoryLeavesOneSegmentFile) {
  TempDir tmp("merge-all");
  const std::string dir = tmp / "idx";
  const std::vector<TestDoc> docs = corpus(200);
  auto s = testing::make_test_schema();
  auto index = Index::create_in_dir(dir, s.schema);
  ASSERT_TRUE(index.ok());
  testing::register_test_analyzers(*index);
  {
    auto writer = index->writer(3000);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(testing::add_docs(*writer, s, docs).ok());
    ASSERT_TRUE(writer->merge_all().ok());
    ASSERT_TRUE(writer->commit("all").ok());
  }
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(dir))
    files.insert(e.path().filename().string());
  size_t segments = 0;
  for (const auto& f : files)
    segments += f.rfind("seg-", 0) == 0 ? 1 : 0;
  EXPECT_EQ(segments, 1u) << fmt::format("{}", fmt::join(files, " "));
  auto reopened = Index::open_in_dir(dir);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->reader()->searcher().num_segments(), 1u);
  EXPECT_EQ(answers(reopened->reader()->searcher()),
            answers(testing::build_ram_index(s, docs).reader()->searcher()));
}

}  // namespace
}  // namespace kelvarin::fulltext
