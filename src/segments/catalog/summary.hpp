// The routing summary of one segment: four weighted vocabularies that say what the segment is
// about, built once from the segment's index and read by routing at query time.
//
//   auto summary = catalog::SegmentRoutingSummary::from_index(*segment.index);
//   summary.local_term_weight("budget");        // terms + 1.8 entities + 1.2 topics + 1.5 local
//   summary.score_query_terms_with_strategy(terms, SegmentRoutingStrategy::Sparse, catalog);
//
// Immutable once built; the catalog shares it by reference count and any number of threads may
// read it. Building reads the index only, so summaries of different segments build in parallel.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "segments/catalog/terms.hpp"
#include "segments/routing/strategy.hpp"

namespace kelvarin::index::model {
class MemoryIndex;
}  // namespace kelvarin::index::model

namespace kelvarin::segments::catalog {

struct SegmentCatalog;
struct RecordShares;

struct SegmentRoutingSummary {
  // Each normalised to sum 1 (an empty map stays empty).
  WeightMap terms;         // stemmed tokens of the records' important terms
  WeightMap entities;      // stemmed entity tokens, plus the plain words of noun-phrase entities
  WeightMap topics;        // tokens of the records' topic guesses
  WeightMap local_memory;  // the at most 96 words most activated in the records' content

  // What each record gave the four maps, kept for a segment of many records so that the summary
  // of its next build works out only the shares of records that changed (null otherwise). Not
  // part of the summary's value.
  std::shared_ptr<const RecordShares> record_shares;

  // The four maps compared; record_shares is not.
  bool operator==(const SegmentRoutingSummary& other) const;

  // With `previous` (the summary of an earlier build of the segment), a record whose inputs are
  // those it had then takes the share it gave then; the sums come out the same either way. With
  // `changed` as well (the documents that may differ from the records of that build: every other
  // one is the very record it held), a record `changed` does not name takes its earlier share
  // without its inputs being worked out again.
  static SegmentRoutingSummary from_index(const index::model::MemoryIndex& index,
                                          const SegmentRoutingSummary* previous = nullptr,
                                          const std::set<std::string>* changed = nullptr);

  // Whether the term is a key of any of the four maps.
  bool covers_term(std::string_view term) const;
  // terms[t] + 1.8 entities[t] + 1.2 topics[t] + 1.5 local_memory[t], absent entries 0.
  float local_term_weight(std::string_view term) const;
  // "entity", "term", "topic", "local_memory": the maps holding the term, in that order.
  std::vector<std::string> evidence_types_for_term(std::string_view term) const;
  // 1.0, or 1.45 for an entity; + 0.35 in local_memory; + 0.15 for a topic.
  float coverage_evidence_multiplier(std::string_view term) const;

  // These three read the catalog's idf (defined in segments/catalog/catalog.cpp beside it).

  // The idf-weighted value of the query terms this segment covers with positive local weight and
  // that `covered` does not hold yet; 0 for no query terms or nothing new.
  float team_coverage_gain(const TermSet& query_terms, const SegmentCatalog& catalog,
                           const TermSet& covered) const;
  // How much of the query's idf this segment covers with positive local weight; 0 when nothing.
  float coverage_local_distinctiveness_score(const TermSet& query_terms,
                                             const SegmentCatalog& catalog) const;
  // The routing score under a strategy: Sparse, DistributionDivergence (the negated divergence
  // of the query from the segment; minus infinity for an empty segment), LocalDistinctiveness,
  // and coverage_local_distinctiveness_score for every other value.
  float score_query_terms_with_strategy(const TermSet& query_terms,
                                        routing::SegmentRoutingStrategy strategy,
                                        const SegmentCatalog& catalog) const;
};

}  // namespace kelvarin::segments::catalog
