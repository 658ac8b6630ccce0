/*
 * Builds small catalogs, routes queries through them and checks which segments come back, in what
 * order and with what scores. Hand-made summaries and profiles fix the term weights, so an
 * expected order can be worked out on paper, while the tests on dates and documents use the
 * six-group corpus of the fixture. Queries go either straight to one strategy with explicit terms
 * or through the temporal entry point, which also applies focus terms, date windows and document
 * filters. The last tests cover the steps after routing: choosing how many routes to keep and
 * rescoring the hits found in them. Segment lists and catalogs have to stay paired, because
 * candidates are looked up by their position in the list.
 */
#include "segments/routing/router.hpp"

#include <gtest/gtest.h>

#include <roaring/roaring.hh>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "query/classification.hpp"
#include "query/question_focus.hpp"
#include "query/temporal_context.hpp"
#include "segments/catalog/expansion.hpp"
#include "segments/query/enrichment.hpp"
#include "segments/segment_fixture.hpp"

namespace kelvarin::segments::routing {
namespace {

using catalog::ProfileMap;
using catalog::SegmentCatalog;
using catalog::SegmentConnectionProfile;
using catalog::SegmentRoutingSummary;
using catalog::SummaryMap;
using catalog::TermSet;
using kelvarin::query::TemporalQueryContext;
using model::MemoryIndexSegment;
using model::SegmentRoute;
using Strategy = SegmentRoutingStrategy;

// Keeps the order of the routes, so comparing the result with a list of ids checks the ranking as
// well as the membership.
std::vector<std::string> ids(const std::vector<SegmentRoute>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes)
    out.push_back(r.segment_id);
  return out;
}

// Sets nothing but the id. Routing over such segments can draw its terms and profiles only from
// the catalog passed with them, not from an index.
std::vector<MemoryIndexSegment> ids_only(const std::vector<std::string>& names) {
  std::vector<MemoryIndexSegment> segments(names.size());
  for (size_t i = 0; i < names.size(); ++i)
    segments[i].segment_id = names[i];
  return segments;
}

// A segment list together with the catalog made from it. Tests pass both to the router, since a
// candidate counts only if the list holds the same segment at the catalog's position.
struct Built {
  std::vector<MemoryIndexSegment> segments;
  SegmentCatalog catalog;
};

// Segments with hand-made summaries; profiles only where given.
Built built(const std::vector<std::pair<std::string, SegmentRoutingSummary>>& summaries,
            const std::map<std::string, SegmentConnectionProfile>& profiles = {}) {
  Built b;
  std::vector<std::string> names;
  SummaryMap summary_map;
  // Takes the segments in the order given, which lets a test supply a list that is not in id
  // order.
  for (const auto& [id, s] : summaries) {
    names.push_back(id);
    summary_map[id] = std::make_shared<SegmentRoutingSummary>(s);
  }
  ProfileMap profile_map;
  // A segment left out of the profiles gets no entry at all, which is different from an entry
  // holding an empty profile. The typed-evidence tests depend on that difference.
  for (const auto& [id, p] : profiles)
    profile_map[id] = std::make_shared<SegmentConnectionProfile>(p);
  b.segments = ids_only(names);
  b.catalog = SegmentCatalog::from_parts(b.segments, summary_map, profile_map, 1);
  return b;
}

// The routes of one strategy for the classified text.
std::vector<SegmentRoute> routes_for(std::string_view text, const TermSet& terms,
                                     std::span<const MemoryIndexSegment> segments, Strategy s,
                                     const SegmentCatalog& catalog) {
  // Classifies the text but takes the lookup terms from the caller, so a test can vary the two
  // separately. No focus, date or document handling takes place on this path.
  return route_segments_scored(kelvarin::query::classification::classify(text), terms, segments, s,
                               catalog);
}

SegmentRoutingSummary with_terms(catalog::WeightMap terms) {
  SegmentRoutingSummary s;
  s.terms = std::move(terms);
  return s;
}

TEST(RouteSegmentsScoredTest, StrategiesWithoutBoundedCandidates) {
  std::vector<std::pair<std::string, SegmentRoutingSummary>> summaries;
  // Adds the segments from s099 down to s000, so the ascending results below can't simply be the
  // input order passed through.
  for (int i = 99; i >= 0; --i)
    summaries.emplace_back(fmt::format("s{:03}", i), with_terms({{"jazz", 1.0f}}));
  const Built b = built(summaries);
  // No summary holds this term, so the term lookup gives no candidates and each strategy has to
  // use its wider set.
  const TermSet unknown = {"zzz"};

  // Sparse: every catalog segment at 0.0 in id order.
  const auto sparse = routes_for("zzz", unknown, b.segments, Strategy::Sparse, b.catalog);
  // Stops the test on a wrong size, because front() and back() on an empty vector are undefined.
  ASSERT_EQ(sparse.size(), 100u);
  EXPECT_EQ(sparse.front(), (SegmentRoute{"s000", 0.0f, false}));
  EXPECT_EQ(sparse.back().segment_id, "s099");
  EXPECT_TRUE(std::is_sorted(sparse.begin(), sparse.end(), catalog::route_order_before));

  // The team strategies consider the first 64 catalog segments only.
  EXPECT_EQ(bounded_routing_candidates(b.segments, unknown, b.catalog).size(), 64u);
  for (Strategy s :
       {Strategy::TeamCoverageLocal, Strategy::CoverageTeam, Strategy::GatedCoverageTeam}) {
    const auto routes = routes_for("zzz", unknown, b.segments, s, b.catalog);
    EXPECT_EQ(routes.size(), 64u) << static_cast<int>(s);
    // With equal scores the ids decide the order, so the ends s000 and s063 show that the 64 come
    // from the start of the id order, although the list starts with s099.
    EXPECT_EQ(routes.front().segment_id, "s000");
    EXPECT_EQ(routes.back().segment_id, "s063");
  }
  // Distribution divergence scores every segment of the list.
  EXPECT_EQ(
      routes_for("zzz", unknown, b.segments, Strategy::DistributionDivergence, b.catalog).size(),
      100u);
}

TEST(BoundedRoutingCandidatesTest, PositionMustHoldTheSameSegment) {
  const Built b = built({{"a", with_terms({{"jazz", 1.0f}})}, {"b", with_terms({{"jazz", 0.5f}})}});
  EXPECT_EQ(bounded_routing_candidates(b.segments, {"jazz"}, b.catalog).size(), 2u);
  // A list other than the catalog's: position 0 now holds b, so a is not found there.
  const std::vector<MemoryIndexSegment> swapped = ids_only({"b", "a"});
  EXPECT_TRUE(bounded_routing_candidates(swapped, {"jazz"}, b.catalog).empty());
  // Segment a still sits at position 0 and is kept. The position of b now lies past the end of the
  // list, so b has to be dropped rather than read out of range.
  const std::vector<MemoryIndexSegment> shorter = ids_only({"a"});
  const auto kept = bounded_routing_candidates(shorter, {"jazz"}, b.catalog);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]->segment_id, "a");
}

