// Merging: the policy's plan, merged images, and indexes written in many small commits, which
// keep few segments and answer exactly as one written in a single commit; splicing, which gives
// the image of a build of the same documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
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

// Document counts for `times` segments of equal size, as plan_merges takes them.
std::vector<uint64_t> repeat(uint64_t count, size_t times) {
  return std::vector<uint64_t>(times, count);
}

std::vector<uint64_t> concat(std::initializer_list<std::vector<uint64_t>> parts) {
  std::vector<uint64_t> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The plan takes the segments' document counts and returns half-open ranges of adjacent positions.
// Ten of a level make a merge: 25 equal segments give {0, 10} and {10, 20}, and the last five
// wait. In {4, 14} the 100 and the three tens take positions 0 to 3, and the ten ones after them
// are merged.
TEST(PlanMerges, GroupsAdjacentSegmentsOfALevel) {
  // Twenty counts, 1000 and 1 in turn. The expected range {0, 10} holds five of each: a range may
  // not skip the larger neighbours, since merging segments that are not adjacent would change the
  // order of the documents.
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

// The text depends on nothing but the index, so two calls give the same documents, and corpus(150)
// is the beginning of corpus(300). Bodies have 3 to 9 words. For i = 0 there are three, at
// positions 0, 1 and 4 of kWords: "apple banana yellow".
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
    // The id is padded to four digits so that the order of the strings is the order of the
    // numbers, up to 10000 documents. The splicing tests sort by id and rely on this. The title
    // changes with every third document.
    docs.push_back({fmt::format("d{:04}", i), kWords[(i / 3) % std::size(kWords)], body});
  }
  return docs;
}

