#include "index/model/interval_tree.hpp"

#include <algorithm>
#include <utility>

namespace kelvarin::index::model {
namespace {

std::unique_ptr<IntervalNode> clone(const std::unique_ptr<IntervalNode>& node) {
  return node ? std::make_unique<IntervalNode>(*node) : nullptr;
}

bool same_subtree(const std::unique_ptr<IntervalNode>& a, const std::unique_ptr<IntervalNode>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

uint64_t midpoint(const IntervalEntry& e) {
  const uint64_t span = e.end_line >= e.start_line ? e.end_line - e.start_line : 0;
  return e.start_line + span / 2;
}

// Each child list is at most half of its parent's (the center is the median midpoint), so the
// recursion depth stays logarithmic.
std::unique_ptr<IntervalNode> build_rec(std::vector<IntervalEntry> entries) {
  if (entries.empty()) return nullptr;
  std::vector<uint64_t> midpoints;
  midpoints.reserve(entries.size());
  for (const IntervalEntry& e : entries)
    midpoints.push_back(midpoint(e));
  const size_t mid = midpoints.size() / 2;
  std::nth_element(midpoints.begin(), midpoints.begin() + static_cast<std::ptrdiff_t>(mid),
                   midpoints.end());
  const uint64_t center = midpoints[mid];

  auto node = std::make_unique<IntervalNode>();
  node->center = center;
  std::vector<IntervalEntry> left;
  std::vector<IntervalEntry> right;
  for (const IntervalEntry& e : entries) {
    if (e.end_line < center) {
      left.push_back(e);
    } else if (e.start_line > center) {
      right.push_back(e);
    } else {
      node->overlapping.push_back(e);
    }
  }
  // An entry with end_line < start_line can fall outside both tests of every node; it then sits
  // in whichever list it reaches, and the list still shrinks because the median's own entry
  // (when well-formed) stays here. Guard against a list that did not shrink anyway.
  if (left.size() == entries.size() || right.size() == entries.size()) {
    node->overlapping.insert(node->overlapping.end(), left.begin(), left.end());
    node->overlapping.insert(node->overlapping.end(), right.begin(), right.end());
    return node;
  }
  node->left = build_rec(std::move(left));
  node->right = build_rec(std::move(right));
  return node;
}

}  // namespace

IntervalNode::IntervalNode(const IntervalNode& other)
    : center(other.center),
      overlapping(other.overlapping),
      left(clone(other.left)),
      right(clone(other.right)) {}

IntervalNode& IntervalNode::operator=(const IntervalNode& other) {
  if (this != &other) {
    IntervalNode copy(other);
    *this = std::move(copy);
  }
  return *this;
}

bool IntervalNode::operator==(const IntervalNode& other) const {
  return center == other.center && overlapping == other.overlapping &&
         same_subtree(left, other.left) && same_subtree(right, other.right);
}

IntervalTree::IntervalTree(const IntervalTree& other) : root_(clone(other.root_)) {}

IntervalTree& IntervalTree::operator=(const IntervalTree& other) {
  if (this != &other) root_ = clone(other.root_);
  return *this;
}

bool IntervalTree::operator==(const IntervalTree& other) const {
  return same_subtree(root_, other.root_);
}

IntervalTree IntervalTree::build(std::vector<IntervalEntry> entries) {
  IntervalTree tree;
  tree.root_ = build_rec(std::move(entries));
  return tree;
}

std::vector<IntervalTree> build_chunk_interval_trees(std::span<const ChunkMeta> chunks,
                                                     size_t doc_count) {
  std::vector<std::vector<IntervalEntry>> per_doc(doc_count);
  for (size_t i = 0; i < chunks.size(); ++i) {
    const ChunkMeta& row = chunks[i];
    if (row.end_line == 0 || row.end_line < row.start_line || row.doc_index >= doc_count) continue;
    per_doc[row.doc_index].push_back(IntervalEntry{std::max<uint64_t>(row.start_line, 1),
                                                   row.end_line, static_cast<uint32_t>(i)});
  }
  std::vector<IntervalTree> trees;
  trees.reserve(doc_count);
  for (std::vector<IntervalEntry>& entries : per_doc)
    trees.push_back(IntervalTree::build(std::move(entries)));
  return trees;
}

}  // namespace kelvarin::index::model