TEST(RouteSegmentsScoredTest, TeamCoverageWindows) {
  // a-holders share one heavy term; "zb" alone holds the rarer one with a light weight, so it
  // sorts last by local score but wins any pick it is in the window of once "a" is covered.
  for (const auto& [holders, expected_pick] : {std::pair{8, 2}, std::pair{11, 3}}) {
    // With 8 holders zb is at zero-based position 8, first inside the window of 9, which belongs
    // to the third pick (index 2). With 11 holders it is at position 11 and needs the window of
    // 12, which belongs to the fourth pick (index 3).
    std::vector<std::pair<std::string, SegmentRoutingSummary>> summaries;
    for (int i = 0; i < holders; ++i)
      summaries.emplace_back(fmt::format("a{:02}", i), with_terms({{"a", 1.0f}}));
    summaries.emplace_back("zb", with_terms({{"b", 0.01f}}));
    const Built b = built(summaries);
    const auto routes =
        routes_for("a b", {"a", "b"}, b.segments, Strategy::TeamCoverageLocal, b.catalog);
    // The windows change only the order of the picks; no segment is lost from the result.
    ASSERT_EQ(routes.size(), static_cast<size_t>(holders + 1));
    // Windows 8, 8, 9, 12: zb at position 8 or 11 is picked third or fourth.
    EXPECT_EQ(routes[expected_pick].segment_id, "zb") << holders;
  }
}

