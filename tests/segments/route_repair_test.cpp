/*
 * Checks two ways of changing a list of selected segment routes: swapping a weak route for a
 * candidate that covers a missing query term, and adding segments dated close to a routed one. The
 * weakness score is tested first, because the recovery cases are built from its arithmetic. Those
 * tests use segments with only an id and a hand-made summary, so expected scores can be worked out
 * by hand. The temporal tests use light segments that each hold one dated record.
 */
#include "segments/query/route_repair.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query/temporal_context.hpp"
#include "segment_fixture.hpp"
#include "segments/catalog/catalog.hpp"
#include "segments/model/segment.hpp"

namespace kelvarin::segments::query {
namespace {

using catalog::SegmentCatalog;
using catalog::SegmentRoutingSummary;
using catalog::TermSet;
using catalog::WeightMap;
using kelvarin::query::TemporalQueryContext;
using kelvarin::query::TemporalQueryHint;
using model::MemoryIndexSegment;
using model::SegmentRoute;

// The catalog is built from these same segments, and the two are passed to the functions under
// test together.
struct Snapshot {
  std::vector<MemoryIndexSegment> segments;
  SegmentCatalog catalog;
};

// Terms and entities count as separate evidence types, so filling both makes a segment less weak
// than terms alone.
SegmentRoutingSummary summary(WeightMap terms, WeightMap entities = {}) {
  SegmentRoutingSummary s;
  s.terms = std::move(terms);
  s.entities = std::move(entities);
  return s;
}

// Segments that exist only by id, with hand-made routing summaries.
Snapshot snapshot(const std::map<std::string, SegmentRoutingSummary>& summaries) {
  // The map iterates in id order, so the segments end up sorted by id whatever order a test lists
  // them in. Inside the loop, summary is the map's value and hides the function above.
  Snapshot s;
  catalog::SummaryMap map;
  for (const auto& [id, summary] : summaries) {
    MemoryIndexSegment segment;
    segment.segment_id = id;
    s.segments.push_back(std::move(segment));
    map[id] = std::make_shared<SegmentRoutingSummary>(summary);
  }
  s.catalog = SegmentCatalog::from_parts(s.segments, map, {}, 1);
  return s;
}

// Order is kept, so comparing ids also checks how the routes are sorted.
std::vector<std::string> ids(const std::vector<SegmentRoute>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes)
    out.push_back(r.segment_id);
  return out;
}

// "zeta" is left out on purpose of these query terms: a summary holding only zeta covers nothing.
const TermSet kTerms = {"alpha", "beta", "gamma"};

TEST(WeakSegmentScoreTest, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // "other" also covers alpha, so "shared" contributes no term of its own, while gamma is found
  // only in "unique".
  const Snapshot s = snapshot({
      {"none", summary({{"zeta", 1.0f}})},
      {"shared", summary({{"alpha", 0.5f}})},
      {"other", summary({{"alpha", 0.5f}, {"beta", 0.5f}})},
      {"unique", summary({{"gamma", 1.0f}})},
  });
  struct Case {
    std::string name;
    SegmentRoute route;
    std::vector<SegmentRoute> selected;
    std::optional<float> expected;
  };
  // A higher result means a weaker route. "shared" with score 2 gives 3.6 - 0.06 = 3.54, and
  // "unique" gives 0.2, so covering a term alone makes a route much harder to replace. "none"
  // stays at 3.0 even with a route score of 10.
  const std::vector<Case> cases = {
      {"covers nothing: 3.0 whatever the score",
       {"none", 10.0f, false},
       {{"none", 10.0f, false}, {"other", 1.0f, false}},
       3.0f},
      {"one shared term, one evidence type, light: 3.6 - 0.03 score",
       {"shared", 2.0f, false},
       {{"shared", 2.0f, false}, {"other", 1.0f, false}},
       3.6f - 0.03f * 2.0f},
      {"a NaN score counts as 0",
       {"shared", nan, false},
       {{"shared", nan, false}, {"other", 1.0f, false}},
       3.6f},
      {"a term only it covers",
       {"unique", 0.0f, false},
       {{"unique", 0.0f, false}, {"other", 1.0f, false}},
       -1.1f + 0.8f + 0.5f},
      {"not in the snapshot", {"missing", 1.0f, false}, {{"missing", 1.0f, false}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = weak_segment_score(c.route, c.selected, kTerms, s.segments, s.catalog);
    // Stops the test on a mismatch, so the dereference below is reached only when both values
    // exist.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_FLOAT_EQ(*got, *c.expected);
    }
  }
}

// "weak" and "strong" cover alpha and beta with two evidence types each (base 1.6); "cand"
// covers the missing gamma.
Snapshot recovery_snapshot(float candidate_weight = 1.0f) {
  // Only the candidate's gamma weight varies between tests. "weak" and "strong" are identical
  // here, so their route scores alone decide which is weaker.
  return snapshot({
      {"weak", summary({{"alpha", 0.5f}, {"beta", 0.5f}}, {{"alpha", 0.5f}, {"beta", 0.5f}})},
      {"strong", summary({{"alpha", 0.5f}, {"beta", 0.5f}}, {{"alpha", 0.5f}, {"beta", 0.5f}})},
      {"cand", summary({{"gamma", candidate_weight}})},
      {"zfill", summary({{"zeta", 1.0f}})},
  });
}

TEST(MissingCoverageRecoveryTest, Table) {
  const Snapshot s = recovery_snapshot();
  // The idf is read from the catalog, so the expected score follows its formula instead of
  // repeating a number.
  const float idf = s.catalog.idf("gamma");
  // cand: idf × 1.0 × 1.0 + 0.45 idf + 1/3 + 0.08 × 1.0.
  const float recovery = idf * 1.0f * 1.0f + 0.45f * idf + 1.0f / 3.0f + 0.08f * 1.0f;
  // At score 5 its weakness is 1.6 - 0.15 = 1.45, below that of "weak" in every case, so "weak" is
  // the one considered for replacement.
  const SegmentRoute strong{"strong", 5.0f, false};
  const SegmentRoute cand{"cand", 1.0f, false};
  std::vector<SegmentRoute> fillers;
  // The fillers score 0.5, less than the candidate's 1.0. The candidate is still ignored in 21st
  // place, which shows that the cut goes by position in the list and not by score.
  for (int i = 0; i < 18; ++i)
    fillers.push_back({"filler-" + std::to_string(i), 0.5f, false});

  struct Case {
    std::string name;
    float weak_score;  // weakness 1.6 - 0.03 × this
    size_t fillers_before_candidate;
    TermSet terms;
    std::vector<std::string> expected;
    bool swapped;
  };
  // The swap limit lies between the first two cases: 1.6 - 0.03 × 5/3 = 1.55 swaps and 1.6 - 0.03
  // × 11/3 = 1.49 does not. The two selected routes come first in the list, so 17 fillers put the
  // candidate 20th and 18 put it 21st.
  const std::vector<Case> cases = {
      {"weakness 1.55: swapped", 5.0f / 3.0f, 0, kTerms, {"strong", "cand"}, true},
      {"weakness 1.49: only reordered", 11.0f / 3.0f, 0, kTerms, {"strong", "weak"}, false},
      {"candidate 20th of the list", 5.0f / 3.0f, 17, kTerms, {"strong", "cand"}, true},
      {"candidate 21st of the list", 5.0f / 3.0f, 18, kTerms, {"strong", "weak"}, false},
      {"every term covered", 5.0f / 3.0f, 0, {"alpha", "beta"}, {"strong", "weak"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "weak" is listed before the higher-scoring "strong", so the expected order shows that routes
    // are sorted by score even when nothing is swapped.
    const std::vector<SegmentRoute> selected = {{"weak", c.weak_score, false}, strong};
    std::vector<SegmentRoute> candidates = selected;
    candidates.insert(candidates.end(), fillers.begin(),
                      fillers.begin() + static_cast<long>(c.fillers_before_candidate));
    candidates.push_back(cand);
    const auto [routes, record] =
        recover_missing_coverage_segments(selected, candidates, c.terms, s.segments, s.catalog);
    EXPECT_EQ(ids(routes), c.expected);
    ASSERT_EQ(record.has_value(), c.swapped);
    // Without a swap there is no record, and the checks below would dereference an empty optional.
    if (!c.swapped) continue;
    EXPECT_EQ(record->segment_id, "cand");
    // For this kind of recovery the connection names the segment that was removed, not one that
    // stays selected.
    EXPECT_EQ(record->connected_to, "weak");
    EXPECT_EQ(record->connection_types, std::vector<std::string>{"missing_query_coverage"});
    EXPECT_EQ(record->shared_subjects, std::vector<std::string>{"gamma"});
    EXPECT_TRUE(record->shared_people.empty());
    EXPECT_EQ(record->reason, "recovered_missing_coverage:swapped_out:weak");
    EXPECT_FLOAT_EQ(record->score, recovery);
    // The new route keeps its own score of 1.0 and gains only a twentieth of the recovery score.
    EXPECT_FLOAT_EQ(routes[1].score, 1.0f + 0.05f * recovery);
  }
  // Confirms that the "only reordered" case really sits at 1.49, so its result comes from the
  // weakness limit and not from a mistaken input.
  const auto weakness_149 =
      weak_segment_score({"weak", 11.0f / 3.0f, false},
                         std::vector<SegmentRoute>{{"weak", 11.0f / 3.0f, false}, strong}, kTerms,
                         s.segments, s.catalog);
  ASSERT_TRUE(weakness_149);
  EXPECT_NEAR(*weakness_149, 1.49f, 1e-5f);
}

TEST(MissingCoverageRecoveryTest, QualifyingScoreIsAtLeast1Point8) {
  // A candidate covering gamma with weight 0 scores 0.45 idf + 1/3 + 0.08 × its route score.
  const Snapshot s = recovery_snapshot(0.0f);
  const float idf = s.catalog.idf("gamma");
  // A score of 0 leaves "weak" at its full weakness of 1.6, above the swap limit, so only the
  // candidate's score decides the outcome.
  const std::vector<SegmentRoute> selected = {{"weak", 0.0f, false}, {"strong", 5.0f, false}};
  // The targets lie 0.01 on either side of 1.8, far enough apart that float rounding cannot move
  // one across.
  for (const float target : {1.79f, 1.81f}) {
    SCOPED_TRACE(target);
    // Solves the formula above for the route score. With an idf of 1, for example, the target 1.81
    // needs (1.81 - 0.45 - 0.333) / 0.08, about 12.8. The assertion below guards against an idf so
    // large that the score would have to be zero or negative.
    const float route_score = (target - 0.45f * idf - 1.0f / 3.0f) / 0.08f;
    ASSERT_GT(route_score, 0.0f);
    std::vector<SegmentRoute> candidates = selected;
    candidates.push_back({"cand", route_score, false});
    const auto [routes, record] =
        recover_missing_coverage_segments(selected, candidates, kTerms, s.segments, s.catalog);
    EXPECT_EQ(record.has_value(), target > 1.8f);
  }
  // Nothing selected, or no query terms: the routes come back as given, unsorted.
  const std::vector<SegmentRoute> unsorted = {{"weak", 0.0f, false}, {"strong", 5.0f, false}};
  // "weak" with 0 stands before "strong" with 5, so a sort by score would show up as a changed
  // order.
  const auto [kept, none] =
      recover_missing_coverage_segments(unsorted, unsorted, {}, s.segments, s.catalog);
  EXPECT_EQ(ids(kept), (std::vector<std::string>{"weak", "strong"}));
  EXPECT_FALSE(none);
}

// The date must be in YYYY-MM-DD form, because the time is simply appended to it. The text is the
// same in every segment, so they differ only by id and date.
MemoryIndexSegment dated_segment(const std::string& id, const std::string& date) {
  auto r = testing::record(id + "-doc", "a dated note about the trip");
  r.timestamp = date + "T09:00:00Z";
  return testing::light_segment(id, {r});
}

// Measured from "a", "near" is 7 days later, "after" 8 days later, "before" 8 days earlier and
// "far" 52 days later, beyond the outer limit, so it is never added. "near" is last in the input
// but first in the results, so input order does not decide.
TEST(TemporalPathExpansionTest, Table) {
  // The routed segment "a" is dated 2024-05-10; window 7, outer 28.
  const std::vector<MemoryIndexSegment> segments = {
      dated_segment("a", "2024-05-10"),      dated_segment("after", "2024-05-18"),
      dated_segment("before", "2024-05-02"), dated_segment("far", "2024-07-01"),
      dated_segment("near", "2024-05-17"),
  };
  const std::vector<SegmentRoute> selected = {{"a", 2.0f, false}};
  struct Case {
    std::string name;
    bool explicit_temporal;
    std::optional<TemporalQueryHint> hint;
    std::optional<std::string> anchor_date;
    size_t route_limit;
    std::vector<std::string> added;
  };
  // "near" also lies later than "a", yet it stays under Past; in these cases the hint removes only
  // "after". That one returns when the reference date is its own date, 2024-05-18, and stays out
  // when the reference is a day earlier.
  const std::vector<Case> cases = {
      {"no hint: near, after, before",
       true,
       std::nullopt,
       std::nullopt,
       3,
       {"near", "after", "before"}},
      {"Present: near only", true, TemporalQueryHint::Present, std::nullopt, 3, {"near"}},
      {"Ongoing: near only", true, TemporalQueryHint::Ongoing, std::nullopt, 3, {"near"}},
      {"Past without a reference date: no after",
       true,
       TemporalQueryHint::Past,
       std::nullopt,
       3,
       {"near", "before"}},
      {"Past with a reference on the later date",
       true,
       TemporalQueryHint::Past,
       "2024-05-18",
       3,
       {"near", "after", "before"}},
      {"Past with a reference before it",
       true,
       TemporalQueryHint::Past,
       "2024-05-17",
       3,
       {"near", "before"}},
      {"Mixed", true, TemporalQueryHint::Mixed, std::nullopt, 3, {"near", "after", "before"}},
      {"at most route_limit added", true, std::nullopt, std::nullopt, 1, {"near"}},
      {"a query without a time", false, std::nullopt, std::nullopt, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporalQueryContext context;
    context.window_days = 7;
    context.explicit_temporal = c.explicit_temporal;
    context.time_hint = c.hint;
    // This is the query's reference date. The field of the same name in the expansion records
    // below holds the routed segment's date instead.
    context.anchor_date = c.anchor_date;
    const auto [routes, added] =
        expand_temporal_path_segments(selected, segments, context, c.route_limit);
    // The route that was already selected stays in front and the additions follow it.
    std::vector<std::string> expected = {"a"};
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(ids(routes), expected);
    // Stops on a size mismatch, because the loop below indexes both lists with one counter.
    ASSERT_EQ(added.size(), c.added.size());
    for (size_t i = 0; i < added.size(); ++i) {
      EXPECT_EQ(added[i].segment_id, c.added[i]);
      EXPECT_EQ(added[i].relation, c.added[i]);  // each segment is named by its relation
      EXPECT_EQ(added[i].anchor_segment_id, "a");
      EXPECT_EQ(added[i].anchor_date, "2024-05-10");
    }
  }
}

TEST(TemporalPathExpansionTest, RecordAndScores) {
  const std::vector<MemoryIndexSegment> segments = {dated_segment("a", "2024-05-10"),
                                                    dated_segment("before", "2024-05-02"),
                                                    dated_segment("near", "2024-05-17")};
  TemporalQueryContext context;
  context.window_days = 7;
  context.explicit_temporal = true;
  // The limit of 4 is above the two segments that qualify, so it cuts nothing off here.
  const auto [routes, added] = expand_temporal_path_segments(
      std::vector<SegmentRoute>{{"a", 2.0f, false}}, segments, context, 4);
  ASSERT_EQ(added.size(), 2u);
  // The fields are segment, anchor segment, relation, anchor date, segment date and day offset.
  // The offset is signed: 7 for a later segment, -8 for an earlier one.
  EXPECT_EQ(added[0],
            (TemporalSegmentExpansion{"near", "a", "near", "2024-05-10", "2024-05-17", 7}));
  EXPECT_EQ(added[1],
            (TemporalSegmentExpansion{"before", "a", "before", "2024-05-10", "2024-05-02", -8}));
  // "near" scores 0.75 × 1.5 + 1.0 = 2.125, more than the 2.0 of "a", but still comes second:
  // additions are appended, not sorted in among the selected routes.
  ASSERT_EQ(routes.size(), 3u);
  // Exactly `window` days away is near: (1 - 7/28) × 1.5 + 1.0; 8 days: (1 - 8/28) × 1.5 + 0.65.
  EXPECT_FLOAT_EQ(routes[1].score, (1.0f - 7.0f / 28.0f) * 1.5f + 1.0f);
  // The score uses the distance without its sign, so 8 days earlier counts as 8: about 1.07 + 0.65
  // = 1.72.
  EXPECT_FLOAT_EQ(routes[2].score, (1.0f - 8.0f / 28.0f) * 1.5f + 0.65f);
  EXPECT_FALSE(routes[1].fallback);
}

}  // namespace
}  // namespace kelvarin::segments::query
