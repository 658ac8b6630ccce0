// The store's incremental posting maps: each document's contribution is computed once from its
// record (build_semantic_doc_state) and merged into, or taken out of, one aggregate, so a refresh
// costs work in proportion to the changed documents. The memory index build takes a sorted copy
// in place of computing these maps from the records.
//
//   model::SemanticAggregate agg;
//   for (const auto& r : records) agg.insert_doc_state(semantic::build_semantic_doc_state(r,
//   false)); agg.remove_doc("doc:..."); agg.sort_pending_postings();
//
// Weights: an important term of a chunk 0.8, a word token of a chunk heading 0.4, a key entity
// of a chunk 0.9, a claim its confidence but at least 0.1 (NaN counts as 0.1). Posting lists are
// never merged: one posting per occurrence. Score order is a stable sort, highest score first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "index/model/persisted_core.hpp"
#include "index/model/types.hpp"
#include "records/document.hpp"

namespace kelvarin::index::model {

// (chunk id, weight): a chunk-level posting of the aggregate.
using ChunkIdPosting = std::pair<std::string, float>;

// One chunk of a document as the aggregate needs it (content and timestamp are not kept).
struct SemanticChunkState {
  std::string chunk_id;
  std::string doc_id;
  std::string heading;
  std::vector<std::string> key_entities;
  std::vector<std::string> important_terms;
  uint64_t start_line = 0;
  uint64_t end_line = 0;

  bool operator==(const SemanticChunkState&) const = default;
};

// One document's contribution to the aggregate. Every posting carries this `doc_id`; each list
// is in score order.
struct SemanticDocState {
  std::string doc_id;
  std::vector<std::string> chunk_ids;        // chunk order, duplicates kept
  std::optional<std::string> topic;          // probable_topic, lower-cased
  std::optional<std::string> doc_type;       // doc_type_guess, lower-cased
  TextMap<SemanticChunkState> chunk_states;  // one per distinct chunk id, the later chunk wins
  TextMap<std::vector<EntityPosting>> entity_postings;
  TextMap<std::vector<TermPosting>> term_postings;
  TextMap<std::vector<TermPosting>> claim_postings;

  bool operator==(const SemanticDocState&) const = default;
};

// The keys one document has posted under, so that its removal touches only its own lists.
struct SemanticDocKeys {
  std::vector<std::string> term_chunk_keys;
  std::vector<std::string> entity_chunk_keys;
  std::vector<std::string> entity_keys;
  std::vector<std::string> term_keys;
  std::vector<std::string> claim_keys;
  std::vector<std::string> topic_keys;
  std::vector<std::string> doc_type_keys;

  bool operator==(const SemanticDocKeys&) const = default;
};

// The aggregate. Invariants: no map holds a key with an empty list; a document is in
// `doc_chunk_ids` exactly when it is inserted and not removed since; after
// sort_pending_postings the pending sets are empty and every list of `entity_to_docs`,
// `term_to_docs` and `claim_to_docs` is in score order. The chunk-level lists and the doc-id
// lists stay in insertion order. Not thread-safe: change it from one thread at a time; copies
// (clone) are independent.
struct SemanticAggregate {
  TextMap<std::string> chunk_to_doc;
  TextMap<std::vector<std::string>> doc_chunk_ids;
  TextMap<std::pair<uint64_t, uint64_t>> chunk_lines;  // (start line, end line)
  TextMap<std::vector<ChunkIdPosting>> term_chunk_postings;
  TextMap<std::vector<ChunkIdPosting>> entity_chunk_postings;
  TextMap<std::vector<EntityPosting>> entity_to_docs;
  TextMap<std::vector<TermPosting>> term_to_docs;
  TextMap<std::vector<TermPosting>> claim_to_docs;
  TextMap<std::vector<std::string>> topic_to_docs;
  TextMap<std::vector<std::string>> doc_type_to_docs;
  TextSet pending_entity_keys;
  TextSet pending_term_keys;
  TextSet pending_claim_keys;
  // Reverse index: doc id to the keys its insertions posted under.
  TextMap<SemanticDocKeys> doc_keys;

  bool operator==(const SemanticAggregate&) const = default;

  // A default-constructed aggregate is the empty one. A deep copy:
  SemanticAggregate clone() const { return *this; }

  // Merges one document's contribution. The document is expected to be absent: inserting it
  // twice without a removal in between appends its postings twice.
  void insert_doc_state(const SemanticDocState& state);
  // Removes every trace of the document; an unknown id changes nothing.
  void remove_doc(std::string_view doc_id);
  // Sorts the lists whose keys are pending and empties the pending sets.
  void sort_pending_postings();
};

}  // namespace kelvarin::index::model
