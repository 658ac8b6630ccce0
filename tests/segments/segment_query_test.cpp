// The two segmented query paths and their per-segment execution over the 6-group corpus.
#include <gtest/gtest.h>

#include <roaring/roaring.hh>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "index/model/filters.hpp"
#include "index/model/memory_index.hpp"
#include "query/classification.hpp"
#include "query/temporal_context.hpp"
#include "segment_fixture.hpp"
#include "segments/catalog/catalog.hpp"
#include "segments/query/corpus_stats.hpp"
#include "segments/query/execution.hpp"
#include "segments/query/finalize.hpp"
#include "segments/query/routed.hpp"
#include "segments/segmented.hpp"
#include "support/scoped_env.hpp"

namespace kelvarin::segments::query {
namespace {

using index::model::SearchResult;
using kelvarin::query::DocIdSet;
using kelvarin::query::TemporalQueryContext;
using model::MemoryIndexSegment;
using model::SegmentRoute;
using routing::SegmentRoutingStrategy;
using segmented::SegmentedMemoryIndex;

// Builds the grouped corpus once, on the first call, and hands the same const index to each later
// caller. The tests can share it because none of them can change it, and references into its
// segments stay valid until the program ends. The 4 given here is the snapshot generation that
// EarlyEnds expects back in the diagnostics.
const SegmentedMemoryIndex& corpus_index() {
  static const SegmentedMemoryIndex index = testing::grouped_in_memory(testing::corpus(), 4);
  return index;
}

// A result without a group counts as "?", so a hit that lost its group makes a comparison with the
// expected groups fail instead of dropping out of the set.
std::set<std::string> groups_of(const std::vector<SearchResult>& results) {
  std::set<std::string> groups;
  for (const auto& r : results)
    groups.insert(r.group_id.value_or("?"));
  return groups;
}

// Keeps the order of the routes, so comparing two of these lists checks the ranking as well as the
// membership.
std::vector<std::string> route_ids(const std::vector<SegmentRoute>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes)
    out.push_back(r.segment_id);
  return out;
}

// Runs the enrichment path over the shared corpus. The request keeps the address of context. The
// default context is a temporary that lives until the end of the caller's full expression, so the
// pointer holds for the whole query.
SegmentQueryOutput routed(std::string_view query, size_t top_k, size_t route_limit,
                          const SegmentQueryStrategy& strategy,
                          SegmentRoutingStrategy routing_strategy = SegmentRoutingStrategy::Sparse,
                          const TemporalQueryContext& context = {}) {
  const SegmentedMemoryIndex& index = corpus_index();
  return query_top_segments_with_enrichment_and_strategy(
      {.query = query,
       .top_k = top_k,
       .context = &context,
       .global_statistics = &index.global_statistics},
      {index.segments, index.catalog, index.generation}, route_limit, routing_strategy, strategy);
}

// Runs the corpus statistics path over the same segments, catalog and generation as routed(), so a
// test can put one query to both. It leaves the explain option at its default, and tests that read
// query terms or local evidence through this helper rely on that default explaining.
CorpusStatsQueryOutput corpus(std::string_view query, size_t top_k, size_t route_limit,
                              bool all_segments, const TemporalQueryContext& context = {}) {
  const SegmentedMemoryIndex& index = corpus_index();
  return query_top_segments_with_corpus_stats_and_strategy(
      {.query = query,
       .top_k = top_k,
       .context = &context,
       .global_statistics = &index.global_statistics},
      {index.segments, index.catalog, index.generation},
      {.route_limit = route_limit,
       .all_segments = all_segments,
       .routing_strategy = SegmentRoutingStrategy::Sparse});
}

// ---- routed query with enrichment -----------------------------------------------------------

TEST(RoutedSegmentQueryTest, EarlyEnds) {
  // early marks the cases that must stop before any segment is searched. Such a query has no shard
  // completeness at all, which differs from a completeness that lists no segments.
  struct Case {
    std::string name;
    size_t top_k;
    size_t route_limit;
    SegmentQueryStrategy strategy;
    bool early;
  };
  // The adaptive strategies carry their own minimum and maximum number of routes. That is why
  // Adaptive{1, 3} still answers with a route_limit of 0, while MissingCoverageRecovery stops at
  // the same limit. A 0 as either adaptive bound ends the query even though the route_limit is 3.
  const std::vector<Case> cases = {
      {"top_k 0", 0, 3, strategy::TopRoutes{}, true},
      {"route_limit 0", 5, 0, strategy::MissingCoverageRecovery{}, true},
      {"adaptive ignores route_limit", 5, 0, strategy::Adaptive{1, 3, std::nullopt}, false},
      {"adaptive min 0", 5, 3, strategy::Adaptive{0, 3, std::nullopt}, true},
      {"adaptive max 0", 5, 3, strategy::AdaptiveRouteAware{1, 0, std::nullopt}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = routed("saxophone jazz concerts", c.top_k, c.route_limit, c.strategy);
    EXPECT_EQ(out.diagnostics.shard_completeness.has_value(), !c.early);
    EXPECT_EQ(out.results.empty(), c.early);
    // The one case that runs is done here. What follows describes the diagnostics of a query that
    // stopped early.
    if (!c.early) continue;
    EXPECT_TRUE(out.enriched_queries.empty());
    EXPECT_EQ(out.mean_local_term_count, 0.0);
    EXPECT_EQ(out.diagnostics.snapshot_generation, 4u);
    // No segment was searched, so nothing can be covered and each query term must be reported as
    // uncovered.
    EXPECT_EQ(out.diagnostics.uncovered_query_terms, out.diagnostics.query_terms);
    // Without this check the comparison above would also hold for two empty lists, and an early
    // end that forgot to fill in the terms would pass.
    EXPECT_FALSE(out.diagnostics.query_terms.empty());
  }
}

TEST(RoutedSegmentQueryTest, EveryStrategyAnswersFromTheRoutedGroup) {
  const std::vector<SegmentQueryStrategy> strategies = {
      strategy::TopRoutes{},
      strategy::TopRoutesRouteAware{},
      strategy::TopRoutesBlended{},
      strategy::TemporalPathExpansion{},
      strategy::ConnectedExpansion{},
      strategy::MissingCoverageRecovery{},
      strategy::Adaptive{1, 2, std::string("2024-05-20")},
      strategy::AdaptiveRouteAware{1, 2, std::nullopt},
  };
  for (const SegmentQueryStrategy& strategy : strategies) {
    // The trace shows the zero-based position of the alternative in the variant, and the check
    // against 4 below uses the same number for ConnectedExpansion. Reordering the variant's
    // alternatives would exempt a different strategy from the g0 checks without any compile error.
    SCOPED_TRACE(strategy.index());
    const auto out = routed("saxophone jazz concerts", 3, 1, strategy);
    // This has to be an ASSERT, because front() on an empty vector further down would be undefined
    // behaviour. The one on selected_segments has the same role.
    ASSERT_FALSE(out.results.empty());
    EXPECT_LE(out.results.size(), 3u);
    const auto& d = out.diagnostics;
    ASSERT_FALSE(d.selected_segments.empty());
    // Connected expansion may swap the only route for a connected segment.
    if (strategy.index() != 4) {
      EXPECT_EQ(out.results.front().group_id, "g0");
      EXPECT_EQ(d.selected_segments.front().segment_id, "g0");
    }
    ASSERT_TRUE(d.shard_completeness);
    // The ids are compared in order, so completeness must list the segments as they were routed.
    // The expected and the successful lists are equal here because no segment fails.
    EXPECT_EQ(d.shard_completeness->expected_segments, route_ids(d.selected_segments));
    EXPECT_EQ(d.shard_completeness->successful_segments, route_ids(d.selected_segments));
    EXPECT_TRUE(d.shard_completeness->failures.empty());
    EXPECT_EQ(d.queried_segment_count, d.selected_segments.size());
    EXPECT_EQ(out.enriched_queries.size(), d.selected_segments.size());
    EXPECT_EQ(d.local_evidence.size(), d.selected_segments.size());
    EXPECT_EQ(d.final_result_count, out.results.size());
    EXPECT_FALSE(d.routing_fallback);
    EXPECT_FALSE(d.routing_fallback_reason);
    // Covered and uncovered split the plain query terms.
    std::vector<std::string> both = d.covered_query_terms;
    // Joining and sorting the two lists checks three things at once. A term missing from both
    // makes the result too short, a term in both makes it too long, and the comparison with
    // query_terms also needs that list to be sorted. For example, covered {c, a} and uncovered {b}
    // give {a, b, c}.
    both.insert(both.end(), d.uncovered_query_terms.begin(), d.uncovered_query_terms.end());
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, d.query_terms);
  }
}

// The dispatch reads the query's meaning from the classification the context carries (the
// prepared query's); a context made by hand gets the text classified once, by the same rules, so
// both answer alike.
TEST(SegmentDispatchClassificationTest, AHandMadeContextAnswersAsAClassifiedOne) {
  const std::vector<SegmentQueryStrategy> strategies = {
      strategy::TopRoutes{},
      strategy::TopRoutesRouteAware{},
      strategy::MissingCoverageRecovery{},
      strategy::Adaptive{1, 2, std::string("2024-05-20")},
  };
  // The last query consists of stop words only, so the two kinds of context must also agree when
  // no query terms are left.
  for (const std::string_view query :
       {"saxophone jazz concerts", "How many tomatoes did my friends grow?", "the of and"}) {
    SCOPED_TRACE(query);
    TemporalQueryContext classified;
    classified.classification =
        std::make_shared<const kelvarin::query::classification::QueryClassification>(
            kelvarin::query::classification::classify(query));
    for (const SegmentQueryStrategy& strategy : strategies) {
      SCOPED_TRACE(strategy.index());
      // This call takes the default context, which carries no classification, so the dispatch has
      // to classify the text itself.
      const auto by_hand = routed(query, 5, 2, strategy);
      const auto carried =
          routed(query, 5, 2, strategy, SegmentRoutingStrategy::Sparse, classified);
      EXPECT_EQ(carried.results, by_hand.results);
      EXPECT_EQ(carried.diagnostics.query_terms, by_hand.diagnostics.query_terms);
      EXPECT_EQ(route_ids(carried.diagnostics.selected_segments),
                route_ids(by_hand.diagnostics.selected_segments));
    }
    // The corpus statistics path takes no SegmentQueryStrategy, so one comparison per query is
    // enough and it stands outside the strategy loop.
    const auto by_hand = corpus(query, 5, 2, false);
    const auto carried = corpus(query, 5, 2, false, classified);
    EXPECT_EQ(carried.results, by_hand.results);
    EXPECT_EQ(carried.diagnostics.query_terms, by_hand.diagnostics.query_terms);
  }
}

// The query terms come from the carried classification, not from the text again.
TEST(SegmentDispatchClassificationTest, TheQueryTermsAreTheCarriedClassifications) {
  // The carried classification is made from a different word than the query text on purpose. With
  // equal words, the test could not tell whether the terms came from the context or from
  // classifying the text again.
  TemporalQueryContext context;
  context.classification =
      std::make_shared<const kelvarin::query::classification::QueryClassification>(
          kelvarin::query::classification::classify("tomatoes"));
  const auto out =
      routed("saxophone", 5, 2, strategy::TopRoutes{}, SegmentRoutingStrategy::Sparse, context);
  EXPECT_EQ(out.diagnostics.query_terms, std::vector<std::string>{"tomato"});
  // A route_limit of 0 is enough here, since only the reported terms matter. The list is searched
  // for a term rather than compared as a whole, so this path may report further terms beside it.
  const auto stats = corpus("saxophone", 5, 0, false, context);
  const std::vector<std::string>& terms = stats.diagnostics.query_terms;
  EXPECT_TRUE(std::find(terms.begin(), terms.end(), "tomato") != terms.end());
  // The search uses the stemmed form, as terms are stored stemmed. Looking for "saxophone" would
  // find nothing even if the text had been classified again, and the check would prove nothing.
  EXPECT_TRUE(std::find(terms.begin(), terms.end(), "saxophon") == terms.end());
}

TEST(RoutedSegmentQueryTest, BlendAddsAQuarterAtTheBestRouteAndNothingBelowZero) {
  // One route is the best route: each of its hits gains exactly 0.25 before the session merge.
  // Under the divergence strategy every route score is at most 0: nothing is added.
  for (const auto routing_strategy :
       {SegmentRoutingStrategy::Sparse, SegmentRoutingStrategy::DistributionDivergence}) {
    SCOPED_TRACE(static_cast<int>(routing_strategy));
    // The corpus yields at most 30 hits, so a top_k of 100 cuts nothing and the comparison covers
    // each hit of the route.
    const auto plain =
        routed("saxophone jazz concerts", 100, 1, strategy::TopRoutes{}, routing_strategy);
    const auto blended =
        routed("saxophone jazz concerts", 100, 1, strategy::TopRoutesBlended{}, routing_strategy);
    ASSERT_FALSE(plain.results.empty());
    // The expected lift depends on there being one route. With a second one, its hits could gain a
    // different amount than the hits of the best route.
    ASSERT_EQ(plain.diagnostics.selected_segments.size(), 1u);
    const float route_score = plain.diagnostics.selected_segments[0].score;
    // 0.25 is exactly representable as a float, and the scores below get it in a single addition.
    // This matters because the final comparison is exact and allows no rounding difference.
    const float lift = route_score > 0.0f ? 0.25f : 0.0f;
    std::vector<SearchResult> lifted = plain.results;
    for (SearchResult& r : lifted)
      r.score = r.score + lift;
    // The lift is applied first and the session merge second, the order the blended strategy has
    // to follow. Using the real merge function spares the test from restating its rules.
    EXPECT_EQ(blended.results, aggregate_segment_results_by_session(lifted));
  }
}

TEST(RoutedSegmentQueryTest, ADocumentOfTwoRoutesIsKeptFromTheEarlier) {
  // Two segments both hold "shared"; each copy names its segment in its source.
  auto shared = [](const std::string& segment) {
    // Both copies have the same id and text, so the source is the only thing that shows which
    // segment a surviving hit came from.
    auto r = testing::record("shared", "saxophone saxophone jazz quartet rehearsal");
    r.source = segment + "/shared.md";
    return r;
  };
  std::vector<MemoryIndexSegment> segments = {
      testing::segment("s1", {shared("s1"), testing::record("s1-own", "saxophone jazz club")}),
      testing::segment("s2", {shared("s2"), testing::record("s2-own", "saxophone lessons")}),
  };
  const auto catalog = catalog::SegmentCatalog::from_segments(segments, 1);
  const auto out = query_top_segments_with_enrichment_and_strategy(
      {.query = "saxophone jazz", .top_k = 10}, {segments, catalog, 1}, 2,
      SegmentRoutingStrategy::Sparse, strategy::TopRoutes{});
  ASSERT_EQ(out.diagnostics.selected_segments.size(), 2u);
  // The order of the two routes is read from the diagnostics and not assumed, so the test holds
  // whichever segment scores higher.
  const std::string first = out.diagnostics.selected_segments[0].segment_id;
  const std::string second = out.diagnostics.selected_segments[1].segment_id;
  size_t copies = 0;
  for (const auto& r : out.results) {
    if (r.doc_id != "shared") continue;
    ++copies;
    EXPECT_EQ(r.source, first + "/shared.md");
  }
  // Each segment has two matching documents, which makes four hits. Dropping the second copy of
  // "shared" leaves three merged results: two counted for the earlier route and one for the later.
  // The per-segment counts are therefore taken after duplicates are removed.
  EXPECT_EQ(copies, 1u);
  EXPECT_EQ(out.diagnostics.merged_result_count, 3u);
  EXPECT_EQ(out.diagnostics.per_segment_result_counts.at(first), 2u);
  EXPECT_EQ(out.diagnostics.per_segment_result_counts.at(second), 1u);
}

TEST(RoutedSegmentQueryTest, TimingLinesOnlyWhenSet) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    // An empty string sets the variable and a null pointer stands for leaving it unset. Timings
    // thus depend on the variable being present, not on its value. Both rounds run in one process,
    // so the query code must not remember the answer from its first look.
    kelvarin::testing::ScopedEnv env("KELVARIN_QUERY_TIMINGS", on ? "" : nullptr);
    ::testing::internal::CaptureStderr();
    routed("saxophone jazz concerts", 3, 2, strategy::Adaptive{1, 2, std::nullopt});
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (!on) {
      EXPECT_EQ(err, "");
      continue;
    }
    EXPECT_NE(err.find("query_timing enrichment_ms="), std::string::npos) << err;
    EXPECT_NE(err.find("query_timing segment_bm25_ms="), std::string::npos) << err;
    EXPECT_NE(err.find("query_timing reduction_ms="), std::string::npos) << err;
    EXPECT_NE(err.find(" coordinator_ms="), std::string::npos) << err;
  }
}