TEST(RouteSegmentsScoredTest, TypedEvidenceSkipsSegmentsWithoutProfile) {
  SegmentConnectionProfile alice;
  // Profile keys are in the form the classifier gives the words, so Alice is stored as "alic".
  alice.people = {"alic"};
  alice.subjects = {"alic", "jazz"};
  alice.objects = {"jazz"};
  // The segment "heavy" has the largest term weight but no profile, while "other" has a profile
  // with nothing in it. Only the first of them may be missing from the routes.
  const Built b = built({{"heavy", with_terms({{"jazz", 5.0f}})},
                         {"light", with_terms({{"jazz", 0.5f}})},
                         {"other", with_terms({{"jazz", 0.2f}})}},
                        {{"light", alice}, {"other", SegmentConnectionProfile{}}});
  for (Strategy s : {Strategy::TypedEvidenceAdditive, Strategy::TypedEvidenceMultiplicative}) {
    const auto routes = routes_for("Alice jazz", {"jazz"}, b.segments, s, b.catalog);
    EXPECT_EQ(ids(routes), (std::vector<std::string>{"light", "other"})) << static_cast<int>(s);
  }
  // With no typed evidence at all the two give the same order.
  const auto additive =
      routes_for("jazz", {"jazz"}, b.segments, Strategy::TypedEvidenceAdditive, b.catalog);
  const auto multiplicative =
      routes_for("jazz", {"jazz"}, b.segments, Strategy::TypedEvidenceMultiplicative, b.catalog);
  EXPECT_EQ(ids(additive), ids(multiplicative));
}

// The typed-evidence strategies score the profile of the classification they are given: a
// classification made by hand routes as the classified text of the same words does.
TEST(RouteSegmentsScoredTest, TypedEvidenceReadsTheClassificationsWords) {
  using kelvarin::query::classification::classify;
  using kelvarin::query::classification::QueryClassification;
  // Makes a profile that differs from the next one only in the person, so the name in the query is
  // what separates alice from bob.
  auto person = [](std::string key) {
    SegmentConnectionProfile p;
    p.people = {key};
    p.subjects = {key, "jazz"};
    p.objects = {"jazz"};
    return p;
  };
  // By term weight alone "plain" would lead with 0.6 against 0.5, and alice and bob would tie. A
  // person's segment can come first only through its typed evidence.
  const Built b = built(
      {{"alice", with_terms({{"jazz", 0.5f}})},
       {"bob", with_terms({{"jazz", 0.5f}})},
       {"plain", with_terms({{"jazz", 0.6f}})}},
      {{"alice", person("alic")}, {"bob", person("bob")}, {"plain", SegmentConnectionProfile{}}});
  // Fills in the connection words and nothing else. Equal routes therefore show that typed scoring
  // reads these words and needs no other field of the classification.
  QueryClassification bob_by_hand;
  bob_by_hand.connection_words = {{"bob", true, false}, {"jazz", false, false}};
  for (Strategy s : {Strategy::TypedEvidenceAdditive, Strategy::TypedEvidenceMultiplicative,
                     Strategy::GatedCoverageTeam}) {
    SCOPED_TRACE(static_cast<int>(s));
    const auto alice =
        route_segments_scored(classify("Alice jazz"), {"jazz"}, b.segments, s, b.catalog);
    const auto bob =
        route_segments_scored(classify("Bob jazz"), {"jazz"}, b.segments, s, b.catalog);
    ASSERT_FALSE(alice.empty());
    ASSERT_FALSE(bob.empty());
    EXPECT_EQ(alice.front().segment_id, "alice");
    EXPECT_EQ(bob.front().segment_id, "bob");
    // Compares whole routes, so the scores have to agree too, not just the order.
    EXPECT_EQ(route_segments_scored(bob_by_hand, {"jazz"}, b.segments, s, b.catalog), bob);
  }
}

