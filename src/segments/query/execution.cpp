#include "segments/query/execution.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include <tbb/parallel_for.h>
#include <roaring/roaring.hh>

#include "index/model/filters.hpp"
#include "index/model/memory_index.hpp"
#include "segments/catalog/catalog.hpp"
#include "segments/model/segment.hpp"

namespace kelvarin::segments::query {

namespace {

const model::MemoryIndexSegment* find_segment(const SegmentById& segments, std::string_view id) {
  const auto it = segments.find(id);
  return it == segments.end() ? nullptr : it->second;
}

// The documents of the segment the caller's filters allow: its per-segment bitmap (intersected with
// the allow-list when both are given), else the allow-list, else none (no restriction). Without an
// allow-list, a segment that the per-segment bitmaps leave out has no allowed document, as the
// router judges it. The caller's bitmap is read where it is; only a bitmap made here is held in
// `made`.
const kelvarin::query::DocBitmap* allowed_bitmap(
    const model::MemoryIndexSegment& segment, const kelvarin::query::DocIdSet* allowed_doc_ids,
    const kelvarin::query::SegmentDocBitmaps* segment_bitmaps,
    std::optional<kelvarin::query::DocBitmap>& made) {
  const kelvarin::query::DocBitmap* entry = nullptr;
  if (segment_bitmaps != nullptr) {
    const auto found = segment_bitmaps->find(segment.segment_id);
    if (found != segment_bitmaps->end()) {
      entry = &found->second;
    } else if (allowed_doc_ids == nullptr) {
      return &made.emplace();
    }
  }
  if (allowed_doc_ids == nullptr) return entry;
  made.emplace(index::model::doc_bitmap_for_ids(*segment.index, *allowed_doc_ids));
  if (entry != nullptr) *made &= *entry;
  return &*made;
}

}  // namespace

SegmentById segments_by_id(std::span<const model::MemoryIndexSegment> segments) {
  SegmentById map;
  map.reserve(segments.size());
  for (const model::MemoryIndexSegment& segment : segments)
    map.try_emplace(segment.segment_id, &segment);
  return map;
}

size_t per_segment_limit(size_t top_k) {
  return top_k > std::numeric_limits<size_t>::max() / 2 ? std::numeric_limits<size_t>::max()
                                                        : 2 * top_k;
}

std::optional<SegmentQueryEnrichment> enrich_routed_segment(
    const model::SegmentRoute& route, const SegmentById& segments, std::string_view query,
    const catalog::TermSet& plain_terms, const kelvarin::query::TemporalQueryContext& context,
    const catalog::SegmentCatalog& catalog) {
  const model::MemoryIndexSegment* segment = find_segment(segments, route.segment_id);
  if (segment == nullptr) return std::nullopt;
  return segment->enriched_query(query, plain_terms, context, catalog);
}

std::optional<std::vector<index::model::SearchResult>> query_enriched_segment(
    const model::SegmentRoute& route, const SegmentById& segments,
    const std::unordered_map<std::string, SegmentQueryEnrichment>& enrichments,
    const index::model::QueryRequest& request) {
  const model::MemoryIndexSegment* segment = find_segment(segments, route.segment_id);
  if (segment == nullptr || !segment->index) return std::nullopt;
  const auto enrichment = enrichments.find(route.segment_id);
  if (enrichment == enrichments.end()) return std::nullopt;
  const kelvarin::query::TemporalQueryContext& context = request.temporal_context();
  // The caller's per-segment filter bitmaps hold here as on the other path: without them a
  // filtered query would see the segment's other documents.
  std::optional<kelvarin::query::DocBitmap> made;
  const kelvarin::query::DocBitmap* allowed =
      allowed_bitmap(*segment, context.allowed_doc_ids, context.segment_allowed_docs, made);
  kelvarin::query::TemporalQueryContext restricted = context;
  if (allowed != nullptr) restricted.allowed_doc_bitmap = allowed;
  index::model::QueryRequest local = request;
  local.context = &restricted;
  local.local_terms = enrichment->second.added_terms;
  return segment->index->query(local).results;
}

std::vector<model::LocalDifferentiator> enrichment_differentiators(
    const SegmentQueryEnrichment& enrichment) {
  std::vector<model::LocalDifferentiator> out;
  for (const std::string& term : enrichment.added_terms) {
    const auto weight = enrichment.term_weights.find(term);
    if (weight == enrichment.term_weights.end()) continue;
    model::LocalDifferentiator differentiator{term, weight->second, {}};
    if (const auto labels = enrichment.term_sources.find(term);
        labels != enrichment.term_sources.end()) {
      differentiator.evidence_types = labels->second;
    }
    out.push_back(std::move(differentiator));
  }
  return out;
}

LocalSegmentResult execute_selected_segment(const model::SegmentRoute& route,
                                            const SegmentById& segments,
                                            const index::model::QueryRequest& request) {
  const model::MemoryIndexSegment* segment = find_segment(segments, route.segment_id);
  if (segment == nullptr || !segment->index) {
    return LocalSegmentResult{std::string(kSegmentNotInSnapshot), route.segment_id};
  }
  const kelvarin::query::TemporalQueryContext& context = request.temporal_context();
  std::optional<kelvarin::query::DocBitmap> made;
  kelvarin::query::TemporalQueryContext restricted = context;
  restricted.allowed_doc_bitmap =
      allowed_bitmap(*segment, context.allowed_doc_ids, context.segment_allowed_docs, made);
  index::model::QueryRequest local = request;
  local.context = &restricted;
  local.local_terms = {};
  return LocalSegmentResult{segment->index->query(local).results, route.segment_id};
}

std::vector<LocalSegmentResult> execute_selected_segments(
    std::span<const model::SegmentRoute> routes, const SegmentById& segments,
    const index::model::QueryRequest& request) {
  // Pre-sized slots, each written by its own task, so the order never depends on thread timing.
  // At most kSegmentQueryBatch tasks, each taking the next route until none is left: a slow
  // segment holds up only its own task, not the start of the routes after its batch.
  std::vector<LocalSegmentResult> out(routes.size());
  std::atomic<size_t> next{0};
  tbb::parallel_for(size_t{0}, std::min(routes.size(), kSegmentQueryBatch), [&](size_t) {
    for (size_t i = next.fetch_add(1); i < routes.size(); i = next.fetch_add(1))
      out[i] = execute_selected_segment(routes[i], segments, request);
  });
  return out;
}

index::model::GlobalBm25Statistics segment_statistics(
    std::span<const model::MemoryIndexSegment> segments) {
  std::vector<const index::model::MemoryIndex*> indexes;
  indexes.reserve(segments.size());
  for (const model::MemoryIndexSegment& segment : segments) {
    if (segment.index && segment.index->lexical()) indexes.push_back(segment.index.get());
  }
  return index::model::GlobalBm25Statistics::from_indexes(indexes);
}

std::vector<std::string> route_segment_ids(std::span<const model::SegmentRoute> routes) {
  std::vector<std::string> ids;
  ids.reserve(routes.size());
  for (const model::SegmentRoute& route : routes)
    ids.push_back(route.segment_id);
  return ids;
}

}  // namespace kelvarin::segments::query
