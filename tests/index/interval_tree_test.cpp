/*
 * Checks the tree that groups chunk line ranges around centre points, first by building it from
 * hand-written entries and then through the step that turns chunk rows into one tree per document.
 * The entry tests pin the centre, the entries kept at a node and the split to its left and right.
 * The last test compares whole trees by value, so it relies on the equality checked just before
 * it.
 */
#include "index/interval_tree.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kelvarin::index::model {
namespace {

IntervalEntry entry(uint64_t start, uint64_t end, uint32_t chunk) {
  return IntervalEntry{start, end, chunk};
}

TEST(IntervalTreeTest, EmptyListHasNoRoot) {
  // An empty list gives a null root, so code that walks a tree has to test the root first.
  EXPECT_EQ(IntervalTree::build({}).root(), nullptr);
}

TEST(IntervalTreeTest, SingleEntry) {
  const IntervalTree tree = IntervalTree::build({entry(3, 7, 0)});
  ASSERT_NE(tree.root(), nullptr);
  // The midpoint of the range: (3 + 7) / 2 = 5.
  EXPECT_EQ(tree.root()->center, 5u);
  EXPECT_EQ(tree.root()->overlapping, std::vector<IntervalEntry>{entry(3, 7, 0)});
  EXPECT_EQ(tree.root()->left, nullptr);
  EXPECT_EQ(tree.root()->right, nullptr);
}

TEST(IntervalTreeTest, TwoEntriesTakeTheUpperMidpoint) {
  const IntervalTree tree = IntervalTree::build({entry(1, 2, 0), entry(10, 20, 1)});
  const IntervalNode* root = tree.root();
  ASSERT_NE(root, nullptr);
  // The midpoints are 1 and 15, and with an even count the greater one becomes the centre. The
  // range 1 to 2 ends before 15, so it moves to the left child, whose centre is 3 / 2 rounded down
  // to 1.
  EXPECT_EQ(root->center, 15u);
  EXPECT_EQ(root->overlapping, std::vector<IntervalEntry>{entry(10, 20, 1)});
  ASSERT_NE(root->left, nullptr);
  EXPECT_EQ(root->left->center, 1u);
  EXPECT_EQ(root->left->overlapping, std::vector<IntervalEntry>{entry(1, 2, 0)});
  EXPECT_EQ(root->right, nullptr);
}

TEST(IntervalTreeTest, SplitsLeftOverlappingRight) {
  // The midpoints are 5, 2 and 8, so the middle one, 5, is the centre. Range 1 to 10 contains it
  // and stays at the root, 2 to 3 ends before it and goes left, and 8 to 9 starts after it and
  // goes right.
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
  // All three ranges have midpoint 5 and stay at the root. Their order follows neither start nor
  // ascending chunk number, so sorting by either would show.
  const IntervalTree tree = IntervalTree::build({entry(4, 6, 7), entry(1, 9, 3), entry(5, 5, 1)});
  ASSERT_NE(tree.root(), nullptr);
  EXPECT_EQ(tree.root()->center, 5u);
  EXPECT_EQ(tree.root()->overlapping,
            (std::vector<IntervalEntry>{entry(4, 6, 7), entry(1, 9, 3), entry(5, 5, 1)}));
}

TEST(IntervalTreeTest, ReversedEntryDoesNotLoop) {
  // Never produced by the chunk-row rule; the build must still end.
  const IntervalTree tree = IntervalTree::build({entry(10, 5, 0), entry(12, 3, 1)});
  // Only that the build returns with a root is checked; the shape of the tree is left open.
  EXPECT_NE(tree.root(), nullptr);
}

TEST(IntervalTreeTest, CopyIsDeepAndEqual) {
  const IntervalTree tree = IntervalTree::build({entry(1, 10, 0), entry(2, 3, 1), entry(8, 9, 2)});
  IntervalTree copy = tree;
  EXPECT_EQ(copy, tree);
  // Equal trees with different root addresses show that equality goes by value and that the copy
  // has its own nodes.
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
  // An entry's chunk number is the row's position in the full list, with left-out rows still
  // counted: chunk:f is row 5 although it is only the second entry of document 0.
  EXPECT_EQ(trees[0], IntervalTree::build({entry(1, 5, 0), entry(6, 8, 5)}));
  EXPECT_EQ(trees[1], IntervalTree::build({entry(7, 9, 4)}));
  // A document without usable rows still has its slot, so the result can be indexed by document
  // number.
  EXPECT_EQ(trees[2].root(), nullptr);
  EXPECT_TRUE(build_chunk_interval_trees(rows, 0).empty());
}

}  // namespace
}  // namespace kelvarin::index::model
