#include "index/model/interval_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace kelvarin::index::model {
namespace {

IntervalEntry entry(uint64_t start, uint64_t end, uint32_t chunk) {
  return IntervalEntry{start, end, chunk};
}

TEST(IntervalTreeTest, EmptyListHasNoRoot) {
  EXPECT_EQ(IntervalTree::build({}).root(), nullptr);
}

TEST(IntervalTreeTest, SingleEntry) {
  const IntervalTree tree = IntervalTree::build({entry(3, 7, 0)});
  ASSERT_NE(tree.root(), nullptr);
  EXPECT_EQ(tree.root()->center, 5u);
  EXPECT_EQ(tree.root()->overlapping, std::vector<IntervalEntry>{entry(3, 7, 0)});
  EXPECT_EQ(tree.root()->left, nullptr);
  EXPECT_EQ(tree.root()->right, nullptr);
}

TEST(IntervalTreeTest, TwoEntriesTakeTheUpperMidpoint) {
  const IntervalTree tree = IntervalTree::build({entry(1, 2, 0), entry(10, 20, 1)});
  const IntervalNode* root = tree.root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->center, 15u);
  EXPECT_EQ(root->overlapping, std::vector<IntervalEntry>{entry(10, 20, 1)});
  ASSERT_NE(root->left, nullptr);
  EXPECT_EQ(root->left->center, 1u);
  EXPECT_EQ(root->left->overlapping, std::vector<IntervalEntry>{entry(1, 2, 0)});
  EXPECT_EQ(root->right, nullptr);
}

TEST(IntervalTreeTest, SplitsLeftOverlappingRight) {
  const IntervalTree tree = IntervalTree::build({entry(1, 10, 0), entry(2, 3, 1), entry(8, 9, 2)});
  const IntervalNode* root = tree.root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->center, 5u);
  EXPECT_EQ(root->overlapping, std::vector<IntervalEntry>{entry(1, 10, 0)});
  ASSERT_NE(root->left, nullptr);
  EXPECT_EQ(root->left->overlapping, std::vector<IntervalEntry>{entry(2, 3, 1)});
  ASSERT_NE(root->right, nullptr);
  EXPECT_EQ(root->right->overlapping, std::vector<IntervalEntry>{entry(8, 9, 2)});
}

TEST(IntervalTreeTest, OverlappingKeepsBuildOrder) {
  const IntervalTree tree = IntervalTree::build({entry(4, 6, 7), entry(1, 9, 3), entry(5, 5, 1)});
  ASSERT_NE(tree.root(), nullptr);
  EXPECT_EQ(tree.root()->center, 5u);
  EXPECT_EQ(tree.root()->overlapping,
            (std::vector<IntervalEntry>{entry(4, 6, 7), entry(1, 9, 3), entry(5, 5, 1)}));
}

// Every entry sits in exactly one node, on the right side of every center above it, and the
// depth stays logarithmic.
void check_node(const IntervalNode* node, uint64_t lo, uint64_t hi, size_t depth,
                std::vector<int>& seen, size_t& max_depth) {
  if (node == nullptr) return;
  max_depth = std::max(max_depth, depth);
  EXPECT_FALSE(node->overlapping.empty());
  for (const IntervalEntry& e : node->overlapping) {
    EXPECT_LE(e.start_line, node->center);
    EXPECT_GE(e.end_line, node->center);
    EXPECT_GE(e.start_line, lo);
    EXPECT_LE(e.end_line, hi);
    ++seen[e.chunk_index];
  }
  check_node(node->left.get(), lo, node->center - 1, depth + 1, seen, max_depth);
  check_node(node->right.get(), node->center + 1, hi, depth + 1, seen, max_depth);
}

TEST(IntervalTreeTest, LargeTreeHoldsEveryEntryOnce) {
  std::vector<IntervalEntry> entries;
  for (uint32_t i = 0; i < 5000; ++i) {
    const uint64_t start = 1 + (i * 7919u) % 20000u;
    entries.push_back(entry(start, start + i % 37, i));
  }
  for (uint32_t i = 0; i < 100; ++i)
    entries.push_back(entry(1, 20000 - i, 5000 + i));  // nested
  const size_t n = entries.size();
  const IntervalTree tree = IntervalTree::build(std::move(entries));
  std::vector<int> seen(n, 0);
  size_t max_depth = 0;
  check_node(tree.root(), 1, UINT64_MAX, 1, seen, max_depth);
  for (size_t i = 0; i < n; ++i)
    EXPECT_EQ(seen[i], 1) << i;
  EXPECT_LE(max_depth, 14u);  // at most log2(n) + 1 levels
}

TEST(IntervalTreeTest, ReversedEntryDoesNotLoop) {
  // Never produced by the chunk-row rule; the build must still end.
  const IntervalTree tree = IntervalTree::build({entry(10, 5, 0), entry(12, 3, 1)});
  EXPECT_NE(tree.root(), nullptr);
}

TEST(IntervalTreeTest, CopyIsDeepAndEqual) {
  const IntervalTree tree = IntervalTree::build({entry(1, 10, 0), entry(2, 3, 1), entry(8, 9, 2)});
  IntervalTree copy = tree;
  EXPECT_EQ(copy, tree);
  EXPECT_NE(copy.root(), tree.root());
  EXPECT_NE(copy, IntervalTree::build({entry(1, 10, 0)}));
  EXPECT_NE(copy, IntervalTree());
}

TEST(IntervalTreeTest, ChunkRowsBecomeEntriesPerDocument) {
  const std::vector<ChunkMeta> rows = {
      {0, "chunk:a", 0, 5},  // start 0 counts as 1
      {0, "chunk:b", 3, 0},  // end 0: left out
      {1, "chunk:c", 4, 3},  // end before start: left out
      {5, "chunk:d", 1, 2},  // document out of range: left out
      {1, "chunk:e", 7, 9}, {0, "chunk:f", 6, 8},
  };
  const std::vector<IntervalTree> trees = build_chunk_interval_trees(rows, 3);
  ASSERT_EQ(trees.size(), 3u);
  EXPECT_EQ(trees[0], IntervalTree::build({entry(1, 5, 0), entry(6, 8, 5)}));
  EXPECT_EQ(trees[1], IntervalTree::build({entry(7, 9, 4)}));
  EXPECT_EQ(trees[2].root(), nullptr);
  EXPECT_TRUE(build_chunk_interval_trees(rows, 0).empty());
}

}  // namespace
}  // namespace kelvarin::index::model
