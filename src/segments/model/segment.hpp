// A segment of a segmented memory index: a complete memory index over one group of documents,
// with its own full-text directory named by its content.
//
//   auto segment = model::build_memory_index_segment_with_lexical_root("alpha", records, root);
//   segment.index->docs.size();          // the group's records
//   segment.record_dates();              // the records' distinct dates, built on first call
//   model::validate_segments(segments);  // before a set of segments is used
//
// A segment is immutable after the build apart from the one-time filling of its record dates;
// its index is shared read-only by reference count.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/date.hpp"
#include "common/error.hpp"
#include "common/shared_list.hpp"
#include "index/model/types.hpp"
#include "segments/catalog/terms.hpp"

namespace kelvarin::query {
struct TemporalQueryContext;
}  // namespace kelvarin::query

namespace kelvarin::records {
struct DocRecord;
}  // namespace kelvarin::records

namespace kelvarin::index::model {
class MemoryIndex;
class QueryImage;
}  // namespace kelvarin::index::model

namespace kelvarin::segments::catalog {
struct SegmentCatalog;
}  // namespace kelvarin::segments::catalog

namespace kelvarin::segments::query {
struct SegmentQueryEnrichment;
}  // namespace kelvarin::segments::query

namespace kelvarin::segments::routing {
struct TeamCoverageState;
}  // namespace kelvarin::segments::routing

namespace kelvarin::segments::model {

struct SegmentLocalEvidence;

// The distinct dates of a segment's records, built once on first use: the first caller builds
// the list while concurrent callers wait, later calls read it without locking. A copy takes the
// built list along, or starts unbuilt when the source was not built yet.
class RecordDates {
 public:
  RecordDates() = default;
  RecordDates(const RecordDates& other);
  RecordDates& operator=(const RecordDates& other);
  ~RecordDates() = default;

  bool built() const { return built_.load(std::memory_order_acquire); }
  const std::vector<common::date::Date>& get(const index::model::MemoryIndex& index) const;

 private:
  mutable std::mutex mu_;
  mutable std::atomic<bool> built_{false};
  mutable std::vector<common::date::Date> dates_;  // written once, under mu_, before built_
};

struct MemoryIndexSegment {
  std::string segment_id;
  // The ids of the segment's documents, ascending byte order; shared with the segment's copies.
  common::SharedList<std::string> doc_ids;
  std::shared_ptr<const index::model::MemoryIndex> index;
  // The image the index was opened from (it reads its tables in place), or null for a segment
  // built from its records. Lets a store write the image again without encoding the index.
  std::shared_ptr<const index::model::QueryImage> image;

  // The dates of the records whose timestamp reads as one (parse_reference_date of
  // query_semantics), ascending, without repeats. Built on the first call.
  const std::vector<common::date::Date>& record_dates() const;
  bool record_dates_built() const { return dates_.built(); }

  // A copy that shares the index and starts with its record dates unbuilt, for a segment carried
  // over into a new index.
  MemoryIndexSegment carried_over() const;

  // ---- query-time enrichment (defined in segments/query/enrichment.cpp) ----------------------
  // All four read the segment's routing summary from the catalog (an empty one, with a warning,
  // for a segment the catalog lacks).

  // Up to 6 terms of the segment's own vocabulary (words beside the query terms, words only this
  // segment holds, words tying its dates to the query's) added to the query text.
  query::SegmentQueryEnrichment enriched_query(std::string_view query_text,
                                               const catalog::TermSet& query_terms,
                                               const kelvarin::query::TemporalQueryContext& context,
                                               const catalog::SegmentCatalog& catalog) const;
  // The query terms with a positive local weight here, weighted by local weight × idf, heaviest
  // first, at most 8.
  SegmentLocalEvidence local_evidence(const catalog::TermSet& query_terms,
                                      const catalog::SegmentCatalog& catalog) const;
  // The 16 heaviest entities, the 8 heaviest topics and those of the 16 heaviest local-memory
  // words that may be enrichment terms.
  catalog::TermSet connection_terms(const catalog::SegmentCatalog& catalog) const;
  // What the segment adds to a team that already covers what `state` says: new query terms,
  // new evidence, new connection terms, and dates when the team has none.
  float team_coverage_gain(const catalog::TermSet& query_terms,
                           const catalog::SegmentCatalog& catalog,
                           const routing::TeamCoverageState& state) const;