TEST(TemporalRoutingTest, AcceptanceAndFallback) {
  const auto segments = testing::corpus_segments();
  const auto c = SegmentCatalog::from_segments(segments, 1);
  const TemporalQueryContext none;
  // The result expected when the first routing is not accepted: the same strategy run on the
  // expanded tokens of the query, with no temporal handling.
  auto fallback = [&](std::string_view query, Strategy s) {
    const auto classification = kelvarin::query::classification::classify(query);
    return route_segments_scored(classification, catalog::query_tokens_expanded(classification),
                                 segments, s, c);
  };
  // Focus terms found in a positive route's summary terms: accepted.
  const auto accepted = route_segments_with_temporal_context_and_corpus_stats(
      "saxophone", segments, Strategy::Sparse, none, c);
  ASSERT_FALSE(accepted.empty());
  // "saxophone" is an important term of group 0 alone in the corpus, so g0 has to lead.
  EXPECT_EQ(accepted.front().segment_id, "g0");
  EXPECT_GT(accepted.front().score, 0.0f);

  // Divergence scores are negative: with focus terms the list always falls back.
  const auto with_focus = route_segments_with_temporal_context_and_corpus_stats(
      "saxophone glacier", segments, Strategy::DistributionDivergence, none, c);
  EXPECT_EQ(with_focus, fallback("saxophone glacier", Strategy::DistributionDivergence));
  EXPECT_LT(with_focus.front().score, 0.0f);

  // Without focus terms ("got" is a light verb) the query tokens route, and the divergence
  // accepts negative finite scores.
  ASSERT_TRUE(kelvarin::query::question_focus::identify_focus("got").focus_terms.empty());
  const auto without_focus = route_segments_with_temporal_context_and_corpus_stats(
      "got", segments, Strategy::DistributionDivergence, none, c);
  // The expected routes use the bare token "got" rather than expanded terms, which shows that the
  // first result was accepted and no fallback ran.
  EXPECT_EQ(without_focus,
            routes_for("got", {"got"}, segments, Strategy::DistributionDivergence, c));
  ASSERT_FALSE(without_focus.empty());
  EXPECT_LT(without_focus.front().score, 0.0f);
  EXPECT_TRUE(std::isfinite(without_focus.front().score));
}

TEST(TemporalRoutingTest, AnchorWindowKeepsDatedRoutesOnlyWhenSomeAreInside) {
  const auto segments = testing::corpus_segments();
  const auto c = SegmentCatalog::from_segments(segments, 1);
  // Both dates are dereferenced without a check, so the arguments have to be valid dates.
  auto window = [](const char* from, const char* to) {
    TemporalQueryContext t;
    t.anchor_window = std::pair{*common::date::Date::parse(from), *common::date::Date::parse(to)};
    return t;
  };
  // Only g1 has a record on 2024-05-20.
  const auto inside = route_segments_with_temporal_context_and_corpus_stats(
      "qqqq", segments, Strategy::Sparse, window("2024-05-20", "2024-05-25"), c);
  EXPECT_EQ(ids(inside), std::vector<std::string>{"g1"});
  const auto outside = route_segments_with_temporal_context_and_corpus_stats(
      "qqqq", segments, Strategy::Sparse, window("2024-06-01", "2024-06-05"), c);
  // No record falls in June. A window that would remove every route is not applied, so all six
  // segments stay.
  EXPECT_EQ(ids(outside), (std::vector<std::string>{"g0", "g1", "g2", "g3", "g4", "g5"}));
}

