// What one query against a memory index returns: the ranked hits with their per-signal score
// breakdown, the time spent in each phase and the counts that describe the query.
//
// JSON (the system's writer; pretty output is two-space indented, one key per line):
//   SearchResult    "doc_id", "source", "group_id", "score", "score_breakdown",
//                   "matched_entities", "matched_terms", "probable_topic", "doc_type_guess",
//                   then "semantic_status", "superseded_by", "relation_confidence" only when
//                   present and "relation_evidence" only when not empty; an absent group id,
//                   topic or type guess is null.
//   ScoreBreakdown  the eleven signal scores in field order.
//   QueryTimings    the twenty timings in field order, 64-bit milliseconds.
//   QueryDiagnostics "query_terms", "expanded_terms", "lexical_hits", "candidates",
//                   "snapshot_generation", then "shard_completeness" only when present; the
//                   evidence groups are never written.
//   ShardQueryCompleteness {"expected_segments": [...], "successful_segments": [...],
//                   "failures": [{"segment_id": ..., "message": ...}, ...]}, lists written as []
//                   when empty.
// 32-bit floats come out in their shortest form (0.1f as 0.1); NaN and infinity as null.
//
//   std::string text = common::json::to_text(output.results, common::json::Style::kPretty);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "facts/semantic_relations/records.hpp"

namespace kelvarin::common::json {
class Writer;
}

namespace kelvarin::index::model {

// The contribution of each signal of the scorer to one hit. From the scorer, a hit's score is the
// sum of the eleven up to rounding.
struct ScoreBreakdown {
  float lexical_score = 0.0f;   // the BM25 channel
  float entity_score = 0.0f;    // entity postings
  float term_score = 0.0f;      // term postings
  float claim_score = 0.0f;     // claim postings and claim overlap
  float semantic_score = 0.0f;  // the routing seed; 0 without a routing intent
  float topic_score = 0.0f;
  float doc_type_score = 0.0f;
  float recency_score = 0.0f;
  float graph_link_score = 0.0f;
  float entity_graph_score = 0.0f;
  float sequence_rerank_score = 0.0f;

  bool operator==(const ScoreBreakdown&) const = default;
};

// One ranked hit. Every text is a copy: a hit never refers back to its index.
struct SearchResult {
  std::string doc_id;
  std::string source;
  std::optional<std::string> group_id;
  float score = 0.0f;
  ScoreBreakdown score_breakdown;
  std::vector<std::string> matched_entities;  // sorted by bytes, without repeats
  std::vector<std::string> matched_terms;     // sorted by bytes, without repeats
  std::optional<std::string> probable_topic;
  std::optional<std::string> doc_type_guess;
  // The relation fields stay absent or empty from the index query; the prepared query's semantic
  // annotation fills them afterwards.
  std::optional<facts::semantic_relations::SemanticStatus> semantic_status;
  std::optional<std::string> superseded_by;
  std::optional<float> relation_confidence;
  std::vector<std::string> relation_evidence;

  bool operator==(const SearchResult&) const = default;
};

// Milliseconds spent in each phase of one query, measured with a monotonic clock.
struct QueryTimings {
  double total_ms = 0.0;                   // the whole query entry
  double refresh_ms = 0.0;                 // store refresh; 0 from the index query
  double lexical_bm25_ms = 0.0;            // the BM25 channel
  double snapshot_query_ms = 0.0;          // the scorer as the query entry sees it
  double rerank_ms = 0.0;                  // the scorer's own total
  double parse_ms = 0.0;                   // term preparation and lexicon checks
  double sparse_scoring_ms = 0.0;          // setup, BM25 merge, postings and routing seed
  double lexical_merge_ms = 0.0;           // BM25 hits into the candidates
  double posting_scoring_ms = 0.0;         // entity, term and claim postings
  double routing_seed_ms = 0.0;            // the routing seed (or only its check)
  double candidate_accumulation_ms = 0.0;  // the metadata pass, measured with metadata_ms
  double candidate_rank_ms = 0.0;          // the first top-100 selection
  double metadata_ms = 0.0;                // topic, type, claim overlap, recency
  double graph_ms = 0.0;                   // the graph-link pass; 0 when it does not run
  double entity_graph_ms = 0.0;            // the entity-graph pass; 0 when it does not run
  double sequence_rerank_ms = 0.0;
  double evidence_ms = 0.0;     // the evidence pass with its priority sort and diversification
  double group_build_ms = 0.0;  // the top-200 selection and grouping
  double group_sort_ms = 0.0;   // the group sorts
  double ranking_ms = 0.0;      // from the top-200 selection to the assembled hits

  bool operator==(const QueryTimings&) const = default;
};

// One group that went through the scorer's evidence pass (in memory only, for the query console).
struct EvidenceGroupDiagnostics {
  std::string group_key;  // the group id, or "doc:" and the doc id of an ungrouped document
  uint64_t pre_rank = 0;  // 1-based rank of the group before the pass
  uint64_t support = 0;
  uint64_t term_matches = 0;
  uint64_t number_matches = 0;
  uint64_t unit_matches = 0;
  uint64_t date_matches = 0;
  uint64_t predicate_matches = 0;
  uint64_t required_relation_docs = 0;
  float base_score = 0.0f;  // the group score before the pass
  float evidence_score = 0.0f;
  float boost = 0.0f;
  float final_score = 0.0f;  // the group score after the pass
  float penalty = 0.0f;

  bool operator==(const EvidenceGroupDiagnostics&) const = default;
};

// A segment whose query failed.
struct ShardQueryFailure {
  std::string segment_id;
  std::string message;  // the failure text of the segment's execution

  bool operator==(const ShardQueryFailure&) const = default;
};

// Which segments a segmented query expected and which answered.
struct ShardQueryCompleteness {
  std::vector<std::string> expected_segments;    // the queried segments, in route order
  std::vector<std::string> successful_segments;  // in the order their results were merged
  std::vector<ShardQueryFailure> failures;       // in the same order

  bool operator==(const ShardQueryCompleteness&) const = default;
};

// The counts that describe one query.
struct QueryDiagnostics {
  std::vector<EvidenceGroupDiagnostics> evidence_groups;  // in pass order; never written
  // Which segments a segmented query expected and which answered; absent from the index query.
  std::optional<ShardQueryCompleteness> shard_completeness;
  uint64_t query_terms = 0;
  uint64_t expanded_terms = 0;  // after the caller's local terms were added
  uint64_t lexical_hits = 0;    // 0 when the BM25 channel failed or did not run
  uint64_t candidates = 0;
  uint64_t snapshot_generation = 0;  // 0 from the index query; set by the snapshot's owner

  bool operator==(const QueryDiagnostics&) const = default;
};

// The hits, best first, with the query's timings and diagnostics; no JSON form of its own. A
// default-constructed output is the empty one: no hits, zero timings and counts, no evidence
// groups and no shard completeness.
struct QueryOutput {
  std::vector<SearchResult> results;
  QueryTimings timings;
  QueryDiagnostics diagnostics;

  bool operator==(const QueryOutput&) const = default;
};

void write_json(common::json::Writer& w, const ScoreBreakdown& breakdown);
void write_json(common::json::Writer& w, const SearchResult& result);
void write_json(common::json::Writer& w, const QueryTimings& timings);
void write_json(common::json::Writer& w, const ShardQueryFailure& failure);
void write_json(common::json::Writer& w, const ShardQueryCompleteness& completeness);
void write_json(common::json::Writer& w, const QueryDiagnostics& diagnostics);

}  // namespace kelvarin::index::model
