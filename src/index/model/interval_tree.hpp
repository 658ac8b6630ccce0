// Centered interval trees over the line ranges of a document's chunks. The index builds one per
// document at every build and load and holds them read-only beside its tables.
//
//   auto trees = build_chunk_interval_trees(index.chunks, doc_count);   // one per document
//
// A node splits its entries at `center`: those that end before it go left, those that start
// after it go right, the rest (containing the center) stay in the node in the order given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "index/model/types.hpp"

namespace kelvarin::index::model {

// One chunk's line range; entries given to a build satisfy 1 <= start_line <= end_line.
struct IntervalEntry {
  uint64_t start_line = 0;
  uint64_t end_line = 0;
  uint32_t chunk_index = 0;  // the chunk's number in the index

  bool operator==(const IntervalEntry&) const = default;
};

struct IntervalNode {
  uint64_t center = 0;
  // Entries with start_line <= center <= end_line, in build order.
  std::vector<IntervalEntry> overlapping;
  std::unique_ptr<IntervalNode> left;   // entries that end before center
  std::unique_ptr<IntervalNode> right;  // entries that start after center

  IntervalNode() = default;
  IntervalNode(const IntervalNode& other);
  IntervalNode& operator=(const IntervalNode& other);
  IntervalNode(IntervalNode&&) noexcept = default;
  IntervalNode& operator=(IntervalNode&&) noexcept = default;
  ~IntervalNode() = default;

  // Structural equality (compares subtrees, not pointers).
  bool operator==(const IntervalNode& other) const;
};

class IntervalTree {
 public:
  IntervalTree() = default;
  IntervalTree(const IntervalTree& other);
  IntervalTree& operator=(const IntervalTree& other);
  IntervalTree(IntervalTree&&) noexcept = default;
  IntervalTree& operator=(IntervalTree&&) noexcept = default;
  ~IntervalTree() = default;

  // Builds the tree over the entries; no entries gives a tree without a root.
  static IntervalTree build(std::vector<IntervalEntry> entries);

  // Absent when the tree has no entries.
  const IntervalNode* root() const { return root_.get(); }

  bool operator==(const IntervalTree& other) const;

 private:
  std::unique_ptr<IntervalNode> root_;
};

// The per-document trees of an index: one tree per document number below `doc_count`, from the
// chunk rows in chunk-number order. A row is left out when its end_line is 0, its end_line is
// below its start_line, or its doc_index is not below `doc_count`; a start_line of 0 counts as 1.
std::vector<IntervalTree> build_chunk_interval_trees(std::span<const ChunkMeta> chunks,
                                                     size_t doc_count);

}  // namespace kelvarin::index::model