// ---- per-segment execution --------------------------------------------------------------------

TEST(ExecuteSelectedSegmentsTest, RestrictionsAndMissingSegments) {
  const SegmentedMemoryIndex& index = corpus_index();
  // The lookup is built from the segments of the shared index, so a route to an id outside that
  // index finds no segment, as the g9 case needs.
  const SegmentById by_id = segments_by_id(index.segments);
  const MemoryIndexSegment& g0 = index.segments[0];
  // The cases below name segments by id but take their documents by position, so the first segment
  // has to be g0.
  ASSERT_EQ(g0.segment_id, "g0");
  const DocIdSet foreign = {"doc-01"};  // a g1 document
  const DocIdSet one = {g0.doc_ids[0]};
  kelvarin::query::SegmentDocBitmaps bitmaps;
  // The bitmap is made against g0's own index and holds its second and third documents. The
  // allow-list holds the first, so the two have nothing in common and their intersection is empty.
  bitmaps["g0"] = index::model::doc_bitmap_for_ids(*g0.index, {g0.doc_ids[1], g0.doc_ids[2]});
  struct Case {
    std::string name;
    std::string segment;
    const DocIdSet* allowed;
    const kelvarin::query::SegmentDocBitmaps* bitmaps;
    // An empty set and no value mean different things. The empty set expects a successful answer
    // without hits, while no value expects the error text.
    std::optional<std::set<std::string>> expected;  // none: the failure
  };
  // When bitmaps are given, a segment they leave out yields nothing, unless there is also an
  // allow-list, in which case the allow-list alone decides. That is why g1 returns no hits with
  // the bitmaps only, but returns doc-01 once the allow-list names it. A segment that has a bitmap
  // must satisfy both restrictions.
  const std::vector<Case> cases = {
      {"an allow-list naming none of its documents", "g0", &foreign, nullptr, {{}}},
      {"an allow-list", "g0", &one, nullptr, {{g0.doc_ids[0]}}},
      {"a bitmap used unchanged", "g0", nullptr, &bitmaps, {{g0.doc_ids[1], g0.doc_ids[2]}}},
      {"a bitmap intersected with the allow-list", "g0", &one, &bitmaps, {{}}},
      {"a segment the bitmaps leave out", "g1", nullptr, &bitmaps, {{}}},
      {"a segment the bitmaps leave out, with an allow-list",
       "g1",
       &foreign,
       &bitmaps,
       {{"doc-01"}}},
      {"not in the snapshot", "g9", nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporalQueryContext context;
    context.allowed_doc_ids = c.allowed;
    context.segment_allowed_docs = c.bitmaps;
    // The query has to match the listed documents of g0 as well as doc-01 of g1, and top_k is far
    // above a segment's size. A document absent from the answer was therefore removed by a
    // restriction, not by ranking.
    const auto got = execute_selected_segment({c.segment, 1.0f, false}, by_id,
                                              {.query = "saxophone jazz concerts friends",
                                               .top_k = 100,
                                               .context = &context,
                                               .global_statistics = &index.global_statistics});
    EXPECT_EQ(got.segment_id, c.segment);
    // The outcome holds either the hits or an error text. std::get throws when the other one is
    // present, so a wrong kind of outcome fails the test too.
    if (!c.expected) {
      EXPECT_EQ(std::get<std::string>(got.outcome), "segment is not present in the query snapshot");
      continue;
    }
    std::set<std::string> docs;
    for (const auto& r : std::get<std::vector<SearchResult>>(got.outcome))
      docs.insert(r.doc_id);
    EXPECT_EQ(docs, *c.expected);
  }
}

TEST(ExecuteSelectedSegmentsTest, TwentySegmentsInBatchesEqualASerialRun) {
  std::vector<records::DocRecord> records;
  for (int g = 0; g < 20; ++g) {
    for (int i = 0; i < 3; ++i) {
      // The numbers are padded to two digits so that the ids sort as text in the same order as
      // their numbers, with d02 before d10. The texts differ only in the two numbers, so hits from
      // different segments can tie and the order among ties has to be stable.
      auto r = testing::record(fmt::format("d{:02}-{}", g, i),
                               fmt::format("note {} about saxophone practice and topic{}", i, g));
      r.group_id = fmt::format("s{:02}", g);
      records.push_back(std::move(r));
    }
  }
  const auto index = testing::grouped_in_memory(records, 1);
  ASSERT_EQ(index.segments.size(), 20u);
  const SegmentById by_id = segments_by_id(index.segments);
  std::vector<SegmentRoute> routes;
  // The routes run backwards, from s19 to s00. The batched outcomes must follow the order of the
  // routes, and a result in segment order would fail the comparison below.
  for (auto it = index.segments.rbegin(); it != index.segments.rend(); ++it)
    routes.push_back({it->segment_id, 0.0f, false});
  const index::model::QueryRequest request{
      .query = "saxophone practice", .top_k = 4, .global_statistics = &index.global_statistics};
  const auto batched = execute_selected_segments(routes, by_id, request);
  ASSERT_EQ(batched.size(), routes.size());
  for (size_t i = 0; i < routes.size(); ++i) {
    // Running each route alone gives the reference. A batch may change when a segment is searched,
    // but not its outcome or its place in the list.
    const auto serial = execute_selected_segment(routes[i], by_id, request);
    EXPECT_EQ(batched[i].segment_id, serial.segment_id);
    EXPECT_EQ(batched[i].outcome, serial.outcome);
  }
  // The whole all-segments query is the same run after run.
  const index::model::QueryRequest whole{
      .query = "saxophone practice", .top_k = 10, .global_statistics = &index.global_statistics};
  const SegmentCorpus corpus{index.segments, index.catalog, 1};
  const CorpusStatsRouting every_segment{.route_limit = 20, .all_segments = true};
  const auto once = query_top_segments_with_corpus_stats_and_strategy(whole, corpus, every_segment);
  EXPECT_EQ(once.diagnostics.queried_segment_count, 20u);
  // Repeating the query guards against an answer that depends on which segment finishes first. The
  // diagnostics are compared as well, since their lists could change order while the results stay
  // equal.
  for (int run = 0; run < 3; ++run) {
    const auto again =
        query_top_segments_with_corpus_stats_and_strategy(whole, corpus, every_segment);
    EXPECT_EQ(again.results, once.results);
    EXPECT_EQ(again.diagnostics, once.diagnostics);
  }
}

TEST(EnrichmentDifferentiatorsTest, TermsWithAWeightInOrder) {
  SegmentQueryEnrichment e;
  e.query = "q";
  EXPECT_TRUE(enrichment_differentiators(e).empty());
  // "beta" has no weight and must be left out. "gamma" has a weight but no sources and stays, with
  // an empty source list. The output follows the order of added_terms.
  e.added_terms = {"alpha", "beta", "gamma"};
  e.term_weights = {{"alpha", 0.5f}, {"gamma", 0.25f}};
  e.term_sources = {{"alpha", {"entity", "topic"}}};
  const auto got = enrichment_differentiators(e);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (model::LocalDifferentiator{"alpha", 0.5f, {"entity", "topic"}}));
  EXPECT_EQ(got[1], (model::LocalDifferentiator{"gamma", 0.25f, {}}));
  // The limit per segment is larger than top_k, as 5 gives 10, so the largest size_t has to give
  // itself instead of wrapping round.
  EXPECT_EQ(per_segment_limit(std::numeric_limits<size_t>::max()),
            std::numeric_limits<size_t>::max());
  EXPECT_EQ(per_segment_limit(5), 10u);
}