 private:
  RecordDates dates_;
};

// The name of a segment's full-text directory: the lower-case hexadecimal SHA-256 over
// "vostrel-segment-lexical-v1", the segment id and, for each record in the given order, its
// doc_id, its content_hash and each semantic tag followed by a zero byte.
std::string segment_lexical_directory_name(std::string_view segment_id,
                                           std::span<const records::DocRecord> records);

// The name of the directory a built segment's index lives in: the same digest over the segment's
// records as its index holds them, in doc_ids order.
std::string segment_lexical_directory_name(const MemoryIndexSegment& segment);

// Sorts the records by doc_id (bytes, stable), takes their ids and builds the segment's index:
// with a lexical root, its full-text index in the directory segment_lexical_directory_name names
// directly under the root; without one, in memory. A directory already there is checked byte for
// byte before it is kept; a damaged one is removed and built again after "warning: the full-text
// index in {directory} is damaged and is rebuilt: {error}". Read only (`access`), nothing under
// the root is written: an intact directory is used, anything else is built in memory (see
// LexicalDirectoryAccess). Never fails: problems of the full-text build are the memory index's to
// report.
MemoryIndexSegment build_memory_index_segment_with_lexical_root(
    std::string segment_id, std::vector<records::DocRecord> records,
    const std::optional<std::string>& lexical_root,
    index::model::LexicalDirectoryAccess access = index::model::LexicalDirectoryAccess::kWrite);

// The segment build_memory_index_segment_with_lexical_root(previous.segment_id, records,
// lexical_root, access) builds, made with the work of `previous` (an earlier build of the
// segment): the records `changed` does not name that previous holds are taken as previous
// indexed them (MemoryIndex::from_records_reusing), so they must be unchanged since; only the
// others are analysed. The same index and full-text directory, its segment file byte for byte.
// Without an index in previous, the segment is built afresh.
MemoryIndexSegment rebuild_memory_index_segment_with_lexical_root(
    const MemoryIndexSegment& previous, std::vector<records::DocRecord> records,
    const std::set<std::string>& changed, const std::optional<std::string>& lexical_root,
    index::model::LexicalDirectoryAccess access = index::model::LexicalDirectoryAccess::kWrite);
// The same over the records `members` holds (each id once, in any order), which the index holds
// with them instead of copies (MemoryIndex::from_records_reusing over shared records): they must
// never change while held. A full-text index made from previous's into a directory not there yet
// is held in memory and its directory is written only when asked
// (index::model::write_deferred_lexical_directory; a checkpoint does before it names the
// directory), so the segment serves before the files are written.
MemoryIndexSegment rebuild_memory_index_segment_from_records(
    const MemoryIndexSegment& previous,
    std::vector<std::shared_ptr<const records::DocRecord>> members,
    const std::set<std::string>& changed, const std::optional<std::string>& lexical_root,
    index::model::LexicalDirectoryAccess access = index::model::LexicalDirectoryAccess::kWrite);

// The structural check every set of segments passes before use; the first problem found:
//   "segment id must not be empty"                      (empty or only white space)
//   "duplicate segment id: {id}"                        (exact comparison)
//   "segment is empty: {id}"                            (no doc ids, or an index without records)
//   "duplicate document id in segment {id}: {doc_id}"
//   "document is assigned to multiple segments: {doc_id}"
//   "segment doc_ids do not match indexed documents: {id}"
// An empty list passes.
Status validate_segments(std::span<const MemoryIndexSegment> segments);

}  // namespace kelvarin::segments::model
