/*
 * Merges one document's postings into shared maps and takes them out again without scanning the
 * rest. Inserting writes each posting to its map and the key to the document's entry in
 * `doc_keys`; removal reads those keys back and visits only their lists. Appending breaks the
 * score order of the three scored document-level maps, so their keys are marked pending, and
 * sort_pending_postings has to run before a reader relies on that order.
 */
#include "index/model/semantic_aggregate.hpp"

#include <algorithm>

#include "index/memory_build.hpp"
#include "text/query_expansion.hpp"
#include "text/tokenizer.hpp"

namespace kelvarin::index::model {

namespace {

constexpr float kImportantTermWeight = 0.8f;
constexpr float kHeadingTokenWeight = 0.4f;
constexpr float kEntityWeight = 0.9f;

// Appends `key` to `keys` unless it is already the last one (cheap de-duplication of runs).
void note_key(std::vector<std::string>& keys, const std::string& key) {
  // Only neighbours are compared, so keys a, b, a all stay; remove_from drops such repeats before
  // it walks the lists.
  if (keys.empty() || keys.back() != key) keys.push_back(key);
}

template <typename P>
void append_postings(TextMap<std::vector<P>>& map, TextSet& pending, std::vector<std::string>& keys,
                     const TextMap<std::vector<P>>& from) {
  for (const auto& [key, postings] : from) {
    if (postings.empty()) continue;  // no key with an empty list
    auto& list = map[key];
    // The new run lands behind older postings: scores 0.9, 0.2 followed by 0.5 are out of order
    // until the pending sort.
    list.insert(list.end(), postings.begin(), postings.end());
    pending.insert(key);
    keys.push_back(key);
  }
}

void sort_unique(std::vector<std::string>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// Erases from the lists under `keys` the elements `drop` selects; erases lists left empty.
template <typename V, typename Pred>
void remove_from(TextMap<std::vector<V>>& map, std::vector<std::string>& keys, Pred drop) {
  // Without this, a key noted several times would have its list scanned once for each note.
  sort_unique(keys);
  for (const auto& key : keys) {
    auto it = map.find(key);
    if (it == map.end()) continue;
    auto& list = it->second;
    // remove_if keeps the order of the survivors, so a list in score order stays sorted and need
    // not become pending.
    list.erase(std::remove_if(list.begin(), list.end(), drop), list.end());
    if (list.empty()) map.erase(it);
  }
}

}  // namespace

void SemanticAggregate::insert_doc_state(const SemanticDocState& state) {
  // Set even for a document without chunks, because remove_doc takes this entry as the sign that
  // the document is present.
  doc_chunk_ids[state.doc_id] = state.chunk_ids;
  SemanticDocKeys& keys = doc_keys[state.doc_id];

  for (const auto& chunk_id : state.chunk_ids) {
    chunk_to_doc[chunk_id] = state.doc_id;
    auto it = state.chunk_states.find(chunk_id);
    // A chunk id without a state still maps to its document but gets no line range and no
    // postings.
    if (it == state.chunk_states.end()) continue;
    const SemanticChunkState& chunk = it->second;
    chunk_lines[chunk_id] = {chunk.start_line, chunk.end_line};
    for (const auto& term : chunk.important_terms) {
      std::string key = text::query_expansion::normalize_for_index(term);
      if (key.empty()) continue;
      term_chunk_postings[key].emplace_back(chunk_id, kImportantTermWeight);
      note_key(keys.term_chunk_keys, key);
    }
    // Heading tokens share the map with important terms, so a key found in both gives the chunk
    // two postings, 0.8 and 0.4.
    for (auto& token : text::tokenizer::tokenize(chunk.heading, false)) {
      term_chunk_postings[token].emplace_back(chunk_id, kHeadingTokenWeight);
      note_key(keys.term_chunk_keys, token);
    }
    for (const auto& entity : chunk.key_entities) {
      std::string key = text::query_expansion::normalize_for_index(entity);
      if (key.empty()) continue;
      entity_chunk_postings[key].emplace_back(chunk_id, kEntityWeight);
      note_key(keys.entity_chunk_keys, key);
    }
  }

  append_postings(entity_to_docs, pending_entity_keys, keys.entity_keys, state.entity_postings);
  append_postings(term_to_docs, pending_term_keys, keys.term_keys, state.term_postings);
  append_postings(claim_to_docs, pending_claim_keys, keys.claim_keys, state.claim_postings);

  // Topic and type lists hold bare document ids with no score, so nothing is marked pending here.
  if (state.topic) {
    topic_to_docs[*state.topic].push_back(state.doc_id);
    keys.topic_keys.push_back(*state.topic);
  }
  if (state.doc_type) {
    doc_type_to_docs[*state.doc_type].push_back(state.doc_id);
    keys.doc_type_keys.push_back(*state.doc_type);
  }
}

void SemanticAggregate::remove_doc(std::string_view doc_id) {
  auto chunks_it = doc_chunk_ids.find(doc_id);
  if (chunks_it == doc_chunk_ids.end()) return;
  // A copy, because the erase below destroys the map's key, and `doc_id` itself may be a view of
  // it.
  const std::string id = chunks_it->first;
  std::vector<std::string> chunk_ids = std::move(chunks_it->second);
  doc_chunk_ids.erase(chunks_it);

  SemanticDocKeys keys;
  if (auto it = doc_keys.find(id); it != doc_keys.end()) {
    keys = std::move(it->second);
    doc_keys.erase(it);
  }

  for (const auto& chunk_id : chunk_ids) {
    chunk_to_doc.erase(chunk_id);
    chunk_lines.erase(chunk_id);
  }
  // Chunk ids hash their document's id, so only this document's own keys can hold them.
  TextSet removed_chunks(chunk_ids.begin(), chunk_ids.end());
  auto is_removed_chunk = [&](const ChunkIdPosting& p) {
    return removed_chunks.find(p.first) != removed_chunks.end();
  };
  remove_from(term_chunk_postings, keys.term_chunk_keys, is_removed_chunk);
  remove_from(entity_chunk_postings, keys.entity_chunk_keys, is_removed_chunk);

  auto is_doc = [&](const auto& p) { return p.doc_id == id; };
  remove_from(entity_to_docs, keys.entity_keys, is_doc);
  remove_from(term_to_docs, keys.term_keys, is_doc);
  remove_from(claim_to_docs, keys.claim_keys, is_doc);

  auto is_id = [&](const std::string& d) { return d == id; };
  remove_from(topic_to_docs, keys.topic_keys, is_id);
  remove_from(doc_type_to_docs, keys.doc_type_keys, is_id);
}

void SemanticAggregate::sort_pending_postings() {
  // Keys of lists removed since they were marked are still in the pending set; the lookup skips
  // them.
  auto sort_pending = [](auto& map, TextSet& pending) {
    TextSet keys = std::move(pending);
    // A moved-from set has an unspecified content, so it is cleared explicitly.
    pending.clear();
    for (const auto& key : keys) {
      auto it = map.find(key);
      if (it != map.end()) memory_build::sort_by_score(it->second);
    }
  };
  sort_pending(entity_to_docs, pending_entity_keys);
  sort_pending(term_to_docs, pending_term_keys);
  sort_pending(claim_to_docs, pending_claim_keys);
}

}  // namespace kelvarin::index::model