// ---- query with corpus statistics --------------------------------------------------------------

TEST(CorpusStatsSegmentQueryTest, FallbackReasons) {
  // selected, fallback and queried are counts of segments, and the first two can overlap. With
  // all_segments, the fallback segments fill up the selection and are part of it.
  struct Case {
    std::string name;
    std::string query;
    size_t route_limit;
    bool all_segments;
    std::optional<std::string> reason;
    size_t selected;
    size_t fallback;
    size_t queried;
  };
  // "saxophone" has one route with signal, so a limit of 6 with all_segments adds 5 fallback
  // segments, giving 6 selected and 6 queried, not 11. The routed form never fills up: two signal
  // routes under a limit of 3 stay two and give no reason. When no route has signal, nothing is
  // selected and the query runs on the fallback segments alone.
  const std::vector<Case> cases = {
      {"no query terms", "the of and", 2, false, "empty_query_terms", 0, 2, 2},
      {"no route with signal", "zzzyqx", 2, false, "no_signal_routes", 0, 2, 2},
      {"two signal routes of three, all segments", "saxophone tomatoes", 3, true,
       "insufficient_signal_routes", 3, 1, 3},
      {"two signal routes of three, routed", "saxophone tomatoes", 3, false, std::nullopt, 2, 0, 2},
      {"enough signal", "saxophone", 1, false, std::nullopt, 1, 0, 1},
      {"all segments", "saxophone", 6, true, "insufficient_signal_routes", 6, 5, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = corpus(c.query, 10, c.route_limit, c.all_segments);
    const auto& d = out.diagnostics;
    EXPECT_EQ(d.routing_fallback_reason, c.reason);
    EXPECT_EQ(d.routing_fallback, c.reason.has_value());
    EXPECT_EQ(d.selected_segments.size(), c.selected) << route_ids(d.selected_segments).size();
    EXPECT_EQ(d.fallback_segments.size(), c.fallback);
    for (const auto& route : d.fallback_segments)
      EXPECT_TRUE(route.fallback);
    EXPECT_EQ(d.queried_segment_count, c.queried);
    ASSERT_TRUE(d.shard_completeness);
    EXPECT_EQ(d.shard_completeness->expected_segments.size(), c.queried);
    EXPECT_TRUE(d.shard_completeness->failures.empty());
    EXPECT_LE(out.results.size(), 10u);
    EXPECT_EQ(d.final_result_count, out.results.size());
  }
}

TEST(CorpusStatsSegmentQueryTest, RoutedAnswerAndTimingLine) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    kelvarin::testing::ScopedEnv env("KELVARIN_QUERY_TIMINGS", on ? "" : nullptr);
    ::testing::internal::CaptureStderr();
    const auto out = corpus("spreadsheet budget planning", 4, 1, false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(out.results.empty());
    EXPECT_LE(out.results.size(), 4u);
    EXPECT_EQ(groups_of(out.results), std::set<std::string>{"g2"});
    EXPECT_EQ(out.diagnostics.segments_with_results, std::vector<std::string>{"g2"});
    EXPECT_EQ(out.diagnostics.local_evidence.size(), 1u);
    if (!on) {
      EXPECT_EQ(err, "");
    } else {
      // One line of its own beside the segment queries' index lines.
      size_t lines = 0;
      // Counts the occurrences by resuming one character after each match, so the loop moves
      // forward and ends once find returns npos.
      for (size_t at = err.find("query_timing"); at != std::string::npos;
           at = err.find("query_timing", at + 1))
        ++lines;
      EXPECT_EQ(lines, 1u) << err;
      EXPECT_NE(err.find("query_timing query_terms_ms="), std::string::npos) << err;
      // The newline in the pattern shows that the count ends the line, and it keeps a count such
      // as 12 from matching.
      EXPECT_NE(err.find(" routed_segments=1\n"), std::string::npos) << err;
    }
  }
}