TEST(TemporalRoutingTest, AllowedDocumentFilters) {
  const auto segments = testing::corpus_segments();
  const auto c = SegmentCatalog::from_segments(segments, 1);
  // An empty set is a filter that allows nothing, whereas a null pointer means there is no filter.
  // The cases below keep the two apart.
  const kelvarin::query::DocIdSet empty;
  const kelvarin::query::DocIdSet one = {"doc-03"};  // in g3
  kelvarin::query::SegmentDocBitmaps bitmaps;
  // g2 gets an entry without documents and g4 an entry with one, while the other groups get no
  // entry. Only g4 may pass, because an empty entry and a missing one both exclude the segment.
  bitmaps["g2"] = Roaring();
  bitmaps["g4"].add(1);
  TemporalQueryContext t;
  // The context keeps a plain pointer, so the sets and bitmaps have to outlive each routing call
  // that uses it.
  t.allowed_doc_ids = &empty;
  EXPECT_TRUE(route_segments_with_temporal_context_and_corpus_stats("qqqq", segments,
                                                                    Strategy::Sparse, t, c)
                  .empty());
  t.allowed_doc_ids = &one;
  EXPECT_EQ(ids(route_segments_with_temporal_context_and_corpus_stats("qqqq", segments,
                                                                      Strategy::Sparse, t, c)),
            std::vector<std::string>{"g3"});
  // Clears the first filter so that the next result depends on the bitmaps alone.
  t.allowed_doc_ids = nullptr;
  t.segment_allowed_docs = &bitmaps;
  EXPECT_EQ(ids(route_segments_with_temporal_context_and_corpus_stats("qqqq", segments,
                                                                      Strategy::Sparse, t, c)),
            std::vector<std::string>{"g4"});

  // One combination of filters, where a null pointer switches that filter off, with the answers
  // expected for g2 and g3.
  struct Case {
    std::string name;
    const kelvarin::query::DocIdSet* allowed;
    const kelvarin::query::SegmentDocBitmaps* bitmaps;
    bool g2;
    bool g3;
  };
  const std::vector<Case> cases = {
      {"no filters allow all", nullptr, nullptr, true, true},
      {"an empty allowed set allows nothing", &empty, &bitmaps, false, false},
      {"allowed set", &one, nullptr, false, true},
      {"empty and missing bitmaps", nullptr, &bitmaps, false, false},
  };
  for (const Case& k : cases) {
    // Index 2 is g2 and index 3 is g3, because the fixture returns its segments in id order.
    EXPECT_EQ(segment_has_allowed_documents(segments[2], k.allowed, k.bitmaps), k.g2) << k.name;
    EXPECT_EQ(segment_has_allowed_documents(segments[3], k.allowed, k.bitmaps), k.g3) << k.name;
  }
}

// A restricted query routes among the segments holding its documents, however many others weigh
// the query's term more.
TEST(TemporalRoutingTest, RestrictedQueriesRouteAmongTheirOwnSegments) {
  std::vector<std::pair<std::string, SegmentRoutingSummary>> summaries;
  // The weight of "jazz" falls from 30 in s00 to 1 in s29. The 16 heaviest are s00 to s15, so s25
  // (weight 5) and s27 (weight 3) lie well outside the open candidate set.
  for (int i = 0; i < 30; ++i) {
    summaries.emplace_back(fmt::format("s{:02}", i),
                           with_terms({{"jazz", static_cast<float>(30 - i)}, {"note", 1.0f}}));
  }
  const Built b = built(summaries);
  kelvarin::query::SegmentDocBitmaps bitmaps;
  for (const char* id : {"s27", "s25"})
    bitmaps[id].add(0);
  bitmaps["s03"] = Roaring();  // an entry without documents allows nothing
  const AllowedSegments allowed = {"s25", "s27"};

  // The restriction has to apply before the cut to 16. Cutting first would leave neither allowed
  // segment and give an empty list.
  EXPECT_EQ(bounded_candidate_segment_ids(b.catalog, {"jazz"}, &allowed),
            (std::vector<std::string>{"s25", "s27"}));
  EXPECT_EQ(bounded_candidate_segment_ids(b.catalog, {"jazz"}, nullptr),
            b.catalog.bounded_candidate_segment_ids({"jazz"}));
  EXPECT_EQ(b.catalog.bounded_candidate_segment_ids({"jazz"}).size(), 16u);

  TemporalQueryContext restricted;
  restricted.segment_allowed_docs = &bitmaps;
  // s03 is left out although it has an entry, because its bitmap is empty.
  ASSERT_EQ(allowed_segments(b.segments, restricted), std::optional<AllowedSegments>(allowed));
  // Without filters the answer is nullopt, not an empty set, since an empty set would mean that no
  // segment is allowed.
  EXPECT_EQ(allowed_segments(b.segments, TemporalQueryContext{}), std::nullopt);
  for (Strategy s :
       {Strategy::Sparse, Strategy::LocalDistinctiveness, Strategy::CoverageLocal,
        Strategy::TeamCoverageLocal, Strategy::CoverageTeam, Strategy::DistributionDivergence}) {
    const std::string name = fmt::format("strategy {}", static_cast<int>(s));
    const auto open = route_segments_with_temporal_context_and_corpus_stats(
        "jazz", b.segments, s, TemporalQueryContext{}, b.catalog);
    const std::vector<std::string> open_ids = ids(open);
    ASSERT_FALSE(open_ids.empty()) << name;
    // Unrestricted, only divergence looks past the 16 segments where the term weighs most.
    EXPECT_EQ(std::find(open_ids.begin(), open_ids.end(), "s25") != open_ids.end(),
              s == Strategy::DistributionDivergence)
        << name;
    const auto routes = route_segments_with_temporal_context_and_corpus_stats(
        "jazz", b.segments, s, restricted, b.catalog);
    // The order follows the weights, 5 for s25 before 3 for s27, and no strategy may add a segment
    // from outside the allowed set.
    EXPECT_EQ(ids(routes), (std::vector<std::string>{"s25", "s27"})) << name;
  }
  // A word none of them holds still reaches them, at 0.
  const auto unknown = route_segments_with_temporal_context_and_corpus_stats(
      "zzz", b.segments, Strategy::Sparse, restricted, b.catalog);
  EXPECT_EQ(unknown, (std::vector<SegmentRoute>{{"s25", 0.0f, false}, {"s27", 0.0f, false}}));
}

