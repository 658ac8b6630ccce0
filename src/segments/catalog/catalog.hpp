// The segment catalog: the small routing index above the segments of a segmented memory index.
// For every segment it keeps a routing summary and a connection profile, and from them postings
// from each routing term and each typed evidence key ("person:alice") to the segments that hold
// it, so that a query picks a bounded set of candidate segments before any segment index is
// opened, and weighs terms by how rare they are across segments.
//
//   auto catalog = catalog::SegmentCatalog::from_segments(segments, generation);
//   catalog.bounded_candidate_segment_ids(query_terms);   // at most 64 ids, best first
//   catalog.idf("budget");                                 // ln((N + 1) / (df + 1)) + 1
//
// Immutable once built, read concurrently without locks; summaries and profiles are shared by
// reference count. Its cache file is segments/catalog/cache.hpp.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/shared_list.hpp"
#include "index/model/types.hpp"
#include "segments/catalog/profile.hpp"
#include "segments/catalog/summary.hpp"
#include "segments/catalog/terms.hpp"

namespace kelvarin::segments::model {
struct MemoryIndexSegment;
}  // namespace kelvarin::segments::model

namespace kelvarin::segments::catalog {

// A segment id as the weighted postings hold it: the postings of one segment share one copy of
// the text, so copying a posting list copies references.
class SegmentName {
 public:
  SegmentName() = default;
  SegmentName(std::string id) : id_(std::make_shared<const std::string>(std::move(id))) {}
  SegmentName(const char* id) : SegmentName(std::string(id)) {}

  const std::string& str() const;
  operator const std::string&() const { return str(); }

  friend bool operator==(const SegmentName& a, const SegmentName& b) {
    return a.id_ == b.id_ || a.str() == b.str();
  }
  friend bool operator==(const SegmentName& a, const std::string& b) { return a.str() == b; }
  friend std::strong_ordering operator<=>(const SegmentName& a, const SegmentName& b) {
    return a.str() <=> b.str();
  }

 private:
  std::shared_ptr<const std::string> id_;  // null for the empty id
};

// A posting of a weighted term: segment id and the segment's local weight of the term.
using WeightedPosting = std::pair<SegmentName, float>;

template <typename V>
using TextKeyMap = std::map<std::string, V, std::less<>>;

// Posting lists are shared between a catalog and the one patched from it, so that a patch copies
// only the lists of the terms it changes.
using IdList = common::SharedList<std::string>;
using WeightedPostings = common::SharedList<WeightedPosting>;

using SummaryMap = TextKeyMap<std::shared_ptr<const SegmentRoutingSummary>>;
using ProfileMap = TextKeyMap<std::shared_ptr<const SegmentConnectionProfile>>;

// What a catalog holds of one segment: its routing summary and its connection profile (without a
// query's date marker).
struct SegmentCatalogParts {
  std::shared_ptr<const SegmentRoutingSummary> summary;
  std::shared_ptr<const SegmentConnectionProfile> profile;
};

// The two parts of a segment, made side by side; with the parts of an earlier build of the
// segment, what its unchanged records gave them is taken from those. `changed`, when given, names
// the documents that may differ from the records of that build (SegmentRoutingSummary::from_index).
SegmentCatalogParts segment_catalog_parts(
    const model::MemoryIndexSegment& segment, const SegmentRoutingSummary* previous = nullptr,
    const SegmentConnectionProfile* previous_profile = nullptr,
    const std::set<std::string>* changed = nullptr);

struct SegmentCatalog {
  // Fields in the order the cache file stores them.
  uint64_t generation = 0;                   // of the segmented index the catalog was built for
  uint64_t segment_count = 0;                // the number of segments it was built from
  std::vector<std::string> segment_ids;      // ids with a summary, ascending
  TextKeyMap<uint64_t> segment_positions;    // id to position in the segment list
  SummaryMap summaries;                      // id to routing summary
  TextKeyMap<uint64_t> term_segment_counts;  // term to the number of segments holding it
  TextKeyMap<IdList> term_to_segments;       // term to segment ids, ascending
  // Term to (segment id, local weight), weight descending (IEEE total order), then id.
  TextKeyMap<WeightedPostings> weighted_term_to_segments;
  // "kind:value" to the ids of the segments whose profile holds it, ascending, no repeats.
  TextKeyMap<IdList> typed_evidence_to_segments;
  ProfileMap connection_profiles;  // id to connection profile

  // Equal when every field is, summaries and profiles compared by value.
  friend bool operator==(const SegmentCatalog& a, const SegmentCatalog& b);

  // The catalog of the given summaries and profiles (keyed by segment id); the segments give the
  // positions (a later repeated id overwrites) and the count.
  static SegmentCatalog from_parts(std::span<const model::MemoryIndexSegment> segments,
                                   SummaryMap summaries, ProfileMap profiles, uint64_t generation);

