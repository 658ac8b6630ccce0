/*
 * Turns one document record into its semantic state: lower-cased topic and type, chunk states, and
 * term, entity and claim postings. Chunks feed the term and entity lists, top claims feed the
 * claim lists, and sorting comes last, once every posting has been added.
 */
#include "index/semantic.hpp"

#include "common/unicode.hpp"
#include "index/helpers.hpp"
#include "index/memory_build.hpp"
#include "text/query_expansion.hpp"
#include "text/tokenizer.hpp"

namespace kelvarin::index::semantic {

model::SemanticDocState build_semantic_doc_state(const records::DocRecord& record,
                                                 bool index_claim_tokens) {
  model::SemanticDocState state;
  state.doc_id = record.doc_id;
  if (record.probable_topic) state.topic = common::unicode::to_lower(*record.probable_topic);
  if (record.doc_type_guess) state.doc_type = common::unicode::to_lower(*record.doc_type_guess);

  // Declared outside the branch because `chunks` may point at it until the loop below ends; the
  // record itself is const and stays unchanged.
  std::vector<records::SectionChunk> synthetic;
  const std::vector<records::SectionChunk>* chunks = &record.section_chunks;
  if (chunks->empty()) {
    synthetic.push_back(memory_build::synthetic_chunk(record));
    chunks = &synthetic;
  }

  for (const auto& chunk : *chunks) {
    state.chunk_ids.push_back(chunk.chunk_id);
    // With a repeated chunk id the last chunk's state wins, while `chunk_ids` lists the id each
    // time.
    state.chunk_states.insert_or_assign(
        chunk.chunk_id,
        model::SemanticChunkState{chunk.chunk_id, record.doc_id, chunk.heading, chunk.key_entities,
                                  chunk.important_terms, chunk.start_line, chunk.end_line});
    for (const auto& term : chunk.important_terms) {
      std::string key = text::query_expansion::normalize_for_index(term);
      // Postings are added per chunk and not merged: a key that is an important term of two chunks
      // gets two 0.8 postings for this document. Terms that normalize to nothing are skipped.
      if (!key.empty()) state.term_postings[key].push_back({record.doc_id, 0.8f});
    }
    // Heading tokens share the term map at half the weight of important terms, so one key can hold
    // both 0.8 and 0.4.
    for (auto& token : text::tokenizer::tokenize(chunk.heading, false)) {
      state.term_postings[token].push_back({record.doc_id, 0.4f});
    }
    for (const auto& entity : chunk.key_entities) {
      std::string key = text::query_expansion::normalize_for_index(entity);
      if (!key.empty()) state.entity_postings[key].push_back({record.doc_id, 0.9f});
    }
  }

  for (const auto& claim : record.top_claims) {
    const float weight = memory_build::claim_weight(claim.confidence);
    if (memory_build::is_participation_predicate(claim.predicate)) {
      state.claim_postings[std::string(memory_build::kParticipationKey)].push_back(
          {record.doc_id, weight});
    }
    // Independent of the branch above: a participation claim can post both its fixed key and its
    // tokens, all with the same weight.
    if (index_claim_tokens) {
      for (auto& token : helpers::claim_tokens(claim)) {
        state.claim_postings[token].push_back({record.doc_id, weight});
      }
    }
  }

  for (auto& [key, list] : state.entity_postings)
    memory_build::sort_by_score(list);
  for (auto& [key, list] : state.term_postings)
    memory_build::sort_by_score(list);
  for (auto& [key, list] : state.claim_postings)
    memory_build::sort_by_score(list);
  return state;
}

}  // namespace kelvarin::index::semantic
