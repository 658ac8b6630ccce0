// The in-memory index that every query runs against.
//
// Documents, chunks, terms and entity keys have dense 32-bit numbers (their positions in
// `doc_u32_to_id`, `chunks`, `term_postings_chunk` and `entity_postings_chunk`), shared by every
// per-document and per-chunk table. Two ways to make one: the build, on the caller's thread, and
// the load, which decodes and rebuilds independent tables on worker threads (oneTBB, isolated
// from the caller's own tasks) and returns when all are done:
//
//   auto index = model::MemoryIndex::from_records_internal(records);
//   auto bytes = index.to_bytes();   // the binary core (index/model/persisted_core.hpp)
//   auto again = model::MemoryIndex::load_with_binary_core(records, path,
//                                                          {.index_claim_tokens = true});
//
// The load rebuilds everything that is not persisted (tries, interval trees, filter bitmaps,
// per-document helpers, derived document postings, the full-text index) from the core and the
// same records, without tokenizing or weighting chunk content again, and gives the same tables
// as the build. A finished index is never modified; share it read-only.
//
// This header stays light for the many files that only hold or pass an index: the tables whose
// types need the records, the bitmaps, the tries or the full-text engine are only declared here.
// Code that reads them includes their own headers (index/model/doc_table.hpp, <roaring/roaring.hh>,
// index/model/trie.hpp, ...); the build and the loads include index/model/memory_index_tables.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/date.hpp"
#include "common/error.hpp"
#include "index/model/flat_tables.hpp"
#include "index/model/persisted_core.hpp"
#include "index/model/query_request.hpp"
#include "index/model/types.hpp"
#include "query/temporal_context.hpp"

namespace kelvarin::records {
struct DocRecord;  // records/document.hpp
}  // namespace kelvarin::records

namespace kelvarin::index::model {

// Declared here; their headers are named beside them (in index/model/).
class DocTable;                 // doc_table.hpp
struct DocRerankValues;         // doc_rerank_cache.hpp
class DocRerankCache;           // doc_rerank_cache.hpp
class LexiconTrie;              // trie.hpp
class IntervalTree;             // interval_tree.hpp
struct LexicalIndex;            // lexical.hpp
class GlobalBm25Statistics;     // global_stats.hpp
struct SemanticAggregate;       // semantic_aggregate.hpp
struct MemoryIndexHeavyTables;  // memory_index_tables.hpp
struct RuntimeHelpers;          // memory_index_tables.hpp
struct RedactedMemoryIndex;     // export.hpp
struct QueryOutput;             // search_results.hpp
struct SearchResult;            // search_results.hpp
struct BuildReuse;              // memory_index.cpp

// Whether a build or load makes the full-text index. The system always builds it; skipping it
// serves measurements and tests that do not query the lexical channel.
enum class LexicalBuild : uint8_t { kBuild, kSkip };

// The switches of a build or a load, named at the call:
//   MemoryIndex::from_records_internal(records, {.text_rerank_ngram = true});
struct MemoryIndexOptions {
  // Where the full-text index is kept; in memory when unset.
  std::optional<std::string> lexical_directory = std::nullopt;
  // Whether the build may write that directory (see LexicalDirectoryAccess).
  LexicalDirectoryAccess lexical_access = LexicalDirectoryAccess::kWrite;
  // Whether a full-text index made from a base may wait in memory for its directory to be written
  // (LexicalBuildOptions::defer_directory_write).
  bool defer_lexical_write = false;
  // Whether claim_to_docs holds the tokens of every claim (not only the participation list) and
  // doc_claim_tokens is filled: the conservative-claims setting.
  bool index_claim_tokens = false;
  // Whether the sequence rerank adds the bigram overlap, and the longest-common-subsequence ratio.
  bool text_rerank_ngram = false;
  bool text_rerank_lcs = false;
  LexicalBuild lexical_build = LexicalBuild::kBuild;
};

// The full-text index that a build of `sorted` (records in byte order of their ids, each id once)
// attaches under `options`: made from `base`, the full-text index of an earlier build, with the
// records `changed` names analysed again (rebuild_lexical_index), when base can serve, else built
// afresh. None when `options` skips it or the build fails, after "warning: lexical BM25 index
// disabled: {error}". A caller that makes it beside the build (with LexicalBuild::kSkip there)
// attaches it afterwards (MemoryIndex::attach_lexical).
std::shared_ptr<const LexicalIndex> build_index_lexical(
    std::span<const records::DocRecord* const> sorted, const MemoryIndexOptions& options,
    const LexicalIndex* base = nullptr, const std::set<std::string>* changed = nullptr);

// The tables of a memory index, as the build and the loads fill them. An index holds one and
// only reads it (MemoryIndex); nothing changes them once the index is made.
//
// The persisted tables (the base, see index/model/persisted_core.hpp) are:
//   entity_to_docs, term_to_docs   key to document postings, highest score first
//   claim_to_docs                  claim token, or "__evidence:participated_in", likewise
//   topic_to_docs, doc_type_to_docs  lower-cased topic / type to documents, in record order
//   doc_id_to_u32, doc_u32_to_id   document numbering
//   chunk_id_to_u32, chunks        chunk numbering and chunk rows
//   doc_to_chunks                  per document, its chunk numbers ascending
//   term_lexicon, entity_lexicon   key to term / entity number
//   term_postings_chunk, entity_postings_chunk  per term / entity, (chunk, weight) pairs
//   chunk_terms, chunk_entities    per chunk, the numbers posted for it, in posting order
// The first five name their documents by posting number (posting_id gives the doc id).
//
// The records, the filter bitmaps, the tries, the interval trees and the rerank cache sit in
// `heavy` (index/model/memory_index_tables.hpp).
struct MemoryIndexTables : PersistedMemoryCore {
  // Owns one MemoryIndexHeavyTables, never null but when moved from; copies copy it. Its members
  // are defined beside the build, so that this header needs none of the heavy tables' types.
  class HeavyHolder {
   public:
    HeavyHolder();
    HeavyHolder(const HeavyHolder& other);
    HeavyHolder(HeavyHolder&& other) noexcept;
    HeavyHolder& operator=(const HeavyHolder& other);
    HeavyHolder& operator=(HeavyHolder&& other) noexcept;
    ~HeavyHolder();

