/*
 * Turns the records of a finished query into JSON through a caller-supplied writer, with one
 * overload per record type. Each overload opens and closes its own object, and nested records are
 * passed to the writer as field values. Keys are spelled out by hand and come out in statement
 * order, so a member added to a struct stays out of the output until a line is added here.
 */
#include "index/model/search_results.hpp"

#include "common/json.hpp"

namespace kelvarin::index::model {

void write_json(common::json::Writer& w, const ScoreBreakdown& breakdown) {
  w.begin_object();
  w.field("lexical_score", breakdown.lexical_score);
  w.field("entity_score", breakdown.entity_score);
  w.field("term_score", breakdown.term_score);
  w.field("claim_score", breakdown.claim_score);
  w.field("semantic_score", breakdown.semantic_score);
  w.field("topic_score", breakdown.topic_score);
  w.field("doc_type_score", breakdown.doc_type_score);
  w.field("recency_score", breakdown.recency_score);
  w.field("graph_link_score", breakdown.graph_link_score);
  w.field("entity_graph_score", breakdown.entity_graph_score);
  w.field("sequence_rerank_score", breakdown.sequence_rerank_score);
  w.end_object();
}

void write_json(common::json::Writer& w, const SearchResult& result) {
  w.begin_object();
  w.field("doc_id", result.doc_id);
  w.field("source", result.source);
  w.field("group_id", result.group_id);
  w.field("score", result.score);
  w.field("score_breakdown", result.score_breakdown);
  w.field("matched_entities", result.matched_entities);
  w.field("matched_terms", result.matched_terms);
  w.field("probable_topic", result.probable_topic);
  w.field("doc_type_guess", result.doc_type_guess);
  // The enum goes out by name, so the key and the string are written in two steps.
  if (result.semantic_status) {
    w.key("semantic_status")
        .string(facts::semantic_relations::semantic_status_name(*result.semantic_status));
  }
  // The optional is tested and then dereferenced, which drops the key when absent; group_id above
  // is passed whole and keeps its key.
  if (result.superseded_by) w.field("superseded_by", *result.superseded_by);
  // Tests presence, not value: a confidence of 0.0 is still written.
  if (result.relation_confidence) w.field("relation_confidence", *result.relation_confidence);
  if (!result.relation_evidence.empty()) w.field("relation_evidence", result.relation_evidence);
  w.end_object();
}

// The values overlap and must not be summed: sparse_scoring_ms already contains the lexical merge,
// posting and routing seed times, and the scorer sets total_ms, snapshot_query_ms and rerank_ms to
// the same reading.
void write_json(common::json::Writer& w, const QueryTimings& timings) {
  w.begin_object();
  w.field("total_ms", timings.total_ms);
  w.field("refresh_ms", timings.refresh_ms);
  w.field("lexical_bm25_ms", timings.lexical_bm25_ms);
  w.field("snapshot_query_ms", timings.snapshot_query_ms);
  w.field("rerank_ms", timings.rerank_ms);
  w.field("parse_ms", timings.parse_ms);
  w.field("sparse_scoring_ms", timings.sparse_scoring_ms);
  w.field("lexical_merge_ms", timings.lexical_merge_ms);
  w.field("posting_scoring_ms", timings.posting_scoring_ms);
  // Reported here but left out of the line index_timing_line builds.
  w.field("routing_seed_ms", timings.routing_seed_ms);
  w.field("candidate_accumulation_ms", timings.candidate_accumulation_ms);
  w.field("candidate_rank_ms", timings.candidate_rank_ms);
  w.field("metadata_ms", timings.metadata_ms);
  w.field("graph_ms", timings.graph_ms);
  w.field("entity_graph_ms", timings.entity_graph_ms);
  w.field("sequence_rerank_ms", timings.sequence_rerank_ms);
  w.field("evidence_ms", timings.evidence_ms);
  w.field("group_build_ms", timings.group_build_ms);
  w.field("group_sort_ms", timings.group_sort_ms);
  w.field("ranking_ms", timings.ranking_ms);
  w.end_object();
}

void write_json(common::json::Writer& w, const ShardQueryFailure& failure) {
  w.begin_object();
  w.field("segment_id", failure.segment_id);
  w.field("message", failure.message);
  w.end_object();
}

void write_json(common::json::Writer& w, const ShardQueryCompleteness& completeness) {
  w.begin_object();
  w.field("expected_segments", completeness.expected_segments);
  w.field("successful_segments", completeness.successful_segments);
  w.field("failures", completeness.failures);
  w.end_object();
}

void write_json(common::json::Writer& w, const QueryDiagnostics& diagnostics) {
  w.begin_object();
  w.field("query_terms", diagnostics.query_terms);
  w.field("expanded_terms", diagnostics.expanded_terms);
  w.field("lexical_hits", diagnostics.lexical_hits);
  w.field("candidates", diagnostics.candidates);
  w.field("snapshot_generation", diagnostics.snapshot_generation);
  // Absent differs from empty: an index query omits the key, while a segmented query without
  // failures still writes the object, with an empty failures list.
  if (diagnostics.shard_completeness) {
    w.field("shard_completeness", *diagnostics.shard_completeness);
  }
  w.end_object();
}

}  // namespace kelvarin::index::model
