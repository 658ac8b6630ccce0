/*
 * Picks the section chunks that best match the evidence of a query's hits, and writes that
 * context, the plain query answer and the tier-0 index as JSON. build_llm_context_output first
 * collects document ids and entity keys from the leading hits, then scores the chunks of each hit
 * whose record the index holds. Chunks with a positive score become candidates, in hit order and
 * best first within a hit, and one of two selectors cuts them down to the limit. The selectors
 * break ties by that order, so it must survive until they run.
 */
#include "engine/llm_context.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "cli/args.hpp"
#include "common/json.hpp"
#include "common/json_tree.hpp"
#include "common/unicode.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/search_results.hpp"
#include "workspace/graph/concept_keys.hpp"

namespace kelvarin::engine::llm_context {

void write_json(common::json::Writer& w, const Tier0IndexFile& file) {
  w.begin_object();
  w.field("tier", file.tier);
  w.field("generated_at_unix", file.generated_at_unix);
  w.field("path", file.path);
  w.field("document_count", file.document_count);
  w.key("documents_by_id").begin_object();
  for (const auto& [id, record] : file.documents_by_id)
    w.field(id, record);
  w.end_object();
  w.end_object();
}

void write_json(common::json::Writer& w, const ChunkScoreBreakdown& breakdown) {
  w.begin_object();
  w.field("entity_overlap", breakdown.entity_overlap);
  w.field("term_overlap", breakdown.term_overlap);
  w.field("heading_overlap", breakdown.heading_overlap);
  w.field("chunk_link_score", breakdown.chunk_link_score);
  w.field("entity_graph_score", breakdown.entity_graph_score);
  w.end_object();
}

void write_json(common::json::Writer& w, const LlmContextChunk& chunk) {
  w.begin_object();
  w.field("doc_id", chunk.doc_id);
  w.field("source", chunk.source);
  w.field("chunk_id", chunk.chunk_id);
  w.field("heading", chunk.heading);
  w.field("start_line", chunk.start_line);
  w.field("end_line", chunk.end_line);
  w.field("matched_entities", chunk.matched_entities);
  w.field("matched_terms", chunk.matched_terms);
  w.field("score", chunk.score);
  w.field("score_breakdown", chunk.score_breakdown);
  w.field("text", chunk.text);
  w.end_object();
}

void write_json(common::json::Writer& w, const LlmContextOutput& output) {
  w.begin_object();
  w.field("mode", output.mode);
  w.field("query", output.query);
  w.field("generated_at_unix", output.generated_at_unix);
  w.field("corpus_path", output.corpus_path);
  w.field("elapsed_ms", output.elapsed_ms);
  w.field("chunk_result_count", output.chunk_result_count);
  w.field("top_chunks", output.top_chunks);
  w.field("prompt_policy", output.prompt_policy);
  w.end_object();
}

void write_json(common::json::Writer& w, const QueryOutput& output) {
  w.begin_object();
  w.field("query", output.query);
  w.field("elapsed_ms", output.elapsed_ms);
  w.field("result_count", output.result_count);
  w.field("analysis", output.analysis);
  w.field("results", output.results);
  w.field("aggregation", output.aggregation);
  w.end_object();
}

// Runs the same write_json as the text form, so a field added there shows up in the tree too.
nlohmann::json to_json_tree(const LlmContextOutput& output) {
  return common::json_tree::write_tree(output);
}

namespace {

// Only these leading hits supply link targets and shared entities; chunks of later hits are still
// scored against them.
constexpr std::size_t kTopHits = 5;
// Counts scalars, not bytes: in UTF-8 the cut text can take up to 4800 bytes.
constexpr std::size_t kMaxTextScalars = 1200;
// An already emitted document's further chunks compete at this discount in the by-doc fill-up.
constexpr float kEmittedDocPenalty = 0.35f;

struct Candidate {
  float score = 0.0f;
  LlmContextChunk chunk;
};

std::uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The first kMaxTextScalars Unicode scalars of `text`, cut on a scalar boundary.
std::string cut_text(std::string_view text) {
  std::size_t scalars = 0;
  for (const auto& c : common::unicode::code_points(text)) {
    // Checked at the start of scalar 1201, whose byte offset is the cut; a text of exactly 1200
    // scalars is returned whole.
    if (scalars == kMaxTextScalars) return std::string(text.substr(0, c.offset));
    ++scalars;
  }
  return std::string(text);
}

// How many non-empty needles occur in `haystack` (each entry counts, duplicates included).
std::size_t count_contained(const std::vector<std::string>& needles, std::string_view haystack) {
  std::size_t count = 0;
  // Plain substring search: "art" counts in "start", and a needle found three times still adds
  // one. An empty needle would be found in any text, hence the test.
  for (const auto& needle : needles)
    if (!needle.empty() && haystack.find(needle) != std::string_view::npos) ++count;
  return count;
}

std::vector<std::string> lower_all(const std::vector<std::string>& texts) {
  std::vector<std::string> lowered;
  lowered.reserve(texts.size());
  for (const auto& text : texts)
    lowered.push_back(common::unicode::to_lower(text));
  return lowered;
}

bool higher_score(const Candidate& a, const Candidate& b) {
  return a.score > b.score;
}

std::vector<LlmContextChunk> select_all(std::vector<Candidate> candidates, std::size_t n) {
  // Stable, so equal scores keep candidate order, that is, the earlier hit first.
  std::stable_sort(candidates.begin(), candidates.end(), higher_score);
  std::vector<LlmContextChunk> selected;
  for (auto& candidate : candidates) {
    if (selected.size() >= n) break;
    selected.push_back(std::move(candidate.chunk));
  }
  return selected;
}

// Takes the best chunk of each document in hit order, whatever the scores, then fills up from the
// rest by reduced score. With hits A and B whose best chunks score 1 and 5, A's still comes first.
std::vector<LlmContextChunk> select_by_doc(std::vector<Candidate> candidates,
                                           std::span<const index::model::SearchResult> hits,
                                           std::size_t n) {
  // Best per document (the first among equal scores) and everything else in candidate order.
  std::unordered_map<std::string, Candidate> best;
  std::vector<Candidate> rest;
  for (auto& candidate : candidates) {
    auto it = best.find(candidate.chunk.doc_id);
    if (it == best.end()) {
      // Copied first: moving the id out of the candidate would leave the stored chunk without it.
      std::string doc_id = candidate.chunk.doc_id;
      best.emplace(std::move(doc_id), std::move(candidate));
    } else if (candidate.score > it->second.score) {
      // The displaced chunk stays in the running for the fill-up. As candidates come best first
      // within a hit, this happens only when a later hit leads to the same document.
      rest.push_back(std::exchange(it->second, std::move(candidate)));
    } else {
      rest.push_back(std::move(candidate));
    }
  }

  std::vector<LlmContextChunk> selected;
  std::unordered_set<std::string> emitted;
  for (const auto& hit : hits) {
    if (selected.size() >= n) break;
    auto it = best.find(hit.doc_id);
    if (it == best.end()) continue;
    emitted.insert(hit.doc_id);
    selected.push_back(std::move(it->second.chunk));
    // Erased so that a second hit on the same document cannot emit the chunk that was just moved
    // out.
    best.erase(it);
  }

  std::vector<std::pair<float, Candidate*>> adjusted;
  adjusted.reserve(rest.size());
  for (auto& candidate : rest) {
    float score = candidate.score;
    // The discount affects ranking only: a chunk at 2.0 competes at 1.65 but is written with 2.0.
    if (emitted.contains(candidate.chunk.doc_id)) score -= kEmittedDocPenalty;
    // Points into rest, which must not grow or shrink from here on.
    adjusted.emplace_back(score, &candidate);
  }
  std::stable_sort(adjusted.begin(), adjusted.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [score, candidate] : adjusted) {
    if (selected.size() >= n) break;
    selected.push_back(std::move(candidate->chunk));
  }
  return selected;
}

}  // namespace

// Hits must come in search order, since the first ones set the link and entity evidence and ByDoc
// follows their order. Without hits the output has no chunks, but its other fields are filled.
LlmContextOutput build_llm_context_output(const index::model::MemoryIndex& index,
                                          std::string_view query, std::string_view corpus_path,
                                          std::uint64_t elapsed_ms,
                                          std::span<const index::model::SearchResult> hits,
                                          cli::LlmChunkStrategy strategy, std::size_t n) {
  LlmContextOutput output;
  output.generated_at_unix = unix_seconds_now();

  auto record_of = [&](const std::string& doc_id) -> const records::DocRecord* {
    return index.docs().find(doc_id);
  };

  // The first five hits define the top documents and the top entities, with or without records.
  std::size_t top_count = std::min(kTopHits, hits.size());
  std::unordered_set<std::string> top_docs;
  std::unordered_set<std::string> top_entities;
  for (std::size_t i = 0; i < top_count; ++i) {
    top_docs.insert(hits[i].doc_id);
    const auto* record = record_of(hits[i].doc_id);
    if (record == nullptr) continue;
    for (const auto& entity : record->key_entities) {
      std::string key = workspace::graph::normalize_concept(entity.text);
      // An empty key would make unrelated texts that normalize to nothing look shared.
      if (!key.empty()) top_entities.insert(std::move(key));
    }
  }

  std::vector<Candidate> candidates;
  std::string key;
  for (const auto& hit : hits) {
    const auto* record = record_of(hit.doc_id);
    if (record == nullptr) continue;
    // Lowered to match the lowered chunk text below; the output gets the hit's own spelling.
    std::vector<std::string> entities = lower_all(hit.matched_entities);
    std::vector<std::string> terms = lower_all(hit.matched_terms);

    std::size_t link_count = 0;
    for (const auto& link : record->doc_links)
      if (top_docs.contains(link)) ++link_count;
    // Three links give 0.45, four or more 0.6. The document's chunks share this value, so one link
    // is enough to make a chunk without a matching term a candidate.
    float link_score = std::min(0.15f * static_cast<float>(link_count), 0.6f);

    struct Scored {
      float total;
      ChunkScoreBreakdown breakdown;
      const records::SectionChunk* chunk;
    };
    std::vector<Scored> scored;
    scored.reserve(record->section_chunks.size());
    for (const auto& chunk : record->section_chunks) {
      std::string text = chunk.heading;
      // The line break keeps heading and content apart: heading "car" and content "pet" must not
      // match "carpet".
      text += '\n';
      text += chunk.content;
      text = common::unicode::to_lower(text);
      std::string heading = common::unicode::to_lower(chunk.heading);

      std::size_t shared = 0;
      for (const auto& entity : chunk.key_entities) {
        workspace::graph::normalize_concept_into(entity, key);
        if (!key.empty() && top_entities.contains(key)) ++shared;
      }

      ChunkScoreBreakdown b;
      b.entity_overlap = 2.0f * static_cast<float>(count_contained(entities, text));
      b.term_overlap = static_cast<float>(count_contained(terms, text));
      b.heading_overlap = 0.4f * static_cast<float>(count_contained(terms, heading) +
                                                    count_contained(entities, heading));
      b.chunk_link_score = link_score;
      b.entity_graph_score = std::min(0.1f * static_cast<float>(shared), 0.6f);
      // One entity and two terms in the text, one of the terms also in the heading, one link and
      // three shared entities give 2 + 2 + 0.4 + 0.15 + 0.3 = 4.85. A heading match counts in two
      // parts, because the heading belongs to the searched text as well.
      float total = b.entity_overlap;
      total += b.term_overlap;
      total += b.heading_overlap;
      total += b.chunk_link_score;
      total += b.entity_graph_score;
      scored.push_back({total, b, &chunk});
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& a, const Scored& b) { return a.total > b.total; });

    // Only a positive hit score adds (a NaN fails the comparison and adds nothing).
    float bonus = hit.score > 0.0f ? 0.25f * hit.score : 0.0f;
    for (const auto& s : scored) {
      // Tested before the bonus is added, so a high hit score alone brings in no chunk. A total of
      // 4.85 with a hit score of 0.8 makes a candidate of 4.85 + 0.2 = 5.05.
      if (!(s.total > 0.0f)) continue;
      Candidate candidate;
      candidate.score = s.total + bonus;
      LlmContextChunk& c = candidate.chunk;
      c.doc_id = record->doc_id;
      c.source = record->source;
      c.chunk_id = s.chunk->chunk_id;
      c.heading = s.chunk->heading;
      c.start_line = s.chunk->start_line;
      c.end_line = s.chunk->end_line;
      c.matched_entities = hit.matched_entities;
      c.matched_terms = hit.matched_terms;
      c.score = candidate.score;
      c.score_breakdown = s.breakdown;
      c.text = cut_text(s.chunk->content);
      candidates.push_back(std::move(candidate));
    }
  }

  std::vector<LlmContextChunk> selected = strategy == cli::LlmChunkStrategy::ByDoc
                                              ? select_by_doc(std::move(candidates), hits, n)
                                              : select_all(std::move(candidates), n);
  if (selected.size() > n) selected.resize(n);

  output.query = std::string(query);
  output.corpus_path = std::string(corpus_path);
  output.elapsed_ms = elapsed_ms;
  // Read before the move on the next line, which may leave the vector empty.
  output.chunk_result_count = selected.size();
  output.top_chunks = std::move(selected);
  return output;
}

}  // namespace kelvarin::engine::llm_context
