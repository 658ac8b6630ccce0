// Merging segments: the image of several segments as one, and the policy that picks which
// adjacent segments a commit merges so that their number stays small whatever the write pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "fulltext/schema.hpp"

namespace kelvarin::fulltext {

class SegmentReader;

// The image of `segments` (opened with `schema`) merged in order: a document of the k-th segment
// keeps its order and is numbered after every document of the segments before it; a term's
// postings are its postings in each segment, one after the other. The sources are read as they
// are: check their checksums first (SegmentReader::verify). Errors: kInvalidArgument when the
// result would exceed a segment's limits.
Result<std::string> merge_segments(const Schema& schema,
                                   std::span<const SegmentReader* const> segments);

// Segments of similar size merge in groups of this many.
inline constexpr size_t kMergeFactor = 10;

// The merges a commit makes, given the document counts of its segments in order: ranges
// [first, last) of adjacent segments, in ascending order and disjoint. Segments are grouped into
// levels by the base-10 logarithm of their size, from the largest down: a level is the run up to
// the last segment within 0.75 of the level's largest (smaller ones between are swept in, so no
// pattern of sizes escapes merging), and each full group of kMergeFactor adjacent segments of a
// level merges. Applied until it has nothing more to merge, it leaves fewer than kMergeFactor
// segments per level. Only adjacent segments merge, so documents keep their order.
std::vector<std::pair<size_t, size_t>> plan_merges(std::span<const uint64_t> doc_counts);

}  // namespace kelvarin::fulltext
