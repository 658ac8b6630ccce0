/*
 * Checks how reciprocal rank fusion merges several ranked lists into one. Expected orders follow
 * from weights: a hit at rank r, counted from 1, adds 1/(60+r) to its document, and sums are
 * compared with ids breaking ties. The helpers build hits, pass the lists on as spans and reduce
 * results to ids, so the table compares order alone, while the second test compares whole results.
 */
#include "segments/fusion.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "index/model/search_results.hpp"

namespace kelvarin::segments::segmented {
namespace {

using index::model::SearchResult;

SearchResult hit(std::string doc_id, float score = 1.0f) {
  SearchResult r;
  r.doc_id = std::move(doc_id);
  r.score = score;
  return r;
}

std::vector<SearchResult> fuse(const std::vector<std::vector<SearchResult>>& lists, size_t limit) {
  // Each span borrows an inner vector of lists, which has to stay alive until the fused copy is
  // returned.
  std::vector<std::span<const SearchResult>> spans(lists.begin(), lists.end());
  return segments::fusion::reciprocal_rank_fusion(spans, limit);
}

std::vector<std::string> ids(const std::vector<SearchResult>& results) {
  std::vector<std::string> out;
  for (const SearchResult& r : results)
    out.push_back(r.doc_id);
  return out;
}

TEST(ReciprocalRankFusionTest, OrdersByFusedWeight) {
  struct Case {
    std::string name;
    std::vector<std::vector<SearchResult>> lists;
    size_t limit;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // b: 1/62 + 1/61, a: 1/61, c: 1/62.
      {"shared document first", {{hit("a"), hit("b")}, {hit("b"), hit("c")}}, 10, {"b", "a", "c"}},
      {"equal weights by id", {{hit("z")}, {hit("m")}}, 10, {"m", "z"}},
      {"limit one keeps the heaviest", {{hit("a"), hit("b")}, {hit("b"), hit("c")}}, 1, {"b"}},
      {"limit one among equals takes the smallest id", {{hit("z")}, {hit("m")}}, 1, {"m"}},
      {"single list keeps its order", {{hit("c"), hit("a"), hit("b")}}, 2, {"c", "a"}},
      // The repeated b (1/62 + 1/64) moves ahead of a (1/61).
      {"repeat in one list", {{hit("a"), hit("b"), hit("c"), hit("b")}}, 10, {"b", "a", "c"}},
      {"limit zero", {{hit("a")}}, 0, {}},
      {"no lists", {}, 10, {}},
      {"empty lists", {{}, {}}, 10, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(fuse(c.lists, c.limit)), c.expected) << c.name;
  }
}

TEST(ReciprocalRankFusionTest, KeepsTheResultMetFirst) {
  // Here b is second in the first list and first in the second, so 1/62 + 1/61 puts it ahead of a.
  // The copy kept is still the one from the earlier list, not the better ranked one.
  SearchResult routed = hit("b", 7.5f);
  routed.matched_terms = {"jazz"};
  SearchResult corpus_wide = hit("b", 0.25f);
  const auto fused = fuse({{hit("a"), routed}, {corpus_wide, hit("c")}}, 10);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0], routed);  // score and fields unchanged
  EXPECT_EQ(fused[1], hit("a"));
}

}  // namespace
}  // namespace kelvarin::segments::segmented
