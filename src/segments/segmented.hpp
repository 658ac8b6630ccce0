// The segmented memory index: a corpus split into segments, one per group of documents, each a
// complete memory index with its own full-text directory, beside a routing catalog and BM25
// statistics summed over all segments (so that a segment scores as if the corpus were one index).
//
//   auto index = segmented::SegmentedMemoryIndex::from_records_by_group_id_with_lexical_root(
//       records, generation, store_lexical_dir + "/segment-lexical");
//   index.segments;            // in ascending id order
//   index.catalog.idf("jazz");
//   index.manifest();          // what the store keeps in segments.json
//
// With a lexical root every segment's full-text index lives in "<root>/<64 hex digits>/" (named by
// its content) and the catalog is cached in "segment-catalog/<fingerprint>.bin" beside the root;
// without one, everything is held in memory and nothing is written. Immutable once built; read
// concurrently by query threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "index/model/global_stats.hpp"
#include "index/model/search_results.hpp"
#include "query/temporal_context.hpp"
#include "records/document.hpp"
#include "segments/catalog/catalog.hpp"
#include "segments/model/manifest.hpp"
#include "segments/model/segment.hpp"

namespace kelvarin::segments::segmented {

// The segment id of the records without a usable group id.
inline constexpr std::string_view kUngroupedSegmentId = "ungrouped";

// The segment a record belongs to when grouping by group id: its group id when present and not
// empty or only white space, else "ungrouped". The build and the incremental refresh share it.
std::string group_key(const records::DocRecord& record);

struct SegmentedMemoryIndex;

// The check of a composition's segments (model::validate_segments), given the previous composition
// (one `SegmentedMemoryIndex::compose` returned, or null): its segments that come again unchanged
// (same id, index and doc ids) passed it then and are not read again; the others are checked in
// full, and against the unchanged ones for documents they share. Any failure is reported with
// the message and precedence of validate_segments over all the segments.
Status validate_composed_segments(std::span<const model::MemoryIndexSegment> segments,
                                  const SegmentedMemoryIndex* previous);

struct SegmentedMemoryIndex {
  std::vector<model::MemoryIndexSegment> segments;
  catalog::SegmentCatalog catalog;
  index::model::GlobalBm25Statistics global_statistics;
  uint64_t generation = 0;

  // One segment per group key (group_key), in ascending id order. Of records sharing a doc_id
  // only the last is kept, so every record set forms valid segments. With `access` read only,
  // this and the two builds below write nothing under the lexical root or beside it (see
  // LexicalDirectoryAccess; the catalog cache is read, never written).
  static SegmentedMemoryIndex from_records_by_group_id_with_lexical_root(
      std::span<const records::DocRecord> records, uint64_t generation,
      const std::optional<std::string>& lexical_root,
      index::model::LexicalDirectoryAccess access = index::model::LexicalDirectoryAccess::kWrite);

  // The segments a stored manifest assigns, in its order (its own generation is not used). Of
  // records sharing a doc_id the later one is used. Errors, first failure wins:
  //   "duplicate segment id in manifest: {segment_id}", "manifest segment is empty: {segment_id}",
  //   "duplicate document id in manifest: {doc_id}", "manifest references missing document:
  //   {doc_id}", "manifest does not assign every document", and validate_segments' messages.
  static Result<SegmentedMemoryIndex> from_records_by_manifest_with_lexical_root(
      std::span<const records::DocRecord> records, const model::SegmentManifest& manifest,
      uint64_t generation, const std::optional<std::string>& lexical_root,
      index::model::LexicalDirectoryAccess access = index::model::LexicalDirectoryAccess::kWrite);

  // A segment made some other way than from its records (a store's image of it), or none to build
  // it from the records. Asked once per manifest entry, in order, after the manifest is checked.
  using PrebuiltSegment =
      std::function<std::optional<model::MemoryIndexSegment>(const model::SegmentManifestEntry&)>;
  // The same over the records by doc id, taking each entry's segment from `prebuilt` when it
  // gives one; a given segment must hold exactly the entry's documents (validate_segments).
  static Result<SegmentedMemoryIndex> from_record_map_by_manifest_with_lexical_root(
      const records::RecordMap& records,
      const model::SegmentManifest& manifest, uint64_t generation,
      const std::optional<std::string>& lexical_root, index::model::LexicalDirectoryAccess access,
      const PrebuiltSegment& prebuilt);
  // The same without the records: every entry's segment comes from `prebuilt`, and the manifest
  // is checked as above except against records (an entry `prebuilt` gives none for fails with
  // "manifest segment has no prebuilt index: {segment id}").
  static Result<SegmentedMemoryIndex> from_prebuilt_segments_by_manifest(
      const model::SegmentManifest& manifest, uint64_t generation,
      const std::optional<std::string>& lexical_root, index::model::LexicalDirectoryAccess access,
      const PrebuiltSegment& prebuilt);

