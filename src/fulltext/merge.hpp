// Merging segments: the image of several segments as one, the image of chosen documents of
// several segments in a chosen order, and the policy that picks which adjacent segments a commit
// merges so that their number stays small whatever the write pattern.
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

// Where a document of a spliced segment comes from: document `doc` of source segment `segment`.
struct DocSource {
  uint32_t segment = 0;
  uint32_t doc = 0;
  friend bool operator==(const DocSource&, const DocSource&) = default;
};

// The image of a segment holding the documents `order` names, in that order, from `segments`
// (opened with `schema`): byte for byte the image a builder makes of those documents added in
// that order, since a segment's image depends on its documents alone. Documents no entry names
// are left out, and with them the terms only they held. An entry names a document once at most,
// and the entries of one source ascend, so that every term's postings only need merging, never
// sorting within a source. The sources are read as they are: check their checksums first.
// Errors (kInvalidArgument): an entry out of range, named twice or out of order; a field with
// neither frequencies nor lengths whose source loses documents (its token count is not known);
// a result beyond a segment's limits.
Result<std::string> splice_segments(const Schema& schema,
                                    std::span<const SegmentReader* const> segments,
                                    std::span<const DocSource> order);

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
