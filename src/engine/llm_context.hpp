// Output records of the command engine: the tier-0 index file that --tier0-index-out writes, the
// language-model context (the best chunks of a query's hits, ready for a prompt) and the answer of
// a plain query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "index/aggregate.hpp"
#include "index/model/search_results.hpp"
#include "query/query_semantics/records.hpp"
#include "workspace/adapters/markdown.hpp"

namespace kelvarin::common::json {
class Writer;
}  // namespace kelvarin::common::json

namespace kelvarin::cli {
enum class LlmChunkStrategy : std::uint8_t;
}  // namespace kelvarin::cli

namespace kelvarin::index::model {
class MemoryIndex;
}  // namespace kelvarin::index::model

namespace kelvarin::engine::llm_context {

// The tier-0 index: the workspace's per-file metadata records keyed by record id.
struct Tier0IndexFile {
  std::string tier = "tier0";
  std::uint64_t generated_at_unix = 0;  // whole seconds; 0 for a clock before the epoch
  std::string path;                     // the corpus path as the caller gave it
  std::uint64_t document_count = 0;     // entries of documents_by_id
  std::map<std::string, workspace::adapters::markdown::Tier0Record> documents_by_id;
};

// JSON: the fields in declaration order; documents_by_id an object in byte order of its keys.
void write_json(common::json::Writer& w, const Tier0IndexFile& file);

// The parts of a chunk's relevance to one hit.
struct ChunkScoreBreakdown {
  float entity_overlap = 0.0f;      // 2 per matched entity in heading + content
  float term_overlap = 0.0f;        // 1 per matched term in heading + content
  float heading_overlap = 0.0f;     // 0.4 per matched term or entity in the heading
  float chunk_link_score = 0.0f;    // 0.15 per link of the document to a top document, <= 0.6
  float entity_graph_score = 0.0f;  // 0.1 per chunk entity shared with the top documents, <= 0.6

  bool operator==(const ChunkScoreBreakdown&) const = default;
};

// One selected chunk.
struct LlmContextChunk {
  std::string doc_id;
  std::string source;
  std::string chunk_id;
  std::string heading;
  std::uint64_t start_line = 0;
  std::uint64_t end_line = 0;
  std::vector<std::string> matched_entities;  // the hit's, as stored
  std::vector<std::string> matched_terms;     // the hit's, as stored
  float score = 0.0f;  // breakdown total plus a quarter of the hit's positive score
  ChunkScoreBreakdown score_breakdown;
  std::string text;  // the content's first 1200 Unicode scalars, no marker when cut

  bool operator==(const LlmContextChunk&) const = default;
};

inline constexpr std::string_view kPromptPolicy =
    "Use only provided evidence. Every claim must cite source+chunk_id+line range; no citation "
    "means unknown.";

// The answer of a context request.
struct LlmContextOutput {
  std::string mode = "llm_context";
  std::string query;
  std::uint64_t generated_at_unix = 0;  // whole seconds; 0 for a clock before the epoch
  std::string corpus_path;
  std::uint64_t elapsed_ms = 0;  // the search's time, as the caller measured it
  std::uint64_t chunk_result_count = 0;
  std::vector<LlmContextChunk> top_chunks;  // best first
  std::string prompt_policy = std::string(kPromptPolicy);
};

// JSON: the fields in declaration order, none left out.
void write_json(common::json::Writer& w, const ChunkScoreBreakdown& breakdown);
void write_json(common::json::Writer& w, const LlmContextChunk& chunk);
void write_json(common::json::Writer& w, const LlmContextOutput& output);

// The output as a generic JSON value: the same keys, each object's keys in byte order, floats at
// their shortest 32-bit decimal.
nlohmann::json to_json_tree(const LlmContextOutput& output);

// The answer of a plain query.
struct QueryOutput {
  std::string query;
  std::uint64_t elapsed_ms = 0;    // the analysis and search, as the caller measured them
  std::uint64_t result_count = 0;  // entries of results
  kelvarin::query::query_semantics::QueryAnalysis analysis;
  std::vector<index::model::SearchResult> results;          // in search order
  std::optional<index::AggregateOutput> aggregation;        // written as null when absent
};

// JSON: the fields in declaration order, none left out.
void write_json(common::json::Writer& w, const QueryOutput& output);

// Ranks the section chunks of the hits' documents by the hit evidence they contain and picks at
// most `n` of them: `All` the best overall, `ByDoc` first the best chunk of each document in hit
// order. Hits without a record in `index` are skipped; never fails.
LlmContextOutput build_llm_context_output(const index::model::MemoryIndex& index,
                                          std::string_view query, std::string_view corpus_path,
                                          std::uint64_t elapsed_ms,
                                          std::span<const index::model::SearchResult> hits,
                                          cli::LlmChunkStrategy strategy, std::size_t n);

}  // namespace kelvarin::engine::llm_context
