// The sixteen tables of a memory index that are costly to build, as they are stored in the
// binary core file (encoded with index/core_file.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "index/model/types.hpp"

namespace kelvarin::index::model {

// The sixteen persisted tables of a memory index, in their stored order. See index/model/memory_index.hpp
// for what each holds.
struct PersistedMemoryCore {
  TextMap<std::vector<EntityPosting>> entity_to_docs;
  TextMap<std::vector<TermPosting>> term_to_docs;
  TextMap<std::vector<TermPosting>> claim_to_docs;
  TextMap<std::vector<std::string>> topic_to_docs;
  TextMap<std::vector<std::string>> doc_type_to_docs;
  TextMap<uint32_t> doc_id_to_u32;
  std::vector<std::string> doc_u32_to_id;
  TextMap<uint32_t> chunk_id_to_u32;
  std::vector<ChunkMeta> chunks;
  std::vector<std::vector<uint32_t>> doc_to_chunks;
  TextMap<uint32_t> term_lexicon;
  TextMap<uint32_t> entity_lexicon;
  std::vector<std::vector<ChunkPosting>> term_postings_chunk;
  std::vector<std::vector<ChunkPosting>> entity_postings_chunk;
  std::vector<std::vector<uint32_t>> chunk_terms;
  std::vector<std::vector<uint32_t>> chunk_entities;

  bool operator==(const PersistedMemoryCore&) const = default;

  // The encoded tables (the whole core file).
  std::vector<uint8_t> encode() const;

  // Decodes a core from the start of `bytes`; also returns how many bytes it used. Bytes after
  // the core are not looked at. A repeated map key keeps its later value.
  static Result<std::pair<PersistedMemoryCore, size_t>> decode_core(std::span<const uint8_t> bytes);

  // Checks every number against the table it indexes: document numbers, chunk numbers, term and
  // entity numbers and the lengths of the per-document, per-chunk, per-term and per-entity lists.
  // Fails with "invalid binary core: {reason}".
  Status validate() const;
};

}  // namespace kelvarin::index::model