    MemoryIndexHeavyTables* operator->() { return tables_.get(); }
    const MemoryIndexHeavyTables* operator->() const { return tables_.get(); }

   private:
    std::unique_ptr<MemoryIndexHeavyTables> tables_;
  };

  HeavyHolder heavy;
  // Per term / entity: its chunk postings folded to documents, at most 500, heaviest first.
  FlatLists<DocPosting> term_postings_doc;
  FlatLists<DocPosting> entity_postings_doc;
  // Per document: its entity keys (key forms of its key entities, first occurrence order), topic
  // tokens and type tokens; claim tokens per claim (only with index_claim_tokens). Its rerank
  // values sit in MemoryIndexHeavyTables::rerank_cache.
  TextLists doc_entity_keys;
  // Only in an index opened from a query image: per document, its rerank tokens (as places in the
  // sorted vocabulary of all documents' tokens), whether its rerank text holds a number and its
  // routing text, from which doc_rerank makes the values without reading the record.
  FlatLists<uint32_t> doc_rerank_tokens;
  TextTable rerank_vocabulary;
  std::vector<uint8_t> doc_rerank_numbers;
  TextTable doc_routing_texts;
  // Only in an index opened from a query image: per document, whether its record has temporal
  // terms.
  std::vector<uint8_t> doc_temporal_terms;
  TextLists doc_topic_tokens;
  TextLists doc_type_tokens;
  std::vector<std::vector<std::vector<std::string>>> doc_claim_tokens;
  // Per document: its date (index/model/doc_dates.hpp), so that queries parse no timestamps.
  std::vector<std::optional<common::date::Date>> doc_dates;
  // Per document, so that ranking reads no record: its source, and its group id, topic guess and
  // type guess (a row of one text, or of none when the record has none). Empty rows for a number
  // without a record of its own.
  TextTable doc_sources;
  TextLists doc_group_ids;
  TextLists doc_topics;
  TextLists doc_types;
  // The full-text index of `docs`; null when its build failed or was skipped.
  std::shared_ptr<const LexicalIndex> lexical;
  bool index_claim_tokens = false;
  bool text_rerank_ngram = false;
  bool text_rerank_lcs = false;
  // An index opened from a query image (index/model/query_image.hpp) holds only the tables queries
  // read: the persisted tables but the document numbering and claim postings stay empty, and it
  // has no binary core.
  bool from_query_image = false;
};

// A memory index: its tables (MemoryIndexTables says what each holds), read through the
// accessors below, and the queries over them.
class MemoryIndex {
 public:
  // The empty index.
  MemoryIndex() = default;

