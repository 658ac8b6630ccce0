// The in-memory index that every query runs against.
//
// Documents, chunks, terms and entity keys have dense 32-bit numbers (their positions in
// `doc_u32_to_id`, `chunks`, `term_postings_chunk` and `entity_postings_chunk`), shared by every
// per-document and per-chunk table. Two ways to make one: the build, on the caller's thread, and
// the load, which decodes and rebuilds independent tables on worker threads (oneTBB, isolated
// from the caller's own tasks) and returns when all are done:
//
//   auto index = model::MemoryIndex::from_records_internal(records, std::nullopt, std::nullopt,
//                                                          false, false, false);
//   auto bytes = index.to_bytes();                       // the binary core
//   (index/model/persisted_core.hpp) auto again =
//   model::MemoryIndex::load_with_binary_core(records, path, std::nullopt, false);
//
// The load rebuilds everything that is not persisted (tries, interval trees, filter bitmaps,
// per-document helpers, derived document postings, the full-text index) from the core and the
// same records, without tokenizing or weighting chunk content again, and gives the same tables
// as the build. A finished index is never modified; share it read-only.
#pragma once

#include <roaring/roaring.hh>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "index/model/doc_rerank_cache.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/flat_tables.hpp"
#include "index/model/interval_tree.hpp"
#include "index/model/lexical.hpp"
#include "index/model/persisted_core.hpp"
#include "index/model/records.hpp"
#include "index/model/semantic_aggregate.hpp"
#include "index/model/temporal_context.hpp"
#include "index/model/trie.hpp"
#include "index/model/types.hpp"

namespace kelvarin::index::model {

struct RedactedMemoryIndex;
struct QueryOutput;  // index/model/search_results.hpp
struct SearchResult;

// A compressed set of document numbers.
using DocBitmap = ::Roaring;

// Whether a build or load makes the full-text index. The system always builds it; skipping it
// serves measurements and tests that do not query the lexical channel.
enum class LexicalBuild : uint8_t { kBuild, kSkip };

// The prefix tries and interval trees of an index.
struct RuntimeHelpers {
  LexiconTrie term_trie;
  LexiconTrie entity_trie;
  std::vector<IntervalTree> chunk_interval_trees;
};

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
struct MemoryIndex : PersistedMemoryCore {
  // The records by doc id; a record without chunks carries the one chunk the build gave it.
  DocTable docs;
  // Filter key to value to the documents with that pair (`filters`, and "group_id").
  TextMap<TextMap<DocBitmap>> filter_bitmaps;
  // Per term / entity: its chunk postings folded to documents, at most 500, heaviest first.
  FlatLists<DocPosting> term_postings_doc;
  FlatLists<DocPosting> entity_postings_doc;
  LexiconTrie term_trie;
  LexiconTrie entity_trie;
  std::vector<IntervalTree> chunk_interval_trees;  // per document
  // Per document: its entity keys (key forms of its key entities, first occurrence order), topic
  // tokens and type tokens; rerank tokens, whether the rerank text has a number, and the routing
  // text (read through doc_rerank; a loaded index computes them on first use); claim tokens per
  // claim (only with index_claim_tokens).
  TextLists doc_entity_keys;
  DocRerankCache rerank_cache;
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

  // The record of document `n`, or null beyond the document table or without a record.
  const DocRecord* record(uint32_t n) const;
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
  // lexical BM25 index disabled: {message}" and leaves `lexical` null; nothing else can fail.
  static MemoryIndex from_records_internal(std::vector<DocRecord> records,
                                           std::optional<std::string> lexical_directory,
                                           std::optional<SemanticAggregate> aggregate,
                                           bool text_rerank_ngram, bool text_rerank_lcs,
                                           bool index_claim_tokens,
                                           LexicalBuild lexical_build = LexicalBuild::kBuild);

  // Rebuilds the index from a core and the records it was built from. Fails with "invalid
  // binary core: empty doc table" when records are given for a core without documents, and with
  // "invalid binary core: {reason}" when a number of the core does not fit its table. Records
  // that the core does not number still sit in `docs` and the full-text index, without helper
  // values, filter bitmaps or scoring tokens (so a crash between writing the records and the
  // core leaves a usable, if degraded, index).
  static Result<MemoryIndex> load_from_core_with_options(
      PersistedMemoryCore core, std::vector<DocRecord> records,
      std::optional<std::string> lexical_directory, bool index_claim_tokens,
      bool text_rerank_ngram = false, bool text_rerank_lcs = false,
      LexicalBuild lexical_build = LexicalBuild::kBuild);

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
  static Result<MemoryIndex> load_with_binary_core(
      std::vector<DocRecord> records, const std::string& path,
      std::optional<std::string> lexical_directory, bool index_claim_tokens,
      bool text_rerank_ngram = false, bool text_rerank_lcs = false,
      LexicalBuild lexical_build = LexicalBuild::kBuild);

  // ---- lexical channel (index/model/lexical.hpp)
  // ---------------------------------------------------

  // BM25 scores of the query text over this index's full-text index (none without one).
  Result<LexicalScores> lexical_bm25_with_doc_filter(
      std::string_view query_text, size_t limit, const GlobalBm25Statistics* global_statistics,
      const std::unordered_set<std::string>* doc_filter) const {
    return model::lexical_bm25_with_doc_filter(lexical.get(), query_text, limit, global_statistics,
                                               doc_filter);
  }
  // The full-text index of the records, in `directory` or in memory.
  static Result<LexicalIndex> build_lexical_index(const DocMap& records,
                                                  const std::optional<std::string>& directory) {
    return model::build_lexical_index(records, directory);
  }
  // The in-memory pass of that build.
  static Result<fulltext::Index> populate_lexical_index(const DocMap& records) {
    return model::populate_lexical_index(records);
  }

  // ---- query (index/model/query.hpp, index/model/scorer.hpp) ---------------------------------

  // The ranked hits of one query in its temporal context, with timings and diagnostics.
  QueryOutput query_with_temporal_context_at_and_statistics_with_local_terms(
      std::string_view query, size_t top_k, const TemporalQueryContext& context,
      std::optional<std::string_view> reference_date, const GlobalBm25Statistics* global_statistics,
      std::span<const std::string> local_terms) const;
  // The same without any temporal input, statistics or local terms; only the hits.
  std::vector<SearchResult> query(std::string_view query, size_t top_k) const;
  // The multi-signal scorer over BM25 hits the caller fetched.
  QueryOutput query_with_lexical_hits_timed(
      std::string_view query, size_t pool, const LexicalScores* lexical_hits,
      std::optional<query::query_semantics::QueryRoutingIntent> routing_intent,
      const query::query_semantics::QueryEvidenceRequirements& evidence_requirements, bool temporal,
      const DocIdSet* allowed_doc_ids, const DocBitmap* allowed_bitmap, bool recency_enabled,
      std::span<const std::string> local_terms) const;

  // ---- export ---------------------------------------------------------------------------------

  // A copy without document text: see index/model/export.hpp.
  RedactedMemoryIndex redacted_for_export() const;
};

}  // namespace kelvarin::index::model