TEST(CorpusStatsSegmentQueryTest, AFailedSegmentCountsZeroAndTheOthersAreKept) {
  const SegmentedMemoryIndex& index = corpus_index();
  const SegmentById by_id = segments_by_id(index.segments);
  const std::vector<SegmentRoute> routes = {
      {"g0", 1.0f, false}, {"gone", 0.5f, false}, {"g1", 0.2f, false}};
  // The segments are executed directly with a handwritten route list, since "gone" is in no
  // catalog and routing could not select it.
  auto outcomes = execute_selected_segments(routes, by_id,
                                            {.query = "saxophone tomatoes friends",
                                             .top_k = 20,
                                             .global_statistics = &index.global_statistics});
  CorpusStatsQueryOutput out;
  // The outcomes are moved into the merge and must not be used afterwards. The merge fills the
  // output passed by reference, and its top_k of 100 is high enough that no hit of g0 or g1 is cut
  // away.
  merge_corpus_stats_segment_results(
      std::move(outcomes),
      catalog::query_tokens_expanded(
          kelvarin::query::classification::classify("saxophone tomatoes friends")),
      {.query = "saxophone tomatoes friends", .top_k = 100},
      {index.segments, index.catalog, index.generation}, out);
  const auto& d = out.diagnostics;
  ASSERT_TRUE(d.shard_completeness);
  EXPECT_EQ(d.shard_completeness->expected_segments,
            (std::vector<std::string>{"g0", "gone", "g1"}));
  EXPECT_EQ(d.shard_completeness->successful_segments, (std::vector<std::string>{"g0", "g1"}));
  EXPECT_EQ(d.shard_completeness->failures,
            (std::vector<index::model::ShardQueryFailure>{
                {"gone", "segment is not present in the query snapshot"}}));
  // at() throws for a missing key, so the failed segment needs an entry of its own with the value
  // 0. It also counts as queried, which makes three below although only two succeeded.
  EXPECT_EQ(d.per_segment_result_counts.at("gone"), 0u);
  EXPECT_EQ(d.segments_with_results, (std::vector<std::string>{"g0", "g1"}));
  EXPECT_EQ(groups_of(out.results), (std::set<std::string>{"g0", "g1"}));
  EXPECT_EQ(d.queried_segment_count, 3u);
}