// What every query of the suite, and a few over this corpus, returns.
std::string answers(const Searcher& searcher) {
  auto s = testing::make_test_schema();
  // The results become one string, so a single comparison covers every query. The added ones reach
  // other paths: a phrase, a fuzzy term ("bta" is one letter short of "beta") and a set of ids. In
  // a smaller corpus some of these ids are missing, which is harmless because both sides of a
  // comparison lack them.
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
  // The highest count seen after any commit. Looking at the end alone would miss a peak, as a
  // merge can bring the number down sharply just before.
  size_t most = 0;
  for (const TestDoc& d : docs) {
    ASSERT_TRUE(testing::add_docs(*writer, s, {d}).ok());
    ASSERT_TRUE(writer->commit().ok());
    most = std::max(most, index.reader()->searcher().num_segments());
  }
  // With ten as the merge factor at most nine segments of a level wait. After 999 commits that can
  // be nine of 1, nine of 10 and nine of 100 documents, 27 together, which leaves a little room
  // below 30.
  EXPECT_LE(most, 30u);
  const Searcher searcher = index.reader()->searcher();
  EXPECT_EQ(searcher.num_docs(), 1000u);

  Index single = testing::build_ram_index(s, docs);
  // The index to compare with must be one segment, or it would itself depend on how segments are
  // combined.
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
    // One commit for each document, so merges run again and again during the loop. Each of them
    // makes older segment files superfluous, and the missing warning shows that their removal
    // worked every time.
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
  // Files of segments that were merged away must be gone: whatever is left in the directory under
  // a segment's name belongs to the last commit.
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
  // Without several segments the merge below would have nothing to do, and the comparison would
  // prove nothing.
  ASSERT_GT(before.num_segments(), 1u);
  {
    // A new writer that adds no documents: merge_all works on the segments already committed to
    // the index, not just on those the same writer made.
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
  // Equal bytes are possible only because the image depends on the documents and their order, and
  // on nothing about how or when it was made. A time stamp or a random id inside the image would
  // break this test and the splicing tests.
  EXPECT_TRUE(merged.segment(0).image() == single.segment(0).image());
  // `before` was taken ahead of the merge and is queried after it: a searcher keeps the segments
  // of its own commit, even when a later commit has replaced them.
  EXPECT_EQ(answers(merged), answers(before));
}

TEST(Merging, DocumentsAddedTogetherGiveTheImagesOfOneByOneAdds) {
  // Analysed on several threads, added in order: the same segments byte for byte, including
  // where the budget cuts a segment in the middle of the documents added together.
  const std::vector<TestDoc> docs = corpus(700);
  auto s = testing::make_test_schema();
  // The small budget makes several segments, so the cuts have to fall at the same documents in
  // both ways of adding. The large one leaves a single segment.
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
      // Two calls, with 300 and 400 documents. The second one continues where the first stopped,
      // so the boundary between calls must not show in the segments either.
      ASSERT_TRUE(writer->add_documents(std::span<const Document>(batch).first(300)).ok());
      ASSERT_TRUE(writer->add_documents(std::span<const Document>(batch).subspan(300)).ok());
      ASSERT_TRUE(writer->commit().ok());
    }
    const Searcher together = index.reader()->searcher();
    // Has to hold before the loop, which uses the same position in both searchers.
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
  // The first document of the batch is valid and the second names a field the schema does not
  // have. The error rejects the call as a whole, so the valid document is not committed either.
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
    // Here merge_all runs before the first commit, so it merges segments that no commit has named
    // yet. Whatever files the pieces had, the merged one alone may remain after the commit.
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

// ---- splicing --------------------------------------------------------------------------------

Document test_document(const testing::TestSchema& s, const TestDoc& d) {
  // Sets the same three fields as the documents of the in-memory builds. A field left out or
  // filled differently would show as a difference between the images.
  Document doc;
  doc.add_text(s.id, d.id);
  doc.add_text(s.title, d.title);
  doc.add_text(s.body, d.body);
  return doc;
}

// The index of `after` (ascending ids) spliced from `base`: the documents of `after` whose ids
// are in `changed` or not in `base_docs` are added, the others come from the base searcher.
Index splice_index(const testing::TestSchema& s, const Searcher& base,
                   const std::vector<TestDoc>& base_docs, const std::vector<TestDoc>& after,
                   const std::set<std::string>& changed) {
  // Maps each id to its place in the base. `base_docs` must list exactly the documents of the
  // base, in the order they were added, because the places are found by counting and not by
  // looking into the segments.
  std::map<std::string, DocSource> in_base;
  uint32_t segment = 0;
  uint32_t doc = 0;
  for (const TestDoc& d : base_docs) {
    // Moves on when the current segment is used up; being a loop, it also passes over a segment
    // without documents. With segments of 3 and 2 documents the fourth id finds doc == 3 and gets
    // {1, 0}.
    while (doc == base.segment(segment).max_doc()) {
      ++segment;
      doc = 0;
    }
    in_base.emplace(d.id, DocSource{segment, doc++});
  }
  std::vector<Document> added;
  std::vector<DocSource> order;
  // In an order the number after the last base segment stands for the added documents. With a base
  // of one segment, {1, 0} is the first of them.
  const auto fresh = static_cast<uint32_t>(base.num_segments());
  for (const TestDoc& d : after) {
    auto found = in_base.find(d.id);
    // A removal needs no entry of its own: a document that is missing from `after` is never put
    // into the order. An id in `changed` that is not in `after` therefore has no effect.
    if (found != in_base.end() && !changed.contains(d.id)) {
      order.push_back(found->second);
    } else {
      // The position is read before the document is appended, so it is the one the document is
      // about to take.
      order.push_back(DocSource{fresh, static_cast<uint32_t>(added.size())});
      added.push_back(test_document(s, d));
    }
  }
  Index index = Index::create_in_ram(s.schema);
  testing::register_test_analyzers(index);
  auto writer = index.writer(50'000'000);
  // EXPECT and not ASSERT, since ASSERT returns without a value and this function returns an
  // Index.
  EXPECT_TRUE(writer.ok());
  const Status spliced = writer->splice(base, added, order);
  EXPECT_TRUE(spliced.ok()) << spliced.error().to_string();
  EXPECT_TRUE(writer->commit().ok());
  return index;
}

TEST(Splicing, GivesTheImageOfABuildOfTheSameDocuments) {
  const std::vector<TestDoc> base_docs = corpus(300);
  auto s = testing::make_test_schema();
  // Applies the edit to a copy and sorts it by id, so an edit may append at the end. "d0100x" then
  // lands between "d0100" and "d0101", "a" before the first document and "zz" after the last.
  auto edited = [&](auto&& edit) {
    std::vector<TestDoc> docs = base_docs;
    edit(docs);
    std::sort(docs.begin(), docs.end(),
              [](const TestDoc& a, const TestDoc& b) { return a.id < b.id; });
    return docs;
  };
  auto erase_id = [](std::vector<TestDoc>& docs, const std::string& id) {
    std::erase_if(docs, [&](const TestDoc& d) { return d.id == id; });
  };
  struct Case {
    std::string name;
    // Mostly the plain corpus. In one case the base holds "unique xylophone" in d0042 and `after`
    // does not: these words occur nowhere else, so the spliced segment must not keep an entry for
    // them.
    std::vector<TestDoc> before;  // the base's documents
    std::vector<TestDoc> after;
    // Ids whose text is to be analysed anew instead of copied. They may carry the same text as
    // before, which must still give the same image. Removed ids can be listed or left out, as the
    // empty set of the case that keeps one document shows.
    std::set<std::string> changed;
  };
  const std::vector<Case> cases = {
      {"nothing changed", base_docs, base_docs, {}},
      {"one added between",
       base_docs,
       edited([](auto& d) {
         d.push_back({"d0100x", "alpha", "new words"});
       }),
       {"d0100x"}},
      {"added before all and after all",
       base_docs,
       edited([](auto& d) {
         d.push_back({"a", "gamma", "apple zebra"});
         d.push_back({"zz", "beta", "quince red pie"});
       }),
       {"a", "zz"}},
      {"one replaced",
       base_docs,
       edited([](auto& d) { d[7].body = "entirely different quince text"; }),
       {"d0007"}},
      {"replaced by the same text", base_docs, base_docs, {"d0010", "d0011"}},
      {"one removed", base_docs, edited([&](auto& d) { erase_id(d, "d0150"); }), {"d0150"}},
      {"the first and the last removed",
       base_docs,
       edited([&](auto& d) {
         erase_id(d, "d0000");
         erase_id(d, "d0299");
       }),
       {"d0000", "d0299"}},
      {"the only holder of a word replaced",
       edited([&](auto& d) { d[42].body = "unique xylophone"; }),
       base_docs,
       {"d0042"}},
      {"all but the first removed",
       base_docs,
       edited([&](auto& d) { d.erase(d.begin() + 1, d.end()); }),
       {}},
      {"everything replaced", base_docs, base_docs,
       [&] {
         // Names every id, so each document comes from the added ones and the base contributes
         // nothing to the order.
         std::set<std::string> all;
         for (const TestDoc& d : base_docs)
           all.insert(d.id);
         return all;
       }()},
      {"mixed edits",
       base_docs,
       edited([&](auto& d) {
         // The removal comes first and shifts the positions behind it, so d[20] on the next line
         // is d0021 and not d0020. That is the id listed as changed.
         erase_id(d, "d0003");
         d[20].title = "yellow";
         d.push_back({"d0020a", "pie", "yellow yellow pie"});
       }),
       {"d0003", "d0021", "d0020a"}},
  };
  // A base of one segment, and one of several (a small budget), which splices from all of them.
  for (const size_t budget : {size_t{50'000'000}, size_t{4000}}) {
    for (const Case& c : cases) {
      const Index base = testing::build_ram_index(s, c.before, budget);
      const Searcher base_searcher = base.reader()->searcher();
      // Checks the setting itself: the large budget must give one segment and the small one
      // several, or both rounds would test the same thing.
      ASSERT_EQ(base_searcher.num_segments() > 1, budget == 4000) << c.name;
      const Searcher got =
          splice_index(s, base_searcher, c.before, c.after, c.changed).reader()->searcher();
      const Searcher want = testing::build_ram_index(s, c.after).reader()->searcher();
      // A splice gives one segment however many the base had, so the images can be compared
      // directly with that of a single build.
      ASSERT_EQ(got.num_segments(), 1u) << c.name;
      ASSERT_EQ(want.num_segments(), 1u) << c.name;
      // The answers are compared as well on the next line. If the images ever differ, this tells
      // whether the difference can be seen in searches.
      EXPECT_TRUE(got.segment(0).image() == want.segment(0).image()) << c.name << " " << budget;
      EXPECT_EQ(answers(got), answers(want)) << c.name << " " << budget;
    }
  }
}

TEST(Splicing, ASegmentNamedWholeInItsOrderIsCopiedAsItIs) {
  auto s = testing::make_test_schema();
  const std::vector<TestDoc> docs = corpus(150);
  std::vector<TestDoc> edited = docs;
  edited.erase(edited.begin() + 40);
  edited[90].body = "a quince pie unlike the others";
  // Bases of every shape a segment is made in: a build of one segment, a merge of several, a
  // splice, and one segment among several (the last, or the first, named whole).
  const Index built = testing::build_ram_index(s, docs);
  const Index in_pieces = testing::build_ram_index(s, docs, 3000);
  const Index merged = [&] {
    Index index = Index::create_in_ram(s.schema);
    testing::register_test_analyzers(index);
    auto writer = index.writer(3000);
    EXPECT_TRUE(writer.ok());
    EXPECT_TRUE(testing::add_docs(*writer, s, docs).ok());
    EXPECT_TRUE(writer->merge_all().ok());
    EXPECT_TRUE(writer->commit().ok());
    return index;
  }();
  const Index spliced = splice_index(s, built.reader()->searcher(), docs, edited, {edited[89].id});
  const Searcher pieces = in_pieces.reader()->searcher();
  // More than two, so that the first and the last segment are different ones and there are others
  // besides them that the order leaves out.
  ASSERT_GT(pieces.num_segments(), 2u);
  struct Case {
    std::string name;
    // Held by value, so each case keeps the segments it searches. Two cases share the base in
    // pieces and name different segments of it.
    Searcher base;
    uint32_t segment;
  };
  const std::vector<Case> cases = {
      {"a build of one segment", built.reader()->searcher(), 0},
      {"a merge of several", merged.reader()->searcher(), 0},
      {"a splice", spliced.reader()->searcher(), 0},
      {"the first of several", pieces, 0},
      {"the last of several", pieces, static_cast<uint32_t>(pieces.num_segments() - 1)},
  };
  TempDir tmp("splice-whole");
  // Numbers the directories so that no two indexes share one. It also advances for the memory
  // indexes, so the first case uses idx1 and idx0 is never created.
  int made = 0;
  for (const Case& c : cases) {
    const SegmentReader& source = c.base.segment(c.segment);
    std::vector<DocSource> order;
    // Names each document of this one segment in order and nothing from the others, which is the
    // condition in the test's name.
    for (uint32_t doc = 0; doc < source.max_doc(); ++doc)
      order.push_back({c.segment, doc});
    // What splicing the documents one by one gives.
    std::vector<const SegmentReader*> sources;
    // All segments of the base are passed, not just the one that is copied, because the segment
    // numbers in the order are positions in this list.
    for (size_t i = 0; i < c.base.num_segments(); ++i)
      sources.push_back(&c.base.segment(i));
    // Calls splice_segments directly, without a writer. Its result must equal the source's image,
    // and the writer's result is then compared with it, so both ways have to agree.
    const Result<std::string> want = splice_segments(s.schema, sources, order);
    ASSERT_TRUE(want.ok()) << c.name;
    EXPECT_TRUE(*want == source.image()) << c.name;
    for (const bool in_directory : {false, true}) {
      const std::string dir = tmp / fmt::format("idx{}", made++);
      Result<Index> index =
          in_directory ? Index::create_in_dir(dir, s.schema) : Index::create_in_ram(s.schema);
      ASSERT_TRUE(index.ok()) << c.name;
      testing::register_test_analyzers(*index);
      {
        auto writer = index->writer(3000);
        ASSERT_TRUE(writer.ok());
        const Status done = writer->splice(c.base, {}, order);
        ASSERT_TRUE(done.ok()) << c.name << ": " << done.error().to_string();
        ASSERT_TRUE(writer->commit("whole").ok()) << c.name;
      }
      if (in_directory) {
        // Replaces the handle by a freshly opened one, so that the image compared below comes from
        // the directory. The writer has to be gone by then, which the block above ensures.
        index = Index::open_in_dir(dir);
        ASSERT_TRUE(index.ok()) << c.name;
        ASSERT_TRUE(index->verify().ok()) << c.name;
      }
      const Searcher got = index->reader()->searcher();
      ASSERT_EQ(got.num_segments(), 1u) << c.name;
      EXPECT_TRUE(got.segment(0).image() == *want) << c.name << " " << in_directory;
    }
  }
}

TEST(Splicing, RefusesOrdersThatDoNotNameDocumentsOnceInOrder) {
  auto s = testing::make_test_schema();
  const Index base = testing::build_ram_index(s, corpus(5));
  const Searcher searcher = base.reader()->searcher();
  // With a base of one segment of five documents and one added document, the valid sources are {0,
  // 0} to {0, 4} and {1, 0}. The first three cases each step just outside these.
  const std::vector<Document> added = {test_document(s, {"x", "alpha", "apple"})};
  struct Case {
    std::string name;
    // In the last case document 1 of the base follows document 2 with an added document in
    // between. Comparing neighbours would not find that: the order has to be followed for each
    // source separately.
    std::vector<DocSource> order;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a segment past the added documents", {{2, 0}}, "which is not there"},
      {"a document past its segment", {{0, 5}}, "which is not there"},
      {"an added document past the added", {{1, 1}}, "which is not there"},
      {"a document named twice", {{0, 1}, {0, 1}}, "twice or out of order"},
      {"a source out of order", {{0, 2}, {1, 0}, {0, 1}}, "twice or out of order"},
  };
  for (const Case& c : cases) {
    Index index = Index::create_in_ram(s.schema);
    testing::register_test_analyzers(index);
    auto writer = index.writer(1 << 20);
    ASSERT_TRUE(writer.ok());
    const Status spliced = writer->splice(searcher, added, c.order);
    ASSERT_FALSE(spliced.ok()) << c.name;
    EXPECT_EQ(error_kind(spliced.error()), ErrorKind::kInvalidArgument) << c.name;
    EXPECT_NE(spliced.error().to_string().find(c.message), std::string::npos)
        << c.name << ": " << spliced.error().to_string();
    // The refused splice has the same effect as a failed add: the writer takes no commit
    // afterwards.
    EXPECT_FALSE(writer->commit().ok()) << c.name;  // a failed splice leaves nothing to commit
  }
}

TEST(Splicing, RefusesABaseOfAnotherSchemaPendingDocumentsAndADamagedBase) {
  auto s = testing::make_test_schema();
  const std::vector<TestDoc> docs = corpus(20);
  const Index base = testing::build_ram_index(s, docs);
  // A valid order for this base, used in all three parts, so that each refusal comes from the
  // thing the part is about and not from the order.
  const std::vector<DocSource> order = {{0, 0}};

  SchemaBuilder other_builder;
  other_builder.add_text_field("id",
                               TextOptions{true, "raw", IndexRecordOption::kBasic, true, true});
  Index other = Index::create_in_ram(*other_builder.build());
  {
    // Opens although no analyzers were registered on this index: its single field names "raw",
    // which is therefore available without registration.
    auto writer = other.writer(1 << 20);
    ASSERT_TRUE(writer.ok());
    const Status spliced = writer->splice(base.reader()->searcher(), {}, order);
    ASSERT_FALSE(spliced.ok());
    EXPECT_EQ(error_kind(spliced.error()), ErrorKind::kInvalidArgument);
  }
  {
    Index index = Index::create_in_ram(s.schema);
    testing::register_test_analyzers(index);
    auto writer = index.writer(1 << 20);
    ASSERT_TRUE(writer.ok());
    // One document is waiting in the writer. A splice describes the whole content of the new
    // index, so it is refused when there is something pending beside it.
    ASSERT_TRUE(testing::add_docs(*writer, s, {docs[0]}).ok());
    const Status spliced = writer->splice(base.reader()->searcher(), {}, order);
    ASSERT_FALSE(spliced.ok());
    EXPECT_EQ(error_kind(spliced.error()), ErrorKind::kInvalidArgument);
  }
  {
    // A flipped byte in the base's stored values: found before anything is copied.
    std::string image(base.reader()->searcher().segment(0).image());
    // Flips one bit in the 30th byte from the end of a copy, so the image keeps its length and the
    // base itself is not touched.
    image[image.size() - 30] ^= 0x01;
    auto damaged = SegmentReader::open(SegmentData::from_bytes(image), s.schema);
    // Opening succeeds with the flipped bit in place, so opening alone does not find this damage.
    // The splice has to check the stored values itself before it copies them, or the error would
    // move into a new segment.
    ASSERT_TRUE(damaged.ok());
    const Searcher damaged_base(s.schema, {*damaged}, 1);
    Index index = Index::create_in_ram(s.schema);
    testing::register_test_analyzers(index);
    auto writer = index.writer(1 << 20);
    ASSERT_TRUE(writer.ok());
    const Status spliced = writer->splice(damaged_base, {}, order);
    ASSERT_FALSE(spliced.ok());
    EXPECT_EQ(error_kind(spliced.error()), ErrorKind::kCorrupt);
  }
}

TEST(Splicing, ADirectoryIndexKeepsOneSegmentFileOfTheSplice) {
  TempDir tmp("splice");
  const std::string dir = tmp / "idx";
  auto s = testing::make_test_schema();
  const std::vector<TestDoc> docs = corpus(120);
  // The base lives in memory in several segments, while the target is another index in a
  // directory. A splice may take its documents from a searcher of a different index as long as the
  // schemas agree.
  const Index base = testing::build_ram_index(s, docs, 3000);
  std::vector<TestDoc> after = docs;
  after.erase(after.begin() + 60);
  auto index = Index::create_in_dir(dir, s.schema);
  ASSERT_TRUE(index.ok());
  testing::register_test_analyzers(*index);
  {
    // The budget is as small as the one that cut the base into pieces, yet the splice must give
    // one segment: the budget does not divide its result.
    auto writer = index->writer(3000);
    ASSERT_TRUE(writer.ok());
    std::vector<DocSource> order;
    const Searcher searcher = base.reader()->searcher();
    for (uint32_t segment = 0; segment < searcher.num_segments(); ++segment) {
      for (uint32_t doc = 0; doc < searcher.segment(segment).max_doc(); ++doc)
        order.push_back({segment, doc});
    }
    // Position 60 counted through all segments is the document that was erased from `after` above.
    // Both removals have to name the same document for the images to match.
    order.erase(order.begin() + 60);
    ASSERT_TRUE(writer->splice(searcher, {}, order).ok());
    ASSERT_TRUE(writer->commit("spliced").ok());
  }
  size_t segments = 0;
  for (const auto& e : fs::directory_iterator(dir))
    segments += e.path().filename().string().rfind("seg-", 0) == 0 ? 1 : 0;
  // The loop has counted segment files on disk, so a piece left behind by the splice would show
  // here even if the commit did not refer to it.
  EXPECT_EQ(segments, 1u);
  auto reopened = Index::open_in_dir(dir);
  ASSERT_TRUE(reopened.ok());
  ASSERT_EQ(reopened->reader()->searcher().num_segments(), 1u);
  const Searcher want = testing::build_ram_index(s, after).reader()->searcher();
  EXPECT_TRUE(reopened->reader()->searcher().segment(0).image() == want.segment(0).image());
}

}  // namespace
}  // namespace kelvarin::fulltext