  // Builds every segment's routing summary and connection profile (empty temporal context), in
  // parallel, keyed by segment id (a later repeated id replaces an earlier one), and calls
  // from_parts.
  static SegmentCatalog from_segments(std::span<const model::MemoryIndexSegment> segments,
                                      uint64_t generation);

  // The catalog stored in the cache file at `cache_path` when it was written for `fingerprint`
  // and these segments (with this generation set), else a catalog built by from_segments and
  // written there (read only, `access`, it is not written). Without a cache path, from_segments.
  // Never fails; a failed write is a warning. (Defined in segments/catalog/cache.cpp.)
  static SegmentCatalog load_or_build(
      std::span<const model::MemoryIndexSegment> segments, uint64_t generation,
      const std::optional<std::string>& cache_path, std::string_view fingerprint,
      index::model::LexicalDirectoryAccess access = index::model::LexicalDirectoryAccess::kWrite);

  // The catalog of `new_segments` patched from the previous one instead of rebuilt: a new segment
  // whose index is the very same shared index as the previous segment of its id is reused (its
  // summary and profile shared), every other new segment gets a summary and profile computed,
  // and the postings change only for those and for the segments that disappeared. The result
  // equals from_segments over the new segments. A previous catalog that does not fit the previous
  // segments or whose postings disagree with its summaries (a catalog cached under another key)
  // cannot be patched: then the catalog is built by from_segments. (Defined in
  // segments/catalog/incremental.cpp.) `changed_doc_ids`, when given, names every document whose
  // record may differ from the one the previous segments hold: a document it does not name that
  // the previous segment of its id held is that very record, and takes what it gave the previous
  // parts without being looked at again.
  static SegmentCatalog refresh_incremental(
      const SegmentCatalog& previous, std::span<const model::MemoryIndexSegment> previous_segments,
      std::span<const model::MemoryIndexSegment> new_segments, uint64_t generation,
      const std::set<std::string>* changed_doc_ids = nullptr);
  // The patch alone: the first broken condition fails it, e.g. "reused segment must have a
  // catalog summary" or "removed segment must be listed for its term".
  static Result<SegmentCatalog> patch_incremental(
      const SegmentCatalog& previous, std::span<const model::MemoryIndexSegment> previous_segments,
      std::span<const model::MemoryIndexSegment> new_segments, uint64_t generation,
      const std::set<std::string>* changed_doc_ids = nullptr);

  // The catalog from_parts makes of these parts, patched from the previous one: only the segments
  // whose summary or profile is not the very one the previous catalog holds (or that it holds and
  // the parts do not) change the postings. Fails as patch_incremental does on a previous catalog
  // whose postings disagree with its summaries. (Defined in segments/catalog/incremental.cpp.)
  static Result<SegmentCatalog> patch_from_parts(
      const SegmentCatalog& previous, std::span<const model::MemoryIndexSegment> new_segments,
      SummaryMap summaries, ProfileMap profiles, uint64_t generation);

  // Up to 64 segment ids, best first: for each query term, the 16 segments where it weighs most
  // add weight × idf; ordered by score descending (IEEE total order), then id.
  std::vector<std::string> bounded_candidate_segment_ids(const TermSet& query_terms) const;

  // For each kind and value of the query's profile, the first 16 ids of its typed postings.
  TermSet typed_candidate_segment_ids(const SegmentConnectionProfile& query_profile) const;

  // ln((segment_count + 1) / (df + 1)) + 1 in single precision, df the term's segment count;
  // 1.0 for every term of a catalog without segments.
  float idf(std::string_view term) const;

  // The routing summary of a segment, or null for an id the catalog does not hold.
  const SegmentRoutingSummary* summary(std::string_view segment_id) const;

  // The summary, or for an id the catalog does not hold an empty summary, after printing
  // "warning: segment catalog missing summary for {id}" once per process.
  const SegmentRoutingSummary& summary_or_empty(std::string_view segment_id) const;
};

// Every routing term of the summary (the keys of its four maps) with its local term weight.
WeightMap summary_term_weights(const SegmentRoutingSummary& summary);

// "person:", "subject:", "time:", "action:" or "object:" followed by each value of that kind.
TermSet typed_evidence_keys(const SegmentConnectionProfile& profile);

// Weight descending in the IEEE total order of 32-bit floats, ties by segment id; stable.
bool weighted_posting_before(const WeightedPosting& a, const WeightedPosting& b);
void sort_weighted_postings(std::vector<WeightedPosting>& postings);

// The IEEE 754 total order of 32-bit floats: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
// Negative below, zero equal, positive above.
int total_order_compare(float a, float b);

}  // namespace kelvarin::segments::catalog