TEST(CorpusStatsSegmentQueryTest, AnAllowListLeavesOtherSegmentsAtZero) {
  const SegmentedMemoryIndex& index = corpus_index();
  const MemoryIndexSegment& g3 = index.segments[3];
  const DocIdSet allowed = {g3.doc_ids[0], g3.doc_ids[1]};
  TemporalQueryContext context;
  // The context keeps only a pointer, so the allowed set has to outlive the query. It is declared
  // in the same scope for that reason.
  context.allowed_doc_ids = &allowed;
  const auto out = corpus("glacier mountain hiking", 10, 6, true, context);
  std::set<std::string> docs;
  for (const auto& r : out.results)
    docs.insert(r.doc_id);
  EXPECT_EQ(docs, (std::set<std::string>{g3.doc_ids[0], g3.doc_ids[1]}));
  // Only g3 holds allowed documents, so it is the one segment queried even though all_segments is
  // set. The other five still appear in the per-segment counts, each with 0.
  EXPECT_EQ(out.diagnostics.queried_segment_count, 1u);
  EXPECT_EQ(out.diagnostics.per_segment_result_counts.size(), 6u);
  EXPECT_EQ(out.diagnostics.per_segment_result_counts.at("g3"), 2u);
  EXPECT_EQ(out.diagnostics.per_segment_result_counts.at("g0"), 0u);
}

