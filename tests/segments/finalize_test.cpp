/*
 * Checks the last step of a search over several segments: merged hits are put in order, cut to the
 * limit and counted. With the flag off each hit stands on its own score. With it on, hits of one
 * session are gathered, share one score worked out from all of them, and stay together in the
 * output.
 */
#include "segments/query/finalize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kelvarin::segments::query {
namespace {

using index::model::SearchResult;

SearchResult hit(std::string id, float score, std::optional<std::string> group = std::nullopt) {
  SearchResult r;
  r.doc_id = std::move(id);
  r.score = score;
  r.group_id = std::move(group);
  return r;
}

std::vector<std::string> finalize_ids(const std::vector<SearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results)
    out.push_back(r.doc_id);
  return out;
}

TEST(FinalizeSegmentResultsTest, OrderAndCut) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string name;
    std::vector<SearchResult> merged;
    uint64_t limit;
    std::vector<std::string> expected;
  };
  // The order must be total, or equal scores, NaN and the two zeros would come out differently
  // from run to run. The last case passes the largest possible limit, so the limit cannot be taken
  // as the number of results to expect.
  const std::vector<Case> cases = {
      {"equal scores by doc id, whichever segment",
       {hit("b", 1.0f), hit("a", 1.0f), hit("c", 2.0f)},
       10,
       {"c", "a", "b"}},
      {"NaN above +infinity, +0 above -0",
       {hit("neg-zero", -0.0f), hit("inf", inf), hit("zero", 0.0f), hit("nan", nan)},
       10,
       {"nan", "inf", "zero", "neg-zero"}},
      {"limit cuts", {hit("a", 3.0f), hit("b", 2.0f), hit("c", 1.0f)}, 2, {"a", "b"}},
      {"limit 0", {hit("a", 3.0f), hit("b", 2.0f)}, 0, {}},
      {"limit above the input", {hit("a", 3.0f)}, std::numeric_limits<uint64_t>::max(), {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t input = c.merged.size();
    const FinalizedSegmentResults out = finalize_segment_results(c.merged, c.limit, false);
    EXPECT_EQ(finalize_ids(out.results), c.expected);
    // One count is taken before the cut and the other after it: the case with limit 2 reports 3
    // and 2.
    EXPECT_EQ(out.merged_result_count, input);
    EXPECT_EQ(out.final_result_count, c.expected.size());
  }
}

TEST(FinalizeSegmentResultsTest, SessionScoreOfOneResult) {
  // 1.0 + 0.025 × 2 terms + 0.05 × 1 entity + 0.04 × 1 turn.
  SearchResult r = hit("s1::turn-1", 1.0f);
  r.matched_terms = {"jazz", "night"};
  r.matched_entities = {"alice"};
  const auto out = finalize_segment_results({r}, 10, true);
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_FLOAT_EQ(out.results[0].score, 1.14f);
}

TEST(FinalizeSegmentResultsTest, SessionAggregation) {
  struct Case {
    std::string name;
    std::vector<SearchResult> merged;
    uint64_t limit;
    std::vector<std::string> expected;
    std::vector<float> scores;
  };
  // The best hit counts in full and the positive scores after it at 0.35, plus 0.04 per turn. Each
  // hit of the session then carries that sum, while the hit's own score still decides its place
  // inside the session. Unlike in the plain order, NaN comes last here. In the limit case turn-2
  // is cut from the output but still adds 0.35, so sessions are scored before the cut.
  const std::vector<Case> cases = {
      // "s1" and "s1" share a session (the part before "::turn"); "solo" stands alone.
      {"turn key",
       {hit("s1::turn-2", 0.5f), hit("solo", 1.0f), hit("s1::turn-1", 1.0f)},
       10,
       {"s1::turn-1", "s1::turn-2", "solo"},
       // s1: 1.0 + 0.35 × 0.5 + 0.04 × 2; solo: 1.0 + 0.04.
       {1.0f + 0.175f + 0.08f, 1.0f + 0.175f + 0.08f, 1.04f}},
      {"group id wins over the turn key",
       {hit("x::turn-1", 1.0f, "g"), hit("y::turn-1", 0.2f, "g"), hit("x::turn-2", 0.9f)},
       10,
       {"x::turn-1", "y::turn-1", "x::turn-2"},
       {1.0f + 0.07f + 0.08f, 1.0f + 0.07f + 0.08f, 0.9f + 0.04f}},
      {"NaN and negative followers add nothing",
       {hit("s::turn-1", 2.0f), hit("s::turn-2", -1.0f),
        hit("s::turn-3", std::numeric_limits<float>::quiet_NaN())},
       10,
       {"s::turn-1", "s::turn-2", "s::turn-3"},
       {2.0f + 0.12f, 2.0f + 0.12f, 2.0f + 0.12f}},
      {"limit cuts inside a session",
       {hit("s::turn-1", 2.0f), hit("s::turn-2", 1.0f), hit("t", 0.5f)},
       1,
       {"s::turn-1"},
       {2.0f + 0.35f + 0.08f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = finalize_segment_results(c.merged, c.limit, true);
    EXPECT_EQ(finalize_ids(out.results), c.expected);
    ASSERT_EQ(out.results.size(), c.scores.size());
    for (size_t i = 0; i < c.scores.size(); ++i)
      EXPECT_FLOAT_EQ(out.results[i].score, c.scores[i]) << i;
    EXPECT_EQ(out.merged_result_count, c.merged.size());
  }
}

TEST(FinalizeSegmentResultsTest, SessionFollowersAndGraphCaps) {
  // Six turns: only the next four count; G is capped at 1.5 and T and E at 8 and 6.
  std::vector<SearchResult> turns;
  // The turns bring 18 different terms and, since neighbours share one, 7 different entities, both
  // above their caps. With 0.5 per turn, three turns are enough to reach the graph cap.
  for (int i = 0; i < 6; ++i) {
    SearchResult r = hit("s::turn-" + std::to_string(i), 1.0f);
    r.score_breakdown.graph_link_score = 0.5f;
    for (int t = 0; t < 3; ++t)
      r.matched_terms.push_back("t" + std::to_string(i * 3 + t));
    r.matched_entities = {"e" + std::to_string(i), "e" + std::to_string(i + 1)};
    turns.push_back(r);
  }
  const auto out = finalize_segment_results(turns, 10, true);
  ASSERT_EQ(out.results.size(), 6u);
  // 1.0 + 1.4 for the scores, then 0.2 for terms, 0.3 for entities, 0.16 for turns, which also
  // stop at four, and 0.3 for the graph: 3.36.
  float expected = 1.0f + 4 * 0.35f;
  expected += 0.025f * 8;
  expected += 0.05f * 6;
  expected += 0.04f * 4;
  expected += 0.2f * 1.5f;
  for (const auto& r : out.results)
    EXPECT_FLOAT_EQ(r.score, expected);
  // Duplicates of a doc id stay separate.
  const auto twice = finalize_segment_results({hit("d", 1.0f), hit("d", 1.0f)}, 10, true);
  EXPECT_EQ(twice.results.size(), 2u);
}

}  // namespace
}  // namespace kelvarin::segments::query
