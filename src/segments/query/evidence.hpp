// Small operations of the segmented query that routing, enrichment and the query paths share:
// which query terms the chosen segments cover, which evidence terms a result carries, how well a
// result's date fits the query's time, the distinct dates of a segment, and the segment words that
// occur beside the query terms.
//
//   query::selected_query_terms(terms, routes, segments, catalog);   // terms the routes cover
//   query::result_temporal_score(hit.doc_id, segment, context);      // 0 for a query without time
//
// Pure functions of their arguments (add_local_frequency_candidates adds to the table it is
// given); safe on any thread.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/date.hpp"
#include "segments/catalog/terms.hpp"

namespace kelvarin::query {
struct TemporalQueryContext;
}  // namespace kelvarin::query

namespace kelvarin::index::model {
class MemoryIndex;
struct SearchResult;
}  // namespace kelvarin::index::model

namespace kelvarin::segments::catalog {
struct SegmentCatalog;
}  // namespace kelvarin::segments::catalog

namespace kelvarin::segments::model {
struct MemoryIndexSegment;
struct SegmentRoute;
}  // namespace kelvarin::segments::model

namespace kelvarin::segments::query {

// The query terms that the routing summary of at least one route's segment covers. Routes whose
// segment is not among `segments` contribute nothing.
catalog::TermSet selected_query_terms(const catalog::TermSet& query_terms,
                                      std::span<const model::SegmentRoute> routes,
                                      std::span<const model::MemoryIndexSegment> segments,
                                      const catalog::SegmentCatalog& catalog);

// The query tokens of the result's matched entities and terms, topic and type guess, and, when
// the segment holds the result's record, of the record's important terms, entity texts, topic,
// type guess and temporal terms.
catalog::TermSet result_evidence_terms(const index::model::SearchResult& result,
                                       const model::MemoryIndexSegment& segment);

// How well the record's date fits the query's time: 0 for a query without a time (not explicit,
// no hint, no window end) or a record the segment does not hold; else 0.4 for a record with
// temporal terms, plus for a dated record 0.2 when the query has no date, or else its closeness
// to the anchor date (else the window end) within the day window and a bonus by the time hint.
float result_temporal_score(std::string_view doc_id, const model::MemoryIndexSegment& segment,
                            const kelvarin::query::TemporalQueryContext& context);

// The dates of the segment's records whose timestamp reads as one, ascending, without repeats.
std::vector<common::date::Date> segment_dates(const model::MemoryIndexSegment& segment);

// For each query term posted in the index, the important terms (not empty, not query terms) of
// the first 64 documents of its postings gain 0.55 × max(score, 0.1) / df and the label
// "local_frequency", df being the length of the term's postings. Nothing for no query terms.
void add_local_frequency_candidates(catalog::EnrichmentCandidates& candidates,
                                    const index::model::MemoryIndex& index,
                                    const catalog::TermSet& query_terms);

}  // namespace kelvarin::segments::query
