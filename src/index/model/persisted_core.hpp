// The sixteen tables of a memory index that are costly to build, as they are stored in the
// binary core file (encoded with index/core_file.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "index/model/types.hpp"

namespace kelvarin::index::model {

// The sixteen persisted tables of a memory index, in their stored order. See
// index/model/memory_index.hpp for what each holds.
//
// The file names the documents of the first five tables by id; in memory they hold numbers
// (posting numbers: see posting_id), resolved once through the document table when decoded.
struct PersistedMemoryCore {
  TextMap<PostingList> entity_to_docs;
  TextMap<PostingList> term_to_docs;
  TextMap<PostingList> claim_to_docs;
  TextMap<std::vector<uint32_t>> topic_to_docs;
  TextMap<std::vector<uint32_t>> doc_type_to_docs;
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
  // Not a stored table: the ids of postings that the document table does not name both ways
  // (doc_u32_to_id[n] == id and doc_id_to_u32[id] == n), in order of first sight; posting number
  // doc_u32_to_id.size() + i is unnumbered_ids[i]. Empty for an index built from records alone.
  std::vector<std::string> unnumbered_ids;

  bool operator==(const PersistedMemoryCore&) const = default;

  // The encoded tables (the whole core file).
  std::vector<uint8_t> encode() const;

  // Decodes a core from the start of `bytes`; also returns how many bytes it used. Bytes after
  // the core are not looked at. A repeated map key keeps its later value. The posting tables and
  // the lists of lists are checked first, then decoded in segments on worker threads.
  static Result<std::pair<PersistedMemoryCore, size_t>> decode_core(std::span<const uint8_t> bytes);
  // The same from the start of a regular file, read in pieces (the posting tables and the lists
  // of lists twice, the second time a segment of about 1 MiB per worker at a time) so that a
  // large core is never whole in memory. Errors: the decoder's and the operating system's.
  static Result<std::pair<PersistedMemoryCore, size_t>> decode_core_file(int fd);

  // Checks every number against the table it indexes: document numbers, chunk numbers, term and
  // entity numbers and the lengths of the per-document, per-chunk, per-term and per-entity lists.
  // Fails with "invalid binary core: {reason}".
  Status validate() const;

  // The id a posting number stands for. The number must come from this core's numbering.
  const std::string& posting_id(uint32_t number) const {
    const size_t docs = doc_u32_to_id.size();
    return number < docs ? doc_u32_to_id[number] : unnumbered_ids[number - docs];
  }
  // The posting number of an id: its document's number when the document table names it both
  // ways, otherwise its place past the table (added to unnumbered_ids when new). Set the
  // document table first: numbers past it move when it grows.
  uint32_t posting_number(std::string_view id);
  // A posting list with its ids spelled out.
  std::vector<TermPosting> with_ids(std::span<const NumberedPosting> list) const;
  std::vector<std::string> ids_of(std::span<const uint32_t> numbers) const;
};

// Numbers many posting ids at once (a hash table over the document table), as posting_number
// would one by one; the core's unnumbered_ids grow as needed. The core's document table must not
// change while it is in use.
class PostingNumbering {
 public:
  explicit PostingNumbering(PersistedMemoryCore& core);
  uint32_t number(std::string_view id);

 private:
  void insert(size_t hash, uint32_t number);
  void grow();

  PersistedMemoryCore& core_;
  // Per slot: the id hash's high 32 bits, then number + 1 in the low 32; 0 is an empty slot.
  std::vector<uint64_t> slots_;
  size_t used_ = 0;
};

}  // namespace kelvarin::index::model
