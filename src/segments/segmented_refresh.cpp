// Deriving a segmented index from existing ones: the incremental refresh after edits and the
// composition of a workspace and a provider index into one read view.
#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/unicode.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/memory_index.hpp"
#include "segments/segmented.hpp"

namespace kelvarin::segments::segmented {

namespace {

using records::DocRecord;

index::model::GlobalBm25Statistics statistics_of(
    const std::vector<model::MemoryIndexSegment>& segments, uint64_t generation) {
  std::vector<const index::model::MemoryIndex*> indexes;
  indexes.reserve(segments.size());
  for (const model::MemoryIndexSegment& segment : segments)
    indexes.push_back(segment.index.get());
  return index::model::GlobalBm25Statistics::from_indexes_with_generation(indexes, generation);
}

// Whether a segment holds one of the changed documents: the smaller side is looked up in the
// larger, so that a large change set costs each segment its own size, not the whole set.
bool holds_any(const model::MemoryIndexSegment& segment, const std::set<std::string>& changed) {
  if (segment.doc_ids.size() <= changed.size()) {
    return std::any_of(segment.doc_ids.begin(), segment.doc_ids.end(),
                       [&](const std::string& id) { return changed.contains(id); });
  }
  return std::any_of(changed.begin(), changed.end(),
                     [&](const std::string& id) { return segment.index->docs().contains(id); });
}

}  // namespace

Result<SegmentedMemoryIndex> SegmentedMemoryIndex::refresh_changed_with_lexical_root(
    const SegmentedMemoryIndex& current, const records::RecordMap& records,
    const std::set<std::string>& changed_doc_ids, uint64_t generation,
    const std::optional<std::string>& lexical_root) {
  // Which segments must be rebuilt, and the changed documents each (old or new) group receives.
  std::set<std::string, std::less<>> touched;
  for (const model::MemoryIndexSegment& segment : current.segments) {
    if (segment.index && holds_any(segment, changed_doc_ids)) touched.insert(segment.segment_id);
  }
  std::map<std::string, std::vector<std::string>, std::less<>> added;
  for (const std::string& doc_id : changed_doc_ids) {
    auto record = records.find(doc_id);
    if (record == records.end()) continue;  // removed: only its old segment changes
    std::string key = group_key(record->second);
    if (common::unicode::trim_white_space(key).empty()) {
      return Error("segment id must not be empty");
    }
    touched.insert(key);
    added[key].push_back(doc_id);
  }

  std::vector<model::MemoryIndexSegment> segments;
  segments.reserve(current.segments.size() + added.size());
  for (const model::MemoryIndexSegment& segment : current.segments) {
    if (!touched.contains(segment.segment_id)) {
      segments.push_back(segment.carried_over());
      continue;
    }
    // The store's records themselves, held by the rebuilt index instead of copied.
    std::vector<std::shared_ptr<const DocRecord>> unchanged;
    unchanged.reserve(segment.doc_ids.size());
    for (const std::string& doc_id : segment.doc_ids) {
      if (changed_doc_ids.contains(doc_id)) continue;
      std::shared_ptr<const DocRecord> record = records.shared_value(doc_id);
      if (record == nullptr) {
        return Error(fmt::format("unchanged document missing from records: {}", doc_id));
      }
      unchanged.push_back(std::move(record));
    }
    const size_t kept = unchanged.size();
    std::vector<std::shared_ptr<const DocRecord>> members = std::move(unchanged);
    if (auto incoming = added.find(segment.segment_id); incoming != added.end()) {
      for (const std::string& doc_id : incoming->second)
        members.push_back(records.shared_value(doc_id));
      added.erase(incoming);
    }
    if (members.empty()) continue;  // its last document left
    // A segment that keeps most of its documents takes their analysis from its previous build;
    // one mostly new is built afresh, which costs no more.
    if (2 * kept >= members.size()) {
      segments.push_back(model::rebuild_memory_index_segment_from_records(
          segment, std::move(members), changed_doc_ids, lexical_root));
    } else {
      // Copied on several threads: a large segment's records are most of its build's memory.
      std::vector<DocRecord> copies(members.size());
      tbb::parallel_for(size_t{0}, members.size(), [&](size_t i) { copies[i] = *members[i]; });
      segments.push_back(model::build_memory_index_segment_with_lexical_root(
          segment.segment_id, std::move(copies), lexical_root));
    }
  }
  for (auto& [key, doc_ids] : added) {
    std::vector<DocRecord> members;
    members.reserve(doc_ids.size());
    for (const std::string& doc_id : doc_ids)
      members.push_back(records.at(doc_id));
    segments.push_back(
        model::build_memory_index_segment_with_lexical_root(key, std::move(members), lexical_root));
  }
  std::sort(segments.begin(), segments.end(),
            [](const model::MemoryIndexSegment& a, const model::MemoryIndexSegment& b) {
              return a.segment_id < b.segment_id;
            });

  // A document the change set does not name is the record its segment held before.
  catalog::SegmentCatalog catalog = catalog::SegmentCatalog::refresh_incremental(
      current.catalog, current.segments, segments, generation, &changed_doc_ids);
  auto statistics = statistics_of(segments, generation);
  return SegmentedMemoryIndex(std::move(segments), std::move(catalog), std::move(statistics),
                              generation);
}

Result<SegmentedMemoryIndex> SegmentedMemoryIndex::compose(const SegmentedMemoryIndex& workspace,
                                                           const SegmentedMemoryIndex* provider,
                                                           uint64_t generation,
                                                           const SegmentedMemoryIndex* previous) {
  std::vector<model::MemoryIndexSegment> segments;
  catalog::SummaryMap summaries;
  catalog::ProfileMap profiles;
  auto take = [&](const SegmentedMemoryIndex& source, std::string_view prefix) {
    for (const model::MemoryIndexSegment& segment : source.segments) {
      // A copy keeps dates already built; an unbuilt source stays unbuilt.
      model::MemoryIndexSegment copy = segment;
      copy.segment_id = fmt::format("{}:{}", prefix, segment.segment_id);
      if (auto it = source.catalog.summaries.find(segment.segment_id);
          it != source.catalog.summaries.end()) {
        summaries.insert_or_assign(copy.segment_id, it->second);
      }
      if (auto it = source.catalog.connection_profiles.find(segment.segment_id);
          it != source.catalog.connection_profiles.end()) {
        profiles.insert_or_assign(copy.segment_id, it->second);
      }
      segments.push_back(std::move(copy));
    }
  };
  take(workspace, "workspace");
  if (provider != nullptr) take(*provider, "provider");
  KELVARIN_TRY_STATUS(validate_composed_segments(segments, previous));
  std::optional<catalog::SegmentCatalog> catalog;
  if (previous != nullptr) {
    auto patched = catalog::SegmentCatalog::patch_from_parts(previous->catalog, segments, summaries,
                                                             profiles, generation);
    if (patched.ok()) catalog.emplace(std::move(patched).value());
  }
  if (!catalog) {
    catalog.emplace(catalog::SegmentCatalog::from_parts(segments, std::move(summaries),
                                                        std::move(profiles), generation));
  }
  auto statistics = statistics_of(segments, generation);
  return SegmentedMemoryIndex(std::move(segments), std::move(*catalog), std::move(statistics),
                              generation);
}

}  // namespace kelvarin::segments::segmented