  // ---- tables ---------------------------------------------------------------------------------

  // The persisted tables.
  const PersistedMemoryCore& core() const { return tables_; }
  const TextMap<PostingList>& entity_to_docs() const { return tables_.entity_to_docs; }
  const TextMap<PostingList>& term_to_docs() const { return tables_.term_to_docs; }
  const TextMap<PostingList>& claim_to_docs() const { return tables_.claim_to_docs; }
  const TextMap<std::vector<uint32_t>>& topic_to_docs() const { return tables_.topic_to_docs; }
  const TextMap<std::vector<uint32_t>>& doc_type_to_docs() const {
    return tables_.doc_type_to_docs;
  }
  const TextMap<uint32_t>& doc_id_to_u32() const { return tables_.doc_id_to_u32; }
  const std::vector<std::string>& doc_u32_to_id() const { return tables_.doc_u32_to_id; }
  const TextMap<uint32_t>& chunk_id_to_u32() const { return tables_.chunk_id_to_u32; }
  const std::vector<ChunkMeta>& chunks() const { return tables_.chunks; }
  const std::vector<std::vector<uint32_t>>& doc_to_chunks() const { return tables_.doc_to_chunks; }
  const TextMap<uint32_t>& term_lexicon() const { return tables_.term_lexicon; }
  const TextMap<uint32_t>& entity_lexicon() const { return tables_.entity_lexicon; }
  const std::vector<std::vector<ChunkPosting>>& term_postings_chunk() const {
    return tables_.term_postings_chunk;
  }
  const std::vector<std::vector<ChunkPosting>>& entity_postings_chunk() const {
    return tables_.entity_postings_chunk;
  }
  const std::vector<std::vector<uint32_t>>& chunk_terms() const { return tables_.chunk_terms; }
  const std::vector<std::vector<uint32_t>>& chunk_entities() const {
    return tables_.chunk_entities;
  }
  const std::vector<std::string>& unnumbered_ids() const { return tables_.unnumbered_ids; }
  // The id a posting number of this index stands for, and the same for lists
  // (PersistedMemoryCore::posting_id).
  const std::string& posting_id(uint32_t number) const { return tables_.posting_id(number); }
  std::vector<TermPosting> with_ids(std::span<const NumberedPosting> list) const {
    return tables_.with_ids(list);
  }
  std::vector<std::string> ids_of(std::span<const uint32_t> numbers) const {
    return tables_.ids_of(numbers);
  }

  // The records and the tables made from the persisted ones and the records. The first six need
  // their types' headers to be read (see the top of this file).
  const DocTable& docs() const;
  const TextMap<TextMap<query::DocBitmap>>& filter_bitmaps() const;
  const LexiconTrie& term_trie() const;
  const LexiconTrie& entity_trie() const;
  const std::vector<IntervalTree>& chunk_interval_trees() const;
  const DocRerankCache& rerank_cache() const;
  const FlatLists<DocPosting>& term_postings_doc() const { return tables_.term_postings_doc; }
  const FlatLists<DocPosting>& entity_postings_doc() const { return tables_.entity_postings_doc; }
  const TextLists& doc_entity_keys() const { return tables_.doc_entity_keys; }
  const FlatLists<uint32_t>& doc_rerank_tokens() const { return tables_.doc_rerank_tokens; }
  const TextTable& rerank_vocabulary() const { return tables_.rerank_vocabulary; }
  const std::vector<uint8_t>& doc_rerank_numbers() const { return tables_.doc_rerank_numbers; }
  const TextTable& doc_routing_texts() const { return tables_.doc_routing_texts; }
  const std::vector<uint8_t>& doc_temporal_terms() const { return tables_.doc_temporal_terms; }
  const TextLists& doc_topic_tokens() const { return tables_.doc_topic_tokens; }
  const TextLists& doc_type_tokens() const { return tables_.doc_type_tokens; }
  const std::vector<std::vector<std::vector<std::string>>>& doc_claim_tokens() const {
    return tables_.doc_claim_tokens;
  }
  const std::vector<std::optional<common::date::Date>>& doc_dates() const {
    return tables_.doc_dates;
  }
  const TextTable& doc_sources() const { return tables_.doc_sources; }
  const TextLists& doc_group_ids() const { return tables_.doc_group_ids; }
  const TextLists& doc_topics() const { return tables_.doc_topics; }
  const TextLists& doc_types() const { return tables_.doc_types; }
  const std::shared_ptr<const LexicalIndex>& lexical() const { return tables_.lexical; }
  bool index_claim_tokens() const { return tables_.index_claim_tokens; }
  bool text_rerank_ngram() const { return tables_.text_rerank_ngram; }
  bool text_rerank_lcs() const { return tables_.text_rerank_lcs; }
  bool from_query_image() const { return tables_.from_query_image; }