// The router looks up the terms of the classification its context carries (the prepared query
// classified the text once), and classifies the text itself only for a context made by hand.
TEST(TemporalRoutingTest, RoutesOnTheClassificationTheContextCarries) {
  using kelvarin::query::classification::classify;
  using kelvarin::query::classification::QueryClassification;
  // Each segment holds a single term, all at the same weight, so the first route reveals which
  // term was looked up.
  const Built b = built({{"sax", with_terms({{"saxophone", 2.0f}})},
                         {"ice", with_terms({{"glacier", 2.0f}})},
                         {"jazz", with_terms({{"jazz", 2.0f}})}});
  QueryClassification stemmed_only;  // no focus: the stemmed terms route
  stemmed_only.stemmed_terms = {"jazz"};
  QueryClassification literal_only;
  literal_only.literal_terms = {"glacier"};
  QueryClassification focus_only;  // the focus keys route, and accept a route that holds one
  // No summary holds "saxophones"; only the second focus key matches. A router that used the focus
  // terms instead of the keys would not find "sax".
  focus_only.focus_terms = {"saxophones"};
  focus_only.focus_keys = {"saxophones", "saxophone"};
  // The text and the classification name different segments wherever both are given, so a router
  // that read the text would return the wrong first route.
  struct Case {
    std::string_view name;
    std::string_view text;
    std::optional<QueryClassification> classification;
    std::string first;
  };
  const Case cases[] = {
      {"a context made by hand: the text", "glacier", std::nullopt, "ice"},
      {"the classification's focus, not the text's", "glacier", classify("saxophone"), "sax"},
      {"focus keys as classified", "glacier", focus_only, "sax"},
      {"stemmed terms without focus", "glacier", stemmed_only, "jazz"},
      {"literal terms", "saxophone", literal_only, "ice"},
  };
  for (const Strategy s : {Strategy::Sparse, Strategy::CoverageLocal}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} (strategy {})", c.name, static_cast<int>(s)));
      TemporalQueryContext t;
      // Without a classification the pointer stays null, which is what makes the router classify
      // the text itself.
      if (c.classification)
        t.classification = std::make_shared<const QueryClassification>(*c.classification);
      const auto routes = route_segments_with_temporal_context_and_corpus_stats(c.text, b.segments,
                                                                                s, t, b.catalog);
      ASSERT_FALSE(routes.empty());
      EXPECT_EQ(routes.front().segment_id, c.first);
      // A positive score proves that a term matched. Routes given to unknown words score 0 and
      // could put the expected segment first by id order alone.
      EXPECT_GT(routes.front().score, 0.0f);
    }
  }
}

