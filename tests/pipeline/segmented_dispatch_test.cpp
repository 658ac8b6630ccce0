// The store's query dispatch over a segmented snapshot: the filter cases per layout, the routed
// and adaptive arms with and without the fused corpus-wide arm, the one-segment path, the timing
// lines and the one error.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "facts/semantic_relations/store.hpp"
#include "index/index_fixture.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/search_results.hpp"
#include "pipeline/config.hpp"
#include "pipeline/dispatch_support.hpp"
#include "pipeline/persistence.hpp"
#include "query/query_plan.hpp"
#include "records/source.hpp"
#include "segments/segmented.hpp"
#include "support/scoped_env.hpp"

namespace kelvarin::pipeline::persistence {
namespace {

using facts::semantic_relations::SemanticRelationStore;
using index::model::QueryOutput;
using index::model::SearchResult;
using query::DocIdSet;
using query::query_plan::PreparedQuery;
using segments::routing::SegmentRoutingStrategy;
using Filters = std::map<std::string, std::string>;
using Ids = std::vector<std::string>;

// One fixture memory. The filters decide which queries may see it, while project decides its
// segment in the two-segment layout, so keep the project entry in filters equal to this field when
// adding a memory.
struct Memory {
  std::string id;
  std::string content;
  std::string timestamp;
  Filters filters;
  std::string project;  // the group id of the two-segment layout
};

// b supersedes a (Postgres to MySQL); c and d are other storage notes.
const std::vector<Memory>& memories() {
  // All four texts mention storage, so the query "storage" can match each of them and a test sees
  // what filters, allow-lists and supersession leave over. Only d speaks of chess club trophies,
  // which lets other tests expect it first.
  static const std::vector<Memory> all = {
      {"a",
       "We use Postgres for storage.",
       "2024-01-01",
       {{"user", "alice"}, {"project", "db"}},
       "db"},
      {"b",
       "We now use MySQL for storage, no longer Postgres.",
       "2024-03-01",
       {{"user", "alice"}, {"project", "db"}},
       "db"},
      {"c",
       "Storage quotas for the backup volume were raised.",
       "2024-02-01",
       {{"user", "bob"}, {"project", "db"}},
       "db"},
      {"d",
       "Storage shelves for the chess club trophies arrived.",
       "2024-02-15",
       {{"user", "alice"}, {"project", "club"}},
       "club"},
  };
  return all;
}

struct Store {
  records::source::DocumentMap documents;
  SemanticRelationStore relations;
  config::MemoryIndexSnapshot snapshot;
  std::shared_ptr<const segments::segmented::SegmentedMemoryIndex> index;
};

// One segment ("ungrouped") or one per project ("club", "db"), generation 5.
Store make_store(bool with_relations, bool one_segment) {
  Store store;
  std::vector<records::source::SourceDocument> sources;
  std::vector<records::DocRecord> records;
  for (const Memory& m : memories()) {
    auto [d, r] = testing::memory_parts(m.id, m.content, m.timestamp, m.filters);
    store.documents[m.id] = d;
    sources.push_back(d);
    // Ungrouped records form the one segment "ungrouped" and rank each on its own.
    if (!one_segment) r.group_id = m.project;
    records.push_back(std::move(r));
  }
  // Without this step the relations stay default-constructed and supersede nothing, so a remains
  // visible beside b.
  if (with_relations) {
    auto built = SemanticRelationStore::try_from_documents(sources, {});
    EXPECT_TRUE(built.ok()) << built.error().message();
    store.relations = std::move(built).value();
  }
  // The group ids set above decide the segments. The 5 comes back as snapshot_generation in the
  // diagnostics of a two-segment query.
  store.index = std::make_shared<const segments::segmented::SegmentedMemoryIndex>(
      segments::segmented::SegmentedMemoryIndex::from_records_by_group_id_with_lexical_root(
          records, 5, std::nullopt));
  store.snapshot.layout = config::MemoryIndexSnapshot::Segmented{store.index};
  return store;
}

config::PipelineOptions options_for(config::IndexMode mode, bool fuse) {
  config::PipelineOptions options;
  options.index_mode = mode;
  options.fuse_global = fuse;
  return options;
}

// An absent allowed becomes a null pointer, which means no restriction, whereas an empty set is
// passed on as a list that admits nothing. The pointer looks into the caller's optional, so that
// must live until the call returns.
Result<QueryOutput> run(const Store& store, const config::PipelineOptions& options,
                        const std::string& query, uint64_t top_k, const Filters& filters = {},
                        const std::optional<DocIdSet>& allowed = std::nullopt) {
  return execute_prepared_on_snapshot_parts(
      {options, store.documents, store.relations, &store.snapshot},
      {.prepared = PreparedQuery::new_(query),
       .top_k = top_k,
       .filters = filters,
       .allowed_ids = allowed ? &*allowed : nullptr});
}

// The same with an allow-list shared with its owner, as the memory service passes a user's.
Result<QueryOutput> run_shared(const Store& store, const config::PipelineOptions& options,
                               const std::string& query, const Filters& filters,
                               const std::shared_ptr<const DocIdSet>& allowed) {
  return execute_prepared_on_snapshot_parts(
      {options, store.documents, store.relations, &store.snapshot},
      {.prepared = PreparedQuery::new_(query),
       .top_k = 10,
       .filters = filters,
       .allowed_ids = allowed.get(),
       .shared_allowed = allowed});
}

// Drops rank and score so a test can compare who is visible without fixing an order. The ids come
// back ascending, so expected lists must be written in ascending order too.
Ids sorted_ids(const std::vector<SearchResult>& hits) {
  Ids ids;
  for (const SearchResult& h : hits)
    ids.push_back(h.doc_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Routed and adaptive modes, each once without and once with the corpus-wide arm. Tests loop over
// all four so that an expectation holds whichever path the query takes.
const std::vector<config::PipelineOptions>& segmented_options() {
  static const std::vector<config::PipelineOptions> all = {
      options_for(config::IndexMode::segmented(SegmentRoutingStrategy::Sparse, 2), false),
      options_for(config::IndexMode::segmented(SegmentRoutingStrategy::Sparse, 2), true),
      options_for(config::IndexMode::adaptive(SegmentRoutingStrategy::Sparse, 2, 2), false),
      options_for(config::IndexMode::adaptive(SegmentRoutingStrategy::Sparse, 1, 2), true),
  };
  return all;
}

// Holds the process clock at noon UTC of 2024-06-15, so recency reads the same every run.
class SegmentedDispatchTest : public ::testing::Test {
 protected:
  // Declared before use_, which refers to it: members are built in this order and destroyed in
  // reverse, so the override ends before its clock goes away.
  common::clock::FixedClock clock_{common::clock::from_unix_seconds(1718452800)};
  common::clock::ScopedClockOverride use_{clock_};
  // Applies to every test of the fixture, so that a value in the calling environment can't add
  // lines to stderr. Tests that want the timing lines set the variable again in a narrower scope.
  kelvarin::testing::ScopedEnv no_timings_{"KELVARIN_QUERY_TIMINGS", nullptr};
};

// Each case runs against both layouts and all four option sets with one expected list, because
// routing and fusion may change how hits are found but not who is visible. Twelve cases over eight
// combinations make 96 plain runs; the four cases with an allow-list add two shared runs per
// combination, 64 more.
TEST_F(SegmentedDispatchTest, WhoSeesWhat) {
  const std::string ordinary = "storage";
  // Asking about change brings superseded memories back: with the relations loaded and user alice,
  // "storage" gives b and d, while this query gives a, b and d.
  const std::string historical = "what changed for storage";
  struct Case {
    std::string name;
    bool relations;
    std::string query;
    Filters filters;
    std::optional<DocIdSet> allowed;
    Ids expected;
  };
  // For the strict AND, user alice keeps a, b and d, project db narrows that to a and b, and the
  // relations remove a, leaving b. In the allow-list of a, c and zz, a is superseded and zz names
  // no memory, so c is left.
  const std::vector<Case> cases = {
      {"no filters hide the superseded memory", true, ordinary, {}, {}, Ids{"b", "c", "d"}},
      {"one pair with superseded documents",
       true,
       ordinary,
       {{"user", "alice"}},
       {},
       Ids{"b", "d"}},
      {"one pair, historical", true, historical, {{"user", "alice"}}, {}, Ids{"a", "b", "d"}},
      {"one pair without superseded documents",
       false,
       ordinary,
       {{"user", "alice"}},
       {},
       Ids{"a", "b", "d"}},
      {"several pairs are a strict AND",
       true,
       ordinary,
       {{"user", "alice"}, {"project", "db"}},
       {},
       Ids{"b"}},
      {"several pairs, no relations",
       false,
       ordinary,
       {{"user", "alice"}, {"project", "club"}},
       {},
       Ids{"d"}},
      {"an allow-list drops superseded and unknown ids",
       true,
       ordinary,
       {},
       DocIdSet{"a", "c", "zz"},
       Ids{"c"}},
      {"an allow-list with a pair",
       false,
       ordinary,
       {{"user", "alice"}},
       DocIdSet{"a", "c", "d"},
       Ids{"a", "d"}},
      {"an allow-list alone, nothing superseded",
       false,
       ordinary,
       {},
       DocIdSet{"a", "c", "zz"},
       Ids{"a", "c"}},
      {"an empty allow-list with a pair", false, ordinary, {{"user", "alice"}}, DocIdSet{}, Ids{}},
      {"a pair no segment carries, superseded in force",
       true,
       ordinary,
       {{"user", "carol"}},
       {},
       Ids{}},
      {"a pair no segment carries", false, ordinary, {{"user", "carol"}}, {}, Ids{}},
  };
  // Each list shared once for every run: lists of one filter map asked in turn, each remembered
  // by its owner, must not stand in for one another.
  std::vector<std::shared_ptr<const DocIdSet>> shared;
  for (const Case& c : cases)
    shared.push_back(c.allowed ? std::make_shared<const DocIdSet>(*c.allowed) : nullptr);
  // Both stores live through all option sets and cases of a layout, so anything remembered from
  // one query is still there when the next asks. Building them per case would hide a mix-up
  // between cases.
  for (const bool one_segment : {true, false}) {
    const Store with_relations = make_store(true, one_segment);
    const Store without_relations = make_store(false, one_segment);
    for (const config::PipelineOptions& options : segmented_options()) {
      for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(one_segment ? "one segment" : "two segments");
        // The last digit is 1 with fusion and the digits before it are the mode's kind, so a
        // failure shows which option set it came from.
        SCOPED_TRACE(static_cast<int>(options.index_mode.kind) * 10 + options.fuse_global);
        const Store& store = c.relations ? with_relations : without_relations;
        // A top_k of 10 exceeds the four memories, so a missing id can't be due to the result
        // limit.
        Result<QueryOutput> out = run(store, options, c.query, 10, c.filters, c.allowed);
        ASSERT_TRUE(out.ok()) << out.error().message();
        EXPECT_EQ(sorted_ids(out.value().results), c.expected);
        if (!shared[i]) continue;
        for (int round = 0; round < 2; ++round) {
          Result<QueryOutput> again = run_shared(store, options, c.query, c.filters, shared[i]);
          ASSERT_TRUE(again.ok()) << again.error().message();
          EXPECT_EQ(sorted_ids(again.value().results), c.expected);
        }
      }
    }
  }
}

// Snapshots that follow one another share the segments a publication did not rebuild, while
// their superseded documents come and go. Each snapshot of the sequence, asked after the one
// before it is gone (whose cut of the same filters it may start from), must see what a fresh
// build of the same records and relations sees, score for score.
TEST_F(SegmentedDispatchTest, ASnapshotSharingSegmentsSeesWhatAFreshBuildSees) {
  struct Note {
    std::string id;
    std::string content;
    std::string timestamp;
    std::string group;
  };
  // Two independent supersessions in separate segments, b over a in db and d over c in ci, so that
  // either can be switched while the other stays.
  const std::vector<Note> notes = {
      {"a", "We use Postgres for storage.", "2024-01-01", "db"},
      {"b", "We now use MySQL for storage, no longer Postgres.", "2024-03-01", "db"},
      {"c", "We use Redis for caching storage.", "2024-01-05", "ci"},
      {"d", "We now use Memcached for caching storage, no longer Redis.", "2024-03-05", "ci"},
      {"e", "Storage shelves for the chess club trophies arrived.", "2024-02-15", "club"},
  };
  std::vector<records::source::SourceDocument> sources;
  std::vector<records::DocRecord> records;
  records::source::DocumentMap documents;
  for (const Note& note : notes) {
    auto [d, r] = testing::memory_parts(note.id, note.content, note.timestamp,
                                        {{"user", "alice"}, {"project", note.group}});
    r.group_id = note.group;
    documents[note.id] = d;
    sources.push_back(d);
    records.push_back(std::move(r));
  }
  // Reads relations from a chosen subset of the documents, which switches supersession without
  // touching records or segments. Given a and b alone, only a is superseded; c stays current
  // because d was not read.
  auto relations_of = [&](const Ids& ids) {
    std::vector<records::source::SourceDocument> some;
    for (const auto& source : sources) {
      if (std::find(ids.begin(), ids.end(), source.doc_id) != ids.end()) some.push_back(source);
    }
    auto built = SemanticRelationStore::try_from_documents(some, {});
    EXPECT_TRUE(built.ok()) << built.error().message();
    return std::move(built).value();
  };
  auto build = [&] {
    return std::make_shared<const segments::segmented::SegmentedMemoryIndex>(
        segments::segmented::SegmentedMemoryIndex::from_records_by_group_id_with_lexical_root(
            records, 5, std::nullopt));
  };
  // A snapshot over `segments` (taken from `from`, one of them from `rebuilt` when given).
  auto sharing = [](const segments::segmented::SegmentedMemoryIndex& from,
                    const segments::segmented::SegmentedMemoryIndex* rebuilt) {
    // Keeps the segment order of from. Only ci is ever replaced, and by the segment of the same
    // id, so the snapshots all carry the same segment ids.
    std::vector<segments::model::MemoryIndexSegment> segments;
    for (const auto& segment : from.segments) {
      if (rebuilt != nullptr && segment.segment_id == "ci") {
        for (const auto& other : rebuilt->segments) {
          if (other.segment_id == "ci") segments.push_back(other.carried_over());
        }
      } else {
        segments.push_back(segment.carried_over());
      }
    }
    auto made =
        segments::segmented::SegmentedMemoryIndex::from_segments_with_generation_and_lexical_root(
            std::move(segments), 5, std::nullopt);
    EXPECT_TRUE(made.ok()) << made.error().message();
    return std::make_shared<const segments::segmented::SegmentedMemoryIndex>(
        std::move(made).value());
  };
  auto store_of = [&](std::shared_ptr<const segments::segmented::SegmentedMemoryIndex> index,
                      const Ids& related) {
    Store store;
    store.documents = documents;
    store.relations = relations_of(related);
    store.index = std::move(index);
    store.snapshot.layout = config::MemoryIndexSnapshot::Segmented{store.index};
    return store;
  };
  // Keeps order and scores, unlike sorted_ids, so a comparison catches a change in ranking as well
  // as in visibility. It reads out.value(), so callers assert out.ok() first.
  auto answers = [](const Result<QueryOutput>& out) {
    std::vector<std::pair<std::string, float>> hits;
    for (const SearchResult& hit : out.value().results)
      hits.emplace_back(hit.doc_id, hit.score);
    return hits;
  };

  struct Step {
    std::string name;
    Ids related;     // the documents the relations are read from
    bool rebuilt;    // the "ci" segment comes from another build
    Ids superseded;  // what the relations supersede (the case's premise)
    Ids expected;    // what alice sees of the "ci" project
  };
  // The order matters, as each step is a change from the one before: the superseded set goes from
  // a to a and c, then to c alone, then back to a, which adds one id and drops another at once.
  const std::vector<Step> steps = {
      {"the first cut", {"a", "b"}, false, {"a"}, {"c", "d"}},
      {"a second document becomes superseded", {"a", "b", "c", "d"}, false, {"a", "c"}, {"d"}},
      {"a document stops being superseded", {"c", "d"}, false, {"c"}, {"d"}},
      {"both change at once", {"a", "b"}, false, {"a"}, {"c", "d"}},
      {"a rebuilt segment among shared ones", {"a", "b", "c", "d"}, true, {"a", "c"}, {"d"}},
      {"nothing changes", {"a", "b", "c", "d"}, false, {"a", "c"}, {"d"}},
  };
  const Filters alice = {{"user", "alice"}};
  const Filters alice_ci = {{"user", "alice"}, {"project", "ci"}};
  using Answers = std::vector<std::pair<std::string, float>>;
  for (const config::PipelineOptions& options : segmented_options()) {
    SCOPED_TRACE(static_cast<int>(options.index_mode.kind) * 10 + options.fuse_global);
    // The fresh builds' answers first: asked between two snapshots of the sequence, they would
    // be the latest cut the next snapshot starts from.
    std::vector<std::map<Filters, Answers>> expected(steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
      const Store fresh = store_of(build(), steps[i].related);
      for (const Filters& filters : {alice, alice_ci}) {
        Result<QueryOutput> out = run(fresh, options, "storage", 10, filters);
        ASSERT_TRUE(out.ok()) << out.error().message();
        expected[i][filters] = answers(out);
      }
    }
    // The snapshots take their segments from first. The second build, of the same records, serves
    // just the rebuilt step, which needs a ci segment with equal content that is a separate
    // object.
    const auto first = build();
    const auto other = build();
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      SCOPED_TRACE(step.name);
      // The snapshot before is gone by now, as the view a publication retires.
      const Store store =
          store_of(sharing(*first, step.rebuilt ? other.get() : nullptr), step.related);
      // The ids are sorted to match the step lists. Asserting them before the queries makes a
      // changed reading of the texts fail here, as a broken premise, and not as a wrong search
      // answer.
      Ids superseded;
      for (std::string_view id : store.relations.superseded_document_ids())
        superseded.emplace_back(id);
      std::sort(superseded.begin(), superseded.end());
      ASSERT_EQ(superseded, step.superseded);
      for (const Filters& filters : {alice, alice_ci}) {
        Result<QueryOutput> out = run(store, options, "storage", 10, filters);
        ASSERT_TRUE(out.ok()) << out.error().message();
        // Exact equality of ids, order and float scores, with no tolerance: a shared segment has
        // to score as a newly built one does.
        EXPECT_EQ(answers(out), expected[i][filters]);
        // The step's list names ci notes only, so it applies to alice_ci; the wider filter is held
        // to the fresh build's answer alone.
        if (filters == alice_ci) EXPECT_EQ(sorted_ids(out.value().results), step.expected);
      }
    }
  }
}

TEST_F(SegmentedDispatchTest, RoutedArmsAndTheirDiagnostics) {
  const Store store = make_store(false, false);
  for (const config::PipelineOptions& options : segmented_options()) {
    SCOPED_TRACE(static_cast<int>(options.index_mode.kind) * 10 + options.fuse_global);
    for (const uint64_t top_k : {1u, 2u, 3u}) {
      Result<QueryOutput> out = run(store, options, "chess club trophies", top_k);
      ASSERT_TRUE(out.ok()) << out.error().message();
      const QueryOutput& o = out.value();
      ASSERT_FALSE(o.results.empty());
      EXPECT_LE(o.results.size(), top_k);
      EXPECT_EQ(o.results.front().doc_id, "d");
      EXPECT_EQ(o.diagnostics.snapshot_generation, 5u);
      ASSERT_TRUE(o.diagnostics.shard_completeness);
      EXPECT_TRUE(o.diagnostics.shard_completeness->failures.empty());
      EXPECT_GT(o.diagnostics.candidates, 0u);
      // These counters stay at zero on the segmented path, with or without fusion, so they can't
      // be used to tell whether the corpus-wide arm ran.
      EXPECT_EQ(o.diagnostics.query_terms, 0u);
      EXPECT_EQ(o.diagnostics.lexical_hits, 0u);
      EXPECT_EQ(o.timings.lexical_bm25_ms, 0.0);
    }
  }
}

TEST_F(SegmentedDispatchTest, FusionAddsTheCorpusWideCandidates) {
  const Store store = make_store(false, false);
  // A count of 1 sends the query to one of the two segments, though both hold storage notes. The
  // two runs differ only in fuse_global, so extra hits come from the corpus-wide arm.
  const auto routed = run(
      store, options_for(config::IndexMode::segmented(SegmentRoutingStrategy::Sparse, 1), false),
      "storage", 10);
  const auto fused =
      run(store, options_for(config::IndexMode::segmented(SegmentRoutingStrategy::Sparse, 1), true),
          "storage", 10);
  ASSERT_TRUE(routed.ok() && fused.ok());
  EXPECT_GT(fused.value().diagnostics.candidates, routed.value().diagnostics.candidates);
  EXPECT_EQ(fused.value().diagnostics.shard_completeness,
            routed.value().diagnostics.shard_completeness);
  // The corpus-wide arm reaches the segment the single route left out.
  ASSERT_EQ(routed.value().diagnostics.shard_completeness->expected_segments.size(), 1u);
  // Segment ids equal the group ids they were built from, so a hit's group_id tells which segment
  // holds it.
  const std::string routed_segment =
      routed.value().diagnostics.shard_completeness->expected_segments[0];
  for (const SearchResult& r : routed.value().results)
    EXPECT_EQ(r.group_id, routed_segment);
  // One hit from the other segment is enough. The limit of 10 exceeds the four memories, so such a
  // hit isn't cut off by higher-ranked ones.
  bool other = false;
  for (const SearchResult& r : fused.value().results)
    other = other || r.group_id != routed_segment;
  EXPECT_TRUE(other);
}

TEST_F(SegmentedDispatchTest, TimingLinesOnlyWhenSet) {
  const Store two = make_store(false, false);
  const Store one = make_store(false, true);
  struct Case {
    std::string name;
    const Store* store;
    config::PipelineOptions options;
    std::vector<std::string> lines;   // every one must appear
    std::vector<std::string> absent;  // none may appear
  };
  // Durations vary from run to run, so the strings are fragments around them: " segments=3\n"
  // matches the end of a line whatever time stands before it. The absent lists tell the paths
  // apart; index_total_ms, for one, appears only in the one-segment case.
  const std::vector<Case> cases = {
      {"Segmented, fused",
       &two,
       options_for(config::IndexMode::segmented(SegmentRoutingStrategy::Sparse, 1), true),
       {"query_timing filter_ms=", " filters=0 segments=2 semantics_empty=true\n",
        "query_timing query_terms_ms=", "query_timing segmented_ms=", " segments=3\n"},
       {"query_timing enrichment_ms=", "query_timing index_total_ms="}},
      {"Adaptive",
       &two,
       options_for(config::IndexMode::adaptive(SegmentRoutingStrategy::Sparse, 1, 2), false),
       {"query_timing filter_ms=", "query_timing enrichment_ms=", "query_timing segment_bm25_ms=",
        "query_timing reduction_ms=", "query_timing segmented_ms="},
       {"query_timing query_terms_ms=", "query_timing index_total_ms="}},
      {"one segment, fused: the corpus-wide arm never runs",
       &one,
       options_for(config::IndexMode::adaptive(SegmentRoutingStrategy::Sparse, 1, 2), true),
       {" filters=0 segments=1 ", "query_timing index_total_ms=", " rerank_ms=",
        "query_timing segmented_ms=", " segments=0\n"},
       {"query_timing query_terms_ms=", "query_timing enrichment_ms="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Lasts until the closing brace, so the second run of the same query is back under the
      // fixture's setting and has to stay silent.
      const kelvarin::testing::ScopedEnv env("KELVARIN_QUERY_TIMINGS", "");
      ::testing::internal::CaptureStderr();
      ASSERT_TRUE(run(*c.store, c.options, "storage", 3).ok());
      const std::string err = ::testing::internal::GetCapturedStderr();
      for (const std::string& line : c.lines)
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
      for (const std::string& line : c.absent)
        EXPECT_EQ(err.find(line), std::string::npos) << line << "\n" << err;
    }
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run(*c.store, c.options, "storage", 3).ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

// Although the options ask for adaptive routing and fusion, a store of one segment bypasses both
// and answers with that segment's own query. The diagnostics and a direct call on the index both
// confirm it.
TEST_F(SegmentedDispatchTest, OneSegmentAnswersThroughTheSingleSegmentQuery) {
  const Store store = make_store(false, true);
  const auto options =
      options_for(config::IndexMode::adaptive(SegmentRoutingStrategy::Sparse, 1, 2), true);
  Result<QueryOutput> out = run(store, options, "chess club trophies", 2);
  ASSERT_TRUE(out.ok()) << out.error().message();
  const QueryOutput& o = out.value();
  ASSERT_FALSE(o.results.empty());
  EXPECT_EQ(o.results.front().doc_id, "d");
  // This path leaves the routing diagnostics at their empty values: the generation reads 0, not
  // the 5 the index was built with.
  EXPECT_EQ(o.diagnostics.candidates, 0u);
  EXPECT_EQ(o.diagnostics.snapshot_generation, 0u);
  EXPECT_FALSE(o.diagnostics.shard_completeness);
  // The same hits as the segment's own query under the index's statistics.
  const auto direct = store.index->query_single_segment(
      PreparedQuery::new_("chess club trophies").analysis().augmented_query, 2,
      PreparedQuery::new_("chess club trophies").temporal_context(), std::nullopt);
  // The direct query uses the same augmented text, temporal context and limit of 2, so its hits
  // are comparable. The result may be absent, hence the check before it is read.
  ASSERT_TRUE(direct);
  EXPECT_EQ(sorted_ids(o.results), sorted_ids(direct->results));
}

TEST_F(SegmentedDispatchTest, SingleIndexOptionsRefuseASegmentedSnapshot) {
  // One segment is no exception: the refusal depends on the snapshot's layout, not on how many
  // segments it holds.
  for (const bool one_segment : {true, false}) {
    SCOPED_TRACE(one_segment);
    const Store store = make_store(true, one_segment);
    // With timings on, stderr shows how far the query got: filtering runs and reports, then the
    // mode is refused before a search line is printed.
    const kelvarin::testing::ScopedEnv env("KELVARIN_QUERY_TIMINGS", "");
    ::testing::internal::CaptureStderr();
    Result<QueryOutput> out = run(store, options_for(config::IndexMode::single(), true), "storage",
                                  3, {{"user", "alice"}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "segmented snapshot published under single-index options");
    // The filter line comes first, and nothing after it.
    EXPECT_EQ(err.rfind("query_timing filter_ms=", 0), 0u) << err;
    // One newline means one line of output. In the check before it, rfind at position 0 can match
    // only at the start, so the two together pin that line as the filter line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

}  // namespace
}  // namespace kelvarin::pipeline::persistence