// A store's query asks for no explanation: its answer, routes and completeness are those of an
// explained query, and only the explaining parts of the diagnostics stay empty.
TEST(CorpusStatsSegmentQueryTest, AQueryWithoutExplanationAnswersAsAnExplainedOne) {
  const SegmentedMemoryIndex& index = corpus_index();
  const MemoryIndexSegment& g0 = index.segments[0];
  const MemoryIndexSegment& g3 = index.segments[3];
  const DocIdSet two = {g3.doc_ids[0], g3.doc_ids[1]};
  kelvarin::query::SegmentDocBitmaps bitmaps;
  bitmaps["g0"] = index::model::doc_bitmap_for_ids(*g0.index, {g0.doc_ids[1], g0.doc_ids[2]});
  bitmaps["g3"] = index::model::doc_bitmap_for_ids(*g3.index, {g3.doc_ids[0]});
  struct Case {
    std::string name;
    std::string query;
    size_t top_k;
    size_t route_limit;
    bool all_segments;
    const DocIdSet* allowed;
    const kelvarin::query::SegmentDocBitmaps* bitmaps;
  };
  const std::vector<Case> cases = {
      {"routed", "saxophone jazz concerts friends", 10, 2, false, nullptr, nullptr},
      {"all segments", "glacier mountain hiking", 10, 6, true, nullptr, nullptr},
      {"an allow-list", "glacier mountain hiking", 10, 6, true, &two, nullptr},
      {"per-segment bitmaps", "saxophone jazz concerts glacier", 10, 3, false, nullptr, &bitmaps},
      {"no route with signal", "zzzyqx", 10, 2, false, nullptr, nullptr},
      {"no query terms", "the of and", 10, 2, false, nullptr, nullptr},
      {"top_k 0", "saxophone", 0, 2, false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporalQueryContext context;
    context.allowed_doc_ids = c.allowed;
    context.segment_allowed_docs = c.bitmaps;
    // Both runs share the request and the routing and differ only in explain, so a difference in
    // the answer can come only from that flag.
    auto run = [&](bool explain) {
      return query_top_segments_with_corpus_stats_and_strategy(
          {.query = c.query,
           .top_k = c.top_k,
           .context = &context,
           .global_statistics = &index.global_statistics},
          {index.segments, index.catalog, index.generation},
          {.route_limit = c.route_limit, .all_segments = c.all_segments, .explain = explain});
    };
    const CorpusStatsQueryOutput explained = run(true);
    const CorpusStatsQueryOutput lean = run(false);
    EXPECT_EQ(lean.results, explained.results);
    const auto& d = lean.diagnostics;
    const auto& e = explained.diagnostics;
    // The explained run must really have terms to report, otherwise the empty lists expected of
    // the lean run would say nothing. The query made of stop words is the one exception. The case
    // with a top_k of 0 must report its terms too.
    EXPECT_FALSE(e.query_terms.empty() && c.query != "the of and");
    EXPECT_EQ(d.snapshot_generation, e.snapshot_generation);
    EXPECT_EQ(d.selected_segments, e.selected_segments);
    EXPECT_EQ(d.fallback_segments, e.fallback_segments);
    EXPECT_EQ(d.routing_fallback, e.routing_fallback);
    EXPECT_EQ(d.routing_fallback_reason, e.routing_fallback_reason);
    EXPECT_EQ(d.queried_segment_count, e.queried_segment_count);
    EXPECT_EQ(d.merged_result_count, e.merged_result_count);
    EXPECT_EQ(d.final_result_count, e.final_result_count);
    EXPECT_EQ(d.shard_completeness, e.shard_completeness);
    EXPECT_TRUE(d.local_evidence.empty());
    EXPECT_TRUE(d.per_segment_result_counts.empty());
    EXPECT_TRUE(d.query_terms.empty());
    EXPECT_TRUE(d.covered_query_terms.empty());
    EXPECT_TRUE(d.uncovered_query_terms.empty());
    EXPECT_TRUE(d.segments_with_results.empty());
  }
}

}  // namespace
}  // namespace kelvarin::segments::query

namespace kelvarin::segments::query {
namespace {

TEST(SegmentQueryLimitsTest, TheLargestTopKIsAnsweredWithEveryHit) {
  // A request may name any top_k: the per-segment limit saturates and nothing is sized by it.
  const size_t top_k = std::numeric_limits<size_t>::max();
  const auto with_enrichment = routed("saxophone jazz concerts", top_k, 6, strategy::TopRoutes{});
  const auto with_statistics = corpus("saxophone jazz concerts", top_k, 6, true);
  EXPECT_FALSE(with_enrichment.results.empty());
  EXPECT_LE(with_enrichment.results.size(), 30u);
  EXPECT_FALSE(with_statistics.results.empty());
  EXPECT_LE(with_statistics.results.size(), 30u);
  // With no effective top_k the final cut removes nothing, so the final count has to equal the
  // merged count.
  EXPECT_EQ(with_statistics.diagnostics.final_result_count,
            with_statistics.diagnostics.merged_result_count);
}

}  // namespace
}  // namespace kelvarin::segments::query