// Every strategy, typed evidence included, routes a context made by hand (the text classified at
// the router) as it routes the context that carries the text's classification; and a carried
// classification of other words routes by those words, whatever the text says.
TEST(TemporalRoutingTest, EveryStrategyRoutesOnTheCarriedClassification) {
  using kelvarin::query::classification::classify;
  using kelvarin::query::classification::QueryClassification;
  const auto segments = testing::corpus_segments();
  const auto c = SegmentCatalog::from_segments(segments, 1);
  // Builds a context that differs from a default one only in carrying the classification of the
  // text.
  auto carrying = [](std::string_view text) {
    TemporalQueryContext t;
    t.classification = std::make_shared<const QueryClassification>(classify(text));
    return t;
  };
  for (const Strategy s : kAllSegmentRoutingStrategies) {
    // The texts cover a person with a topic, a reported statement, a name with a month, and a
    // query made only of function words.
    for (const std::string_view text :
         {"Did Alice visit the jazz concerts yesterday?", "What did Farid say about chess openings",
          "garden planting with Bruno in May 2024", "the of and"}) {
      SCOPED_TRACE(fmt::format("{} (strategy {})", text, static_cast<int>(s)));
      const TemporalQueryContext by_hand;
      EXPECT_EQ(
          route_segments_with_temporal_context_and_corpus_stats(text, segments, s, by_hand, c),
          route_segments_with_temporal_context_and_corpus_stats(text, segments, s, carrying(text),
                                                                c));
    }
    // The expanded fallback too, which divergence always takes on focus terms, reads the carried
    // classification's expansion terms.
    SCOPED_TRACE(static_cast<int>(s));
    // The carried words point at Elena's group g4, while the text "Alice jazz" points at g0, so
    // reading the text anywhere along the way would change the routes.
    const std::string_view other = "Did Elena talk about the kitchen remodel?";
    EXPECT_EQ(route_segments_with_temporal_context_and_corpus_stats("Alice jazz", segments, s,
                                                                    carrying(other), c),
              route_segments_with_temporal_context_and_corpus_stats(other, segments, s,
                                                                    TemporalQueryContext{}, c));
  }
}