  // Puts in the full-text index opened beside a query image, which holds none (the query cache
  // opens the directory whose commit the image names). Only before the index is shared.
  void attach_lexical(std::shared_ptr<const LexicalIndex> lexical) {
    tables_.lexical = std::move(lexical);
  }

  // The record of document `n`, or null beyond the document table or without a record.
  const records::DocRecord* record(uint32_t n) const;
  // Whether document `n` has a record, without reading it.
  bool has_record(uint32_t n) const;
  // The rerank values of document `n`, or null beyond the document table. Empty for a number
  // without a record. Safe from concurrent queries.
  const DocRerankValues* doc_rerank(uint32_t n) const;
  // Whether the rerank tokens of every document are kept as places (an index from a query image),
  // and the place of `token` in their vocabulary, if any document has it.
  bool has_rerank_places() const;
  std::optional<uint32_t> rerank_place(std::string_view token) const;

  // ---- build and load -------------------------------------------------------------------------

  // Builds the index from records. Of records sharing a doc_id only the last is indexed, at its
  // own position. With an aggregate, its maps replace the chunk postings and posting maps
  // computed from the records (claim_to_docs only when index_claim_tokens). Without a lexical
  // directory the full-text index is held in memory. A failed full-text build prints "warning:
  // lexical BM25 index disabled: {error with its causes}" and leaves `lexical` null; nothing else
  // can fail.
  static MemoryIndex from_records_internal(std::vector<records::DocRecord> records,
                                           MemoryIndexOptions options = {});
  static MemoryIndex from_records_internal(std::vector<records::DocRecord> records,
                                           MemoryIndexOptions options,
                                           std::optional<SemanticAggregate> aggregate);

  // The index from_records_internal(records, options) builds, made with the work of `previous`,
  // an earlier index built from records (or loaded from its core) with the same options: a
  // record that `changed` does not name and that previous holds takes its rerank values, entity
  // keys and chunks' keys from previous, and its full-text document from previous's full-text
  // index (rebuild_lexical_index), so it must be the record previous was built from. Only the
  // other records are analysed. The same tables and full-text index as the build's. Of an index
  // opened from a query image, which keeps no chunk keys, only the full-text index serves.
  static MemoryIndex from_records_reusing(std::vector<records::DocRecord> records,
                                          MemoryIndexOptions options, const MemoryIndex& previous,
                                          const std::set<std::string>& changed);
  // The same of copies of the records `members` points to (they must outlive the call), each
  // copied while its keys are worked out.
  static MemoryIndex from_records_reusing(std::span<const records::DocRecord* const> members,
                                          MemoryIndexOptions options, const MemoryIndex& previous,
                                          const std::set<std::string>& changed);
  // The same of the records `members` holds, which the index holds with them instead of copies
  // (DocTable's shared records): a record with chunks is never copied, one without is copied to
  // take the chunk the build makes for it. The records must never change while held.
  static MemoryIndex from_records_reusing(
      std::span<const std::shared_ptr<const records::DocRecord>> members,
      MemoryIndexOptions options, const MemoryIndex& previous,
      const std::set<std::string>& changed);

