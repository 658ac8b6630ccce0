/*
 * Builds segmented indexes from records, a manifest or ready-made segments, and answers filter,
 * manifest and single-segment requests on the result. The builds here all end in
 * from_segments_with_generation_and_lexical_root, which validates the segments, then makes the
 * catalog, then sums the statistics. The manifest builds share by_manifest, which checks the whole
 * manifest before it takes or builds a segment. Document ids have to be unique across segments:
 * grouping drops earlier duplicates, while the manifest path rejects them.
 * validate_composed_segments stands apart: it checks a new composition cheaply by relying on what
 * the previous one already passed.
 */
#include "segments/segmented.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <roaring/roaring.hh>

#include "common/unicode.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/filters.hpp"
#include "index/model/memory_index.hpp"
#include "records/document.hpp"
#include "segments/catalog/cache.hpp"

namespace kelvarin::segments::segmented {

namespace {

using records::DocRecord;

// Whether the segment's index holds the document, asked of its table's source for a table that
// reads its records from an image (decoding them would cost what the check saves).
bool indexes_document(const model::MemoryIndexSegment& segment, const std::string& doc_id) {
  const index::model::DocTable& docs = segment.index->docs();
  if (const index::model::DocTable::Source* source = docs.source())
    return source->number(doc_id).has_value();
  return docs.find(doc_id) != nullptr;
}

}  // namespace

// Splits the segments into carried ones, found unchanged in the previous composition, and changed
// ones. Carried segments were already checked against each other, so two comparisons remain:
// changed against changed, done by validate_segments, and changed against carried, done by the
// last loop. With 40 segments of which one changed, only that one is validated, and the other 39
// are just compared with its documents. This holds only if previous itself passed validation.
Status validate_composed_segments(std::span<const model::MemoryIndexSegment> segments,
                                  const SegmentedMemoryIndex* previous) {
  if (previous == nullptr) return model::validate_segments(segments);
  // Whatever fails below is checked again in full, for the message validate_segments gives.
  const auto in_full = [&] { return model::validate_segments(segments); };
  std::unordered_map<std::string_view, const model::MemoryIndexSegment*> before;
  before.reserve(previous->segments.size());
  for (const model::MemoryIndexSegment& segment : previous->segments)
    before.emplace(segment.segment_id, &segment);

  std::unordered_set<std::string_view> segment_ids;
  std::vector<const model::MemoryIndexSegment*> carried;
  std::vector<model::MemoryIndexSegment> changed;
  for (const model::MemoryIndexSegment& segment : segments) {
    // Without this test, the same unchanged segment listed twice would match its predecessor both
    // times, be carried twice and pass, since carried segments are not compared with each other
    // here.
    if (!segment_ids.insert(segment.segment_id).second) return in_full();
    const auto found = before.find(segment.segment_id);
    // Indexes are compared by identity, not by content, so an equal index built anew counts as
    // changed. A segment without an index also counts as changed and so goes to validate_segments;
    // every carried segment therefore has an index to look into below.
    const bool same = found != before.end() && segment.index &&
                      found->second->index == segment.index &&
                      found->second->doc_ids == segment.doc_ids;
    if (same) {
      carried.push_back(&segment);
    } else {
      changed.push_back(segment);
    }
  }
  // Segments that disappeared since the previous composition need no attention: leaving some out
  // cannot make the remaining ones share a document.
  if (changed.empty()) return ok_status();
  // The error found here is dropped, because a check of the changed segments alone may meet a
  // different first failure than a check of all of them.
  if (!model::validate_segments(changed).ok()) return in_full();

  // The changed segments' documents, unique among them (checked above), must be in no unchanged
  // segment: each unchanged one is compared from its smaller side.
  std::unordered_set<std::string_view> fresh;
  for (const model::MemoryIndexSegment& segment : changed) {
    for (const std::string& doc_id : segment.doc_ids)
      fresh.insert(doc_id);
  }
  for (const model::MemoryIndexSegment* segment : carried) {
    bool shared = false;
    // For a carried segment of 2 documents and 500 fresh ids, this makes at most 2 lookups in
    // fresh. For one of 10,000 documents and 3 fresh ids, the other branch makes at most 3 lookups
    // in the segment's index instead of walking 10,000 ids.
    if (segment->doc_ids.size() <= fresh.size()) {
      shared = std::any_of(segment->doc_ids.begin(), segment->doc_ids.end(),
                           [&](const std::string& doc_id) { return fresh.contains(doc_id); });
    } else {
      for (const model::MemoryIndexSegment& other : changed) {
        shared = std::any_of(
            other.doc_ids.begin(), other.doc_ids.end(),
            [&](const std::string& doc_id) { return indexes_document(*segment, doc_id); });
        if (shared) break;
      }
    }
    if (shared) return in_full();
  }
  return ok_status();
}

std::string group_key(const DocRecord& record) {
  // A blank group id would fail the segment check and, through every later refresh, keep the
  // store from publishing anything new.
  if (record.group_id && !common::unicode::trim_white_space(*record.group_id).empty()) {
    // Trimming serves only the blank test; the id is returned as written, so "a" and " a " form
    // two segments.
    return *record.group_id;
  }
  // A record whose group id is literally "ungrouped" shares this segment with the records that
  // have none.
  return std::string(kUngroupedSegmentId);
}

SegmentedMemoryIndex::SegmentedMemoryIndex(std::vector<model::MemoryIndexSegment> segments,
                                           catalog::SegmentCatalog catalog,
                                           index::model::GlobalBm25Statistics global_statistics,
                                           uint64_t generation)
    : segments(std::move(segments)),
      catalog(std::move(catalog)),
      global_statistics(std::move(global_statistics)),
      generation(generation) {}

// Works in two passes: the first notes the last position of each document id, the second groups
// only the records standing at that position. For d1 in group g1, d2 in g1, then d1 in g2, the
// last position of d1 is 2, so g1 receives d2 and g2 receives d1. A group whose records are all
// superseded gets no segment, and within a group the records keep their input order.
SegmentedMemoryIndex SegmentedMemoryIndex::from_records_by_group_id_with_lexical_root(
    std::span<const DocRecord> records, uint64_t generation,
    const std::optional<std::string>& lexical_root, index::model::LexicalDirectoryAccess access) {
  // A document id in two groups (or twice in one) would fail the segment check; the last record
  // of an id stands for it, as in the memory index.
  std::unordered_map<std::string_view, size_t> last_of_id;
  for (size_t i = 0; i < records.size(); ++i)
    last_of_id.insert_or_assign(records[i].doc_id, i);
  std::map<std::string, std::vector<DocRecord>> groups;  // ascending byte order of the key
  for (size_t i = 0; i < records.size(); ++i) {
    if (last_of_id.at(records[i].doc_id) != i) continue;
    groups[group_key(records[i])].push_back(records[i]);
  }
  std::vector<model::MemoryIndexSegment> segments;
  segments.reserve(groups.size());
  for (auto& [key, group] : groups) {
    segments.push_back(model::build_memory_index_segment_with_lexical_root(key, std::move(group),
                                                                           lexical_root, access));
  }
  auto built = from_segments_with_generation_and_lexical_root(std::move(segments), generation,
                                                              lexical_root, access);
  if (!built.ok()) {
    // Unreachable: the keys are non-blank and distinct and every document is in one group.
    std::fprintf(stderr, "grouped records must produce structurally valid segments: %s\n",
                 built.error().to_string().c_str());
    // The return type has no room for an error, so a broken guarantee stops the process rather
    // than yielding a partial index.
    std::abort();
  }
  return std::move(built).value();
}

namespace {

// from_records_by_manifest over records found by id; without them (`by_id` null) every segment
// must come from `prebuilt`.
Result<SegmentedMemoryIndex> by_manifest(
    const std::unordered_map<std::string_view, const DocRecord*>* by_id, size_t record_count,
    const model::SegmentManifest& manifest, uint64_t generation,
    const std::optional<std::string>& lexical_root, index::model::LexicalDirectoryAccess access,
    const SegmentedMemoryIndex::PrebuiltSegment& prebuilt) {
  // The whole manifest is checked before any segment is built, so a rejected manifest costs no
  // index build; the first failure is the same as entry by entry.
  std::unordered_set<std::string_view> segment_ids;
  // Kept across all entries, not per entry, so a document listed in two segments is rejected just
  // like one listed twice in the same segment.
  std::unordered_set<std::string_view> assigned;
  for (const model::SegmentManifestEntry& entry : manifest.segments) {
    if (!segment_ids.insert(entry.segment_id).second) {
      return Error(fmt::format("duplicate segment id in manifest: {}", entry.segment_id));
    }
    if (entry.doc_ids.empty()) {
      return Error(fmt::format("manifest segment is empty: {}", entry.segment_id));
    }
    for (const std::string& doc_id : entry.doc_ids) {
      if (!assigned.insert(doc_id).second) {
        return Error(fmt::format("duplicate document id in manifest: {}", doc_id));
      }
      if (by_id != nullptr && !by_id->contains(doc_id)) {
        return Error(fmt::format("manifest references missing document: {}", doc_id));
      }
    }
  }
  // The assigned ids are distinct and each was found among the records, so comparing counts is
  // enough to show that none is left out: 3 records against 2 assigned ids fail without searching
  // for the third.
  if (by_id != nullptr && record_count != assigned.size()) {
    return Error("manifest does not assign every document");
  }
  std::vector<model::MemoryIndexSegment> segments;
  segments.reserve(manifest.segments.size());
  for (const model::SegmentManifestEntry& entry : manifest.segments) {
    // An empty function tests false here, which is how from_records_by_manifest_with_lexical_root
    // asks for every segment to be built from records.
    if (prebuilt) {
      if (std::optional<model::MemoryIndexSegment> made = prebuilt(entry)) {
        segments.push_back(std::move(*made));
        continue;
      }
    }
    // This can fail after earlier entries have already been made, since whether prebuilt gives a
    // segment is known only by asking it.
    if (by_id == nullptr) {
      return Error(fmt::format("manifest segment has no prebuilt index: {}", entry.segment_id));
    }
    std::vector<DocRecord> members;
    members.reserve(entry.doc_ids.size());
    // The lookup cannot fail, because the manifest check above found every listed id in by_id.
    // Records are copied in the manifest's order, leaving the caller's own untouched.
    for (const std::string& doc_id : entry.doc_ids)
      members.push_back(*by_id->at(doc_id));
    segments.push_back(model::build_memory_index_segment_with_lexical_root(
        entry.segment_id, std::move(members), lexical_root, access));
  }
  // Segments given by prebuilt were not examined in the loop; the validation in this call is what
  // checks them.
  return SegmentedMemoryIndex::from_segments_with_generation_and_lexical_root(
      std::move(segments), generation, lexical_root, access);
}

}  // namespace

Result<SegmentedMemoryIndex> SegmentedMemoryIndex::from_records_by_manifest_with_lexical_root(
    std::span<const DocRecord> records, const model::SegmentManifest& manifest, uint64_t generation,
    const std::optional<std::string>& lexical_root, index::model::LexicalDirectoryAccess access) {
  // The map borrows ids and records from the caller's span, which is enough because by_manifest
  // copies what it needs before returning.
  std::unordered_map<std::string_view, const DocRecord*> by_id;
  for (const DocRecord& record : records)
    by_id.insert_or_assign(record.doc_id, &record);
  return by_manifest(&by_id, records.size(), manifest, generation, lexical_root, access, {});
}

Result<SegmentedMemoryIndex> SegmentedMemoryIndex::from_record_map_by_manifest_with_lexical_root(
    const records::RecordMap& records, const model::SegmentManifest& manifest, uint64_t generation,
    const std::optional<std::string>& lexical_root, index::model::LexicalDirectoryAccess access,
    const PrebuiltSegment& prebuilt) {
  std::unordered_map<std::string_view, const DocRecord*> by_id;
  by_id.reserve(records.size());
  for (const auto& [doc_id, record] : records)
    by_id.emplace(doc_id, &record);
  return by_manifest(&by_id, records.size(), manifest, generation, lexical_root, access, prebuilt);
}

Result<SegmentedMemoryIndex> SegmentedMemoryIndex::from_prebuilt_segments_by_manifest(
    const model::SegmentManifest& manifest, uint64_t generation,
    const std::optional<std::string>& lexical_root, index::model::LexicalDirectoryAccess access,
    const PrebuiltSegment& prebuilt) {
  // With a null map, the checks for missing and unassigned documents are skipped, so the count of
  // 0 is not read.
  return by_manifest(nullptr, 0, manifest, generation, lexical_root, access, prebuilt);
}

Result<SegmentedMemoryIndex> SegmentedMemoryIndex::from_segments_with_generation_and_lexical_root(
    std::vector<model::MemoryIndexSegment> segments, uint64_t generation,
    const std::optional<std::string>& lexical_root, index::model::LexicalDirectoryAccess access) {
  // Validation comes first so that rejected segments cost neither a fingerprint, a catalog nor
  // statistics.
  KELVARIN_TRY_STATUS(model::validate_segments(segments));
  std::optional<std::string> cache_path;
  std::string fingerprint;
  // Without a lexical root there is no place for a cache file, so no path is passed on and the
  // fingerprint is not computed.
  if (lexical_root) {
    fingerprint = catalog::catalog_fingerprint(segments);
    cache_path = catalog::catalog_cache_path(*lexical_root, fingerprint);
  }
  catalog::SegmentCatalog catalog =
      catalog::SegmentCatalog::load_or_build(segments, generation, cache_path, fingerprint, access);
  // These pointers are borrowed from the segments, so the vector must keep its indexes until the
  // statistics have been summed.
  std::vector<const index::model::MemoryIndex*> indexes;
  indexes.reserve(segments.size());
  for (const model::MemoryIndexSegment& segment : segments)
    indexes.push_back(segment.index.get());
  auto statistics =
      index::model::GlobalBm25Statistics::from_indexes_with_generation(indexes, generation);
  // The segments are moved only now, after the catalog and the statistics have both read them.
  return SegmentedMemoryIndex(std::move(segments), std::move(catalog), std::move(statistics),
                              generation);
}

std::optional<kelvarin::query::DocIdSet> SegmentedMemoryIndex::doc_ids_matching_filters(
    const std::map<std::string, std::string>& filters) const {
  // No value means no restriction, whereas an empty set means that nothing matches; a caller that
  // confuses the two would turn an unfiltered query into one without hits, or the reverse.
  if (filters.empty()) return std::nullopt;
  kelvarin::query::DocIdSet ids;
  for (const model::MemoryIndexSegment& segment : segments) {
    std::optional<kelvarin::query::DocIdSet> matching =
        index::model::doc_ids_matching_filters(*segment.index, filters);
    // Validated segments share no document, so merging loses nothing: matches {a} and {b} from two
    // segments give {a, b}.
    if (matching) ids.merge(*matching);
  }
  return ids;
}

// Results stay apart under their segment's id instead of being merged. There is no early return
// for an empty filter map; it yields no entries because each segment then gives no bitmap.
kelvarin::query::SegmentDocBitmaps SegmentedMemoryIndex::doc_bitmaps_matching_filters(
    const std::map<std::string, std::string>& filters) const {
  kelvarin::query::SegmentDocBitmaps bitmaps;
  for (const model::MemoryIndexSegment& segment : segments) {
    std::optional<kelvarin::query::DocBitmap> matching =
        index::model::doc_bitmap_matching_filters(*segment.index, filters);
    if (matching) bitmaps.insert_or_assign(segment.segment_id, std::move(*matching));
  }
  return bitmaps;
}

// Keeps the segments in their present order, so passing the result to a manifest build with the
// same records assigns the documents in the same way. The generation must be passed separately
// there, as by_manifest does not read it from the manifest.
model::SegmentManifest SegmentedMemoryIndex::manifest() const {
  model::SegmentManifest out;
  out.generation = generation;
  out.segments.reserve(segments.size());
  for (const model::MemoryIndexSegment& segment : segments)
    out.segments.push_back({segment.segment_id, segment.doc_ids.items()});
  return out;
}

std::optional<SegmentedMemoryIndex::SingleSegmentOutput> SegmentedMemoryIndex::query_single_segment(
    std::string_view query, size_t top_k, const kelvarin::query::TemporalQueryContext& context,
    std::optional<std::string_view> reference_date) const {
  // Must precede front(), which is undefined on an empty vector.
  if (segments.empty()) return std::nullopt;
  // The context and the statistics are passed by address and stay owned by the caller and this
  // index. Because the statistics cover all segments, scores reflect the whole corpus even though
  // only the first segment is searched.
  index::model::QueryOutput output =
      segments.front().index->query({.query = query,
                                     .top_k = top_k,
                                     .context = &context,
                                     .reference_date = reference_date,
                                     .global_statistics = &global_statistics});
  return SingleSegmentOutput{std::move(output.results), output.timings};
}

}  // namespace kelvarin::segments::segmented