TEST(AdaptiveSegmentRoutesTest, CoverageAndNearRoutes) {
  // a and b hold the same single query term, so b adds no coverage after a and can be kept only
  // for its score. c holds all three query terms, so it still adds two after a.
  const Built b = built(
      {{"a", with_terms({{"t1", 1.0f}})},
       {"b", with_terms({{"t1", 1.0f}})},
       {"c", with_terms({{"t1", 1.0f}, {"t2", 1.0f}, {"t3", 1.0f}, {"t4", 1.0f}, {"t5", 1.0f}})}});
  const TermSet terms = {"t1", "t2", "t3"};
  struct Case {
    std::string name;
    std::vector<SegmentRoute> routes;
    size_t minimum;
    size_t maximum;
    std::vector<std::string> expected;
  };
  // The accepted gap grows with the first score: 0.1 below 0.5 still counts as near and 0.11 does
  // not, while around 0 a gap of 0.04 passes and 0.06 fails. A minimum of 2 wins over a maximum of
  // 1. The maximum counts routes looked at, not routes kept: with 2, c is never reached, although
  // it would add terms.
  const std::vector<Case> cases = {
      {"0.4 is near 0.5", {{"a", 0.5f, false}, {"b", 0.4f, false}}, 1, 4, {"a", "b"}},
      {"0.39 is not", {{"a", 0.5f, false}, {"b", 0.39f, false}}, 1, 4, {"a"}},
      {"0.04 is near 0", {{"a", 0.0f, false}, {"b", 0.04f, false}}, 1, 4, {"a", "b"}},
      {"0.06 is not", {{"a", 0.0f, false}, {"b", 0.06f, false}}, 1, 4, {"a"}},
      {"0.04 is near -0.01", {{"a", -0.01f, false}, {"b", 0.04f, false}}, 1, 4, {"a", "b"}},
      {"a gaining route however low", {{"a", 0.5f, false}, {"c", 0.01f, false}}, 1, 4, {"a", "c"}},
      {"first route covers enough", {{"c", 0.5f, false}, {"a", 0.5f, false}}, 1, 4, {"c"}},
      {"minimum taken as is", {{"c", 0.5f, false}, {"a", 0.1f, false}}, 2, 1, {"c", "a"}},
      {"maximum bounds the scan",
       {{"a", 0.5f, false}, {"b", 0.1f, false}, {"c", 0.1f, false}},
       1,
       2,
       {"a"}},
      {"outside the snapshot", {{"a", 0.5f, false}, {"x", 0.5f, false}}, 1, 4, {"a"}},
      {"no routes", {}, 1, 4, {}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(
        ids(adaptive_segment_routes(terms, k.routes, b.segments, b.catalog, k.minimum, k.maximum)),
        k.expected)
        << k.name;
  }
}

TEST(RouteAwareCandidateTest, ScoreAndTopK) {
  SegmentRoutingSummary summary;
  summary.terms = {{"jazz", 0.5f}};
  const Built b = built({{"s", summary}});
  const MemoryIndexSegment& segment = b.segments[0];
  query::SegmentQueryEnrichment enrichment;
  // "sax" is an enrichment term but not a query term, which lets the capped case below match on
  // enrichment alone.
  enrichment.added_terms = {"sax"};
  const TemporalQueryContext none;
  const SegmentRoute route{"s", 1.0f, false};
  auto hit = [](std::string doc, float score, std::vector<std::string> terms) {
    index::model::SearchResult r;
    r.doc_id = std::move(doc);
    r.score = score;
    r.matched_terms = std::move(terms);
    return r;
  };
  const TermSet jazz_blues = {"jazz", "blues"};
  const TermSet jazz = {"jazz"};
  // The two numbers are the normalisers: 4 for the hit's score and 2 for the route's. A hit of 2
  // and a route of 1 therefore both become 0.5.
  const RouteAwareScoring two_terms{jazz_blues, none, b.catalog, 4.0f, 2.0f};
  const RouteAwareScoring one_term{jazz, none, b.catalog, 4.0f, 2.0f};
  // Nothing shared with the query or the enrichment terms: r + 0.35 q - 0.18.
  const RouteAwareCandidate unrelated(hit("d1", 2.0f, {"piano"}), segment, route, enrichment,
                                      two_terms);
  // Comes to 0.5 + 0.175 - 0.18 = 0.495.
  EXPECT_FLOAT_EQ(unrelated.route_aware_score, 0.5f + 0.35f * 0.5f - 0.18f);
  // The combined score replaces the score of the hit, so later steps that read the result see the
  // new value.
  EXPECT_FLOAT_EQ(unrelated.result.score, unrelated.route_aware_score);
  EXPECT_EQ(unrelated.segment_id, "s");
  // One of two query terms, held by the summary (0.5 × 1.0): coverage 0.5, bonus 0.12 × 0.5.
  const RouteAwareCandidate related(hit("d2", 2.0f, {"jazz"}), segment, route, enrichment,
                                    two_terms);
  // Comes to 0.5 + 0.175 + 0.09 + 0.06 = 0.825.
  EXPECT_FLOAT_EQ(related.route_aware_score, 0.5f + 0.175f + 0.18f * 0.5f + 0.12f * 0.5f);
  // Scores above the normalisers are capped at 1; negative ones count 0.
  const RouteAwareCandidate capped(hit("d3", 9.0f, {"sax"}), segment, {"s", -1.0f, false},
                                   enrichment, one_term);
  // The hit's 9 / 4 is cut to 1 and the route's -1 counts as 0. Matching only an enrichment term
  // adds 0.14 instead of taking off 0.18. The cap applies to the parts, so the sum can exceed 1.
  EXPECT_FLOAT_EQ(capped.route_aware_score, 1.0f + 0.14f);

  const RouteAwareCandidate tie(hit("d0", 2.0f, {"piano"}), segment, route, enrichment, two_terms);
  // The scores are 0.495, 0.825, 1.14 and 0.495. The tie for third place falls on the cut, and d1
  // comes first in the input, so keeping d0 shows that the doc id decides.
  const auto top = select_route_aware_top_k({unrelated, related, capped, tie}, 3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].doc_id, "d3");
  EXPECT_EQ(top[1].doc_id, "d2");
  EXPECT_EQ(top[2].doc_id, "d0");  // equal to d1: by doc_id
  EXPECT_TRUE(select_route_aware_top_k({unrelated}, 0).empty());
}

}  // namespace
}  // namespace kelvarin::segments::routing