  // Rebuilds the index from a core and the records it was built from. Fails with "invalid
  // binary core: empty doc table" when records are given for a core without documents, and with
  // "invalid binary core: {reason}" when a number of the core does not fit its table. Records
  // that the core does not number still sit in `docs` and the full-text index, without helper
  // values, filter bitmaps or scoring tokens (so a crash between writing the records and the
  // core leaves a usable, if degraded, index).
  static Result<MemoryIndex> load_from_core_with_options(PersistedMemoryCore core,
                                                         std::vector<records::DocRecord> records,
                                                         MemoryIndexOptions options = {});

  // Tries over the two lexicons (keys inserted in number order) and one interval tree per
  // document over the chunk rows.
  static RuntimeHelpers build_runtime_helpers(const TextMap<uint32_t>& term_lexicon,
                                              const TextMap<uint32_t>& entity_lexicon,
                                              std::span<const ChunkMeta> chunks, size_t doc_count);

  // ---- binary core ----------------------------------------------------------------------------

  // The encoded persisted tables. Refused for an index opened from a query image.
  Result<std::vector<uint8_t>> to_bytes() const;

  // Writes the core to `path` in place (created or truncated; never through a symbolic link),
  // creating missing parent directories. Not atomic: callers that need that write to_bytes()
  // through the atomic writer. Errors are the operating system's.
  Status save_binary_core(const std::string& path) const;

  // Reads the core file at `path` (bytes after the core are ignored) and loads it with
  // load_from_core_with_options. Errors: the operating system's, the decoder's, the load's.
  static Result<MemoryIndex> load_with_binary_core(std::vector<records::DocRecord> records,
                                                   const std::string& path,
                                                   MemoryIndexOptions options = {});

  // ---- lexical channel (index/model/lexical.hpp) ----------------------------------------------

  // BM25 scores of the query text over this index's full-text index (none without one).
  Result<LexicalScores> lexical_bm25_with_doc_filter(
      std::string_view query_text, size_t limit, const GlobalBm25Statistics* global_statistics,
      const std::unordered_set<std::string>* doc_filter) const;
  // The same restricted to these documents, each scoring as unrestricted.
  Result<LexicalScores> lexical_bm25_within(std::string_view query_text, size_t limit,
                                            const GlobalBm25Statistics* global_statistics,
                                            std::vector<std::string> doc_ids) const;

  // ---- query (index/model/query.hpp, index/model/scorer.hpp) ---------------------------------

  // The ranked hits of one query in its temporal context, with timings and diagnostics.
  QueryOutput query(const QueryRequest& request) const;
  // The same without any temporal input, statistics or local terms; only the hits.
  std::vector<SearchResult> query(std::string_view query, size_t top_k) const;
  // The multi-signal scorer over BM25 hits the caller fetched.
  QueryOutput score_candidates(const ScorerRequest& request) const;

  // ---- export ---------------------------------------------------------------------------------

  // A copy without document text: see index/model/export.hpp.
  RedactedMemoryIndex redacted_for_export() const;

 private:
  // Only the build and the loads make an index of tables: from_records_internal and the loads
  // from a core above, and QueryImage::index.
  friend class QueryImage;
  // Tests that make indexes no build makes (tests/index/memory_index_access.hpp).
  friend struct MemoryIndexTestAccess;

  explicit MemoryIndex(MemoryIndexTables tables) : tables_(std::move(tables)) {}

  // from_records_internal, taking what `reuse` offers when given. With `sources`, `records` holds
  // as many default records, which take copies of the records the sources point to (ids unique).
  // With `shared` instead, the index holds those records themselves, and `records` as many
  // default records for copies of those without chunks.
  static MemoryIndex build_from_records(
      std::vector<records::DocRecord> records, MemoryIndexOptions options,
      std::optional<SemanticAggregate> aggregate, const BuildReuse* reuse,
      std::span<const records::DocRecord* const> sources = {},
      std::span<const std::shared_ptr<const records::DocRecord>> shared = {});

  MemoryIndexTables tables_;
};

}  // namespace kelvarin::index::model