  // Checks the segments (validate_segments), loads or builds the catalog (cached beside the
  // lexical root when one is given) and sums the BM25 statistics over the segments' full-text
  // indexes. The segments keep their order.
  static Result<SegmentedMemoryIndex> from_segments_with_generation_and_lexical_root(
      std::vector<model::MemoryIndexSegment> segments, uint64_t generation,
      const std::optional<std::string>& lexical_root,
      index::model::LexicalDirectoryAccess access = index::model::LexicalDirectoryAccess::kWrite);

  // A new index with the changed documents applied (added, updated or removed since `current`;
  // `records` are all records after the changes): only the segments that held or now receive a
  // changed document are rebuilt (one that keeps most of its documents from its previous build,
  // analysing only the changed ones), the others are carried over sharing their index, and the
  // catalog is patched (SegmentCatalog::refresh_incremental). Segments end in ascending id
  // order. Neither the catalog cache nor any old full-text directory is touched. Errors: "segment
  // id must not be empty", "unchanged document missing from records: {doc_id}". (Defined in
  // segments/segmented_refresh.cpp, as is compose.)
  static Result<SegmentedMemoryIndex> refresh_changed_with_lexical_root(
      const SegmentedMemoryIndex& current, const records::RecordMap& records,
      const std::set<std::string>& changed_doc_ids, uint64_t generation,
      const std::optional<std::string>& lexical_root);

  // One read view over a workspace index and an optional provider index: their segments, in that
  // order, renamed "workspace:{id}" and "provider:{id}", sharing their indexes, summaries and
  // profiles; nothing is cached on disk. validate_segments' messages are returned, e.g.
  // "document is assigned to multiple segments: {doc_id}" for a document in both.
  // Given the previous composition, its catalog is patched for the segments whose summaries
  // changed rather than built again (the same catalog either way).
  static Result<SegmentedMemoryIndex> compose(const SegmentedMemoryIndex& workspace,
                                              const SegmentedMemoryIndex* provider,
                                              uint64_t generation,
                                              const SegmentedMemoryIndex* previous = nullptr);

  // The generation and, per segment in order, its id and doc ids.
  model::SegmentManifest manifest() const;

  // Filter maps are index::model::FilterMap (index/model/filters.hpp): key to required value.

  // None for an empty filter map (no filtering); otherwise the ids, over all segments, of the
  // documents that carry every pair (an empty set when none does).
  std::optional<kelvarin::query::DocIdSet> doc_ids_matching_filters(
      const std::map<std::string, std::string>& filters) const;

  // Per segment, the bitmap of its documents that carry every pair. Filters are a strict AND in
  // each segment: a segment lacking a pair gets an empty bitmap, never one without the pair. An
  // empty filter map gives no entries.
  kelvarin::query::SegmentDocBitmaps doc_bitmaps_matching_filters(
      const std::map<std::string, std::string>& filters) const;

  // The hits and timings of a query of the only segment (the first, should there be more),
  // scored with the index's global statistics; none when there is no segment. The context's
  // restriction slots (allowed ids, allowed bitmap) apply to that segment.
  struct SingleSegmentOutput {
    std::vector<index::model::SearchResult> results;
    index::model::QueryTimings timings;
  };
  std::optional<SingleSegmentOutput> query_single_segment(
      std::string_view query, size_t top_k, const kelvarin::query::TemporalQueryContext& context,
      std::optional<std::string_view> reference_date) const;

  // Assembles an index from its parts as they are; the builders above check and build them.
  SegmentedMemoryIndex(std::vector<model::MemoryIndexSegment> segments,
                       catalog::SegmentCatalog catalog,
                       index::model::GlobalBm25Statistics global_statistics, uint64_t generation);
};

}  // namespace kelvarin::segments::segmented
