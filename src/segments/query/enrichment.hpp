// What a routed segment's own vocabulary adds to a query: the enriched query text the segment's
// index is searched with, the query terms that set the segment apart, its most characteristic
// connection terms, and how much it adds to a team of segments already chosen.
//
//   auto e = segment.enriched_query("jazz night", query_terms, context, catalog);
//   e.query;          // "jazz night saxophon ..." (at most 6 terms added)
//   segment.local_evidence(query_terms, catalog).differentiators;
//
// The four operations are members of model::MemoryIndexSegment (declared there, defined beside
// this header). They read the segment, the catalog and the query only, so any number of segments
// are enriched at once on different threads.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "segments/catalog/terms.hpp"

namespace kelvarin::segments::catalog {
struct SegmentCatalog;
struct SegmentRoutingSummary;
}  // namespace kelvarin::segments::catalog

namespace kelvarin::segments::model {
struct MemoryIndexSegment;
}  // namespace kelvarin::segments::model

namespace kelvarin::segments::routing {
struct TeamCoverageState;
}  // namespace kelvarin::segments::routing

namespace kelvarin::segments::query {

// The enrichment of a query for one segment.
struct SegmentQueryEnrichment {
  std::string query;                                // the query text and the added terms
  std::vector<std::string> added_terms;             // at most 6, ascending
  std::vector<std::string> added_sources;           // every label of them, ascending, once
  std::vector<std::string> added_temporal_terms;    // those labelled "temporal", selection order
  std::vector<std::string> added_temporal_sources;  // their labels starting "temporal", ascending
  catalog::WeightMap term_weights;                  // added term to its candidate weight
  std::map<std::string, std::vector<std::string>, std::less<>> term_sources;  // its labels
  bool temporal_evidence = false;  // the segment has dates or temporal words for a timed query

  bool operator==(const SegmentQueryEnrichment&) const = default;
};

// The parts of a segment's team coverage gain that depend only on the segment and the catalog,
// so that a team selection works them out once per candidate.
struct TeamCoverageProfile {
  catalog::TermSet connection_terms;
  bool has_dated_records = false;  // a record has a timestamp or temporal terms
};

TeamCoverageProfile team_coverage_profile(const model::MemoryIndexSegment& segment,
                                          const catalog::SegmentCatalog& catalog);

// MemoryIndexSegment::team_coverage_gain over a profile worked out beforehand.
float team_coverage_gain(const catalog::SegmentRoutingSummary& summary,
                         const TeamCoverageProfile& profile, const catalog::TermSet& query_terms,
                         const catalog::SegmentCatalog& catalog,
                         const routing::TeamCoverageState& state);

}  // namespace kelvarin::segments::query
