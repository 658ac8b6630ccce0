// The BM25 lexical channel of a memory index: its full-text index, how that index is built from
// the documents (in memory, or in a directory under the directory's writer lock), and the query
// that turns a query text into BM25 scores per document.
//
//   auto lexical = model::build_lexical_index(records, std::nullopt);
//   auto scores = model::lexical_bm25_with_doc_filter(&*lexical, "jazz music", 100, nullptr,
//                                                     nullptr);   // doc id -> score
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "fulltext/index.hpp"
#include "fulltext/query.hpp"
#include "fulltext/schema.hpp"
#include "index/model/types.hpp"
#include "index/write_lock.hpp"
#include "records/document.hpp"

namespace kelvarin::index::model {

class GlobalBm25Statistics;

// The full-text index of a memory index: the index (in memory or in a directory, both analyzers
// registered), a reader over its committed state, and the handles of the ten schema fields,
// looked up in the schema of the index actually built or opened.
struct LexicalIndex {
  fulltext::Index index;
  fulltext::IndexReader reader;
  fulltext::Field doc_id_field;
  fulltext::Field content_field;
  fulltext::Field headings_field;
  fulltext::Field important_terms_field;
  fulltext::Field entities_field;
  fulltext::Field temporal_terms_field;
  fulltext::Field semantic_tags_field;
  fulltext::Field subword_content_field;
  fulltext::Field is_synthetic_field;
  fulltext::Field tag_links_field;
  // Set for an index held in memory whose directory is written later
  // (LexicalBuildOptions::defer_directory_write, write_deferred_lexical_directory).
  std::shared_ptr<struct DeferredLexicalDirectory> deferred;
};

// ---- build ------------------------------------------------------------------------------------

// Writer memory budgets: an index in a directory, and one held in memory.
inline constexpr size_t kDirectoryWriterBudget = 50'000'000;
inline constexpr size_t kMemoryWriterBudget = 15'000'001;

struct LexicalBuildOptions {
  // Lock timing and engine test seams of a directory build.
  write_lock::GuardedWriteOptions guarded;
  // Check every byte of a directory index that would be kept against its checksums. Without it
  // only an index whose directory shows an interrupted write is checked.
  bool verify_kept = false;
  // Whether the directory may be written; see LexicalDirectoryAccess.
  LexicalDirectoryAccess access = LexicalDirectoryAccess::kWrite;
  // For a rebuild from a base (rebuild_lexical_index) into a directory it may write that holds
  // nothing yet: the index is made in memory and the directory is written only when
  // write_deferred_lexical_directory asks, so that the index serves before its files are written
  // and flushed. A directory that is there already is used or written as without it.
  bool defer_directory_write = false;
};

// The directory an index held in memory is written to when asked, and whether it was.
struct DeferredLexicalDirectory {
  std::string directory;
  LexicalBuildOptions options;
  std::mutex mu;
  bool written = false;  // under mu
};

// The directory the full-text index is kept in: its own, or the one it is written to later.
std::optional<std::string> lexical_index_directory(const LexicalIndex& lexical);

// Writes the directory of an index held in memory for it (LexicalIndex::deferred), as a build in
// that directory would have written it: the same segment file, commit and fingerprint, under the
// directory's writer lock, flushed before this returns; an intact index of the same documents
// found there is kept. Once written, later calls do nothing; an index without a deferred
// directory needs nothing. Safe to call from several threads at once.
Status write_deferred_lexical_directory(const LexicalIndex& lexical);

// Identifies the exact document set a directory index was written from: SHA-256 over the
// engine's format version and, for every document in order, its doc id and its eight field
// values, each followed by the byte 0xFF. Kept in the commit's metadata, so it exists only with a
// complete commit.
std::string lexical_fingerprint(std::span<const LexicalDocument> documents);

// Refuses an index directory path that has a ".." component or a symbolic link at any component
// (the last one included). Missing components are fine: they are created later.
Status check_lexical_directory_path(const std::string& directory);

// Builds the full-text index of `documents` (sorted by doc id; added in that order, merged into
// one segment and committed once). Without a directory the index lives in memory. With one, the
// directory is written under its writer lock: an index already there with the current fields and
// the same fingerprint is kept as it is; an empty or missing directory, an index of an older
// schema, of another format version or of other documents is (re)built, and so is a damaged one,
// with a warning on standard error naming the damage; a non-empty directory that holds no index
// is an error and is left untouched. A kept index is checked against its checksums first when its
// directory shows an interrupted write (its leftovers are then removed) or when asked. Read only
// (options.access), the directory's index is used when open_lexical_index accepts it, and the
// index is built in memory otherwise, after "warning: the full-text index in {directory} is not
// usable and is read from memory instead: {error}" unless the directory holds no index of these
// documents (missing or stale: nothing is wrong).
Result<LexicalIndex> build_lexical_index_from_documents(std::vector<LexicalDocument> documents,
                                                        const std::optional<std::string>& directory,
                                                        const LexicalBuildOptions& options = {});

// Opens the full-text index kept in `directory` to read it, as a query over a cached index does:
// its newest commit must be of the current fields and carry `fingerprint` (see
// lexical_fingerprint), and every byte must match its checksum. No writer lock is taken and
// nothing is rebuilt: a missing, stale, foreign or damaged directory is an error (kCorrupt for
// damage, kNotFound for a directory without an index or of other documents).
Result<LexicalIndex> open_lexical_index(const std::string& directory, std::string_view fingerprint);

// Removes the index directory `directory` and everything in it, its commit file last, so that a
// removal cut short (a killed process) leaves an index with files missing, which the next build
// replaces as damaged, and never files without a commit, which a build must leave alone as not
// its own. A missing directory is fine.
Status remove_lexical_directory(const std::string& directory);

// Whether the full-text index kept in `directory` reads whole: kCorrupt when its newest commit or
// a file of it fails its checksum; the engine's error when there is no index to read.
Status verify_lexical_index(const std::string& directory);

// The in-memory pass of the build: a new in-memory index holding `documents`, committed once.
Result<fulltext::Index> populate_lexical_documents(std::span<const LexicalDocument> documents);

// The full-text index of the records (a map from doc id to record, read only), in memory when
// `directory` is absent and in that directory otherwise; see build_lexical_index_from_documents.
// The records are added in byte order of their ids.
Result<LexicalIndex> build_lexical_index(
    const std::unordered_map<std::string, records::DocRecord>& records,
    const std::optional<std::string>& directory, const LexicalBuildOptions& options = {});
Result<LexicalIndex> build_lexical_index(const records::RecordMap& records,
                                         const std::optional<std::string>& directory,
                                         const LexicalBuildOptions& options = {});

// The full-text index of the records, as build_lexical_index makes it, made from `base`, the
// full-text index of earlier records: the documents of the records that `changed` names or
// whose ids base does not hold are analysed; those of the others are copied from base as they
// are, so they must be the documents base holds for them (records unchanged since). Base
// documents of ids no record has are left out. The result holds the same documents, fingerprint
// and segment image, byte for byte, as the build's; a directory is kept, written or only read as
// build_lexical_index does. Errors: the build's, a damaged base (kCorrupt), and a base of
// another schema; a caller may build afresh instead.
Result<LexicalIndex> rebuild_lexical_index(
    const LexicalIndex& base, const std::unordered_map<std::string, records::DocRecord>& records,
    const std::set<std::string>& changed, const std::optional<std::string>& directory,
    const LexicalBuildOptions& options = {});
Result<LexicalIndex> rebuild_lexical_index(const LexicalIndex& base,
                                           const records::RecordMap& records,
                                           const std::set<std::string>& changed,
                                           const std::optional<std::string>& directory,
                                           const LexicalBuildOptions& options = {});

// The same two over records already in byte order of their ids, each id once.
Result<LexicalIndex> build_lexical_index(std::span<const records::DocRecord* const> sorted,
                                         const std::optional<std::string>& directory,
                                         const LexicalBuildOptions& options = {});
Result<LexicalIndex> rebuild_lexical_index(const LexicalIndex& base,
                                           std::span<const records::DocRecord* const> sorted,
                                           const std::set<std::string>& changed,
                                           const std::optional<std::string>& directory,
                                           const LexicalBuildOptions& options = {});

// The in-memory pass of the build over the records.
Result<fulltext::Index> populate_lexical_index(
    const std::unordered_map<std::string, records::DocRecord>& records);
Result<fulltext::Index> populate_lexical_index(const records::RecordMap& records);

// ---- query ------------------------------------------------------------------------------------

// The composite query of a query text: fuzzy clauses of its words, the text parsed over the six
// boosted default fields, and the judge's tags. Built afresh; the channel caches it by text.
Result<fulltext::Query> build_lexical_query(const LexicalIndex& lexical,
                                            std::string_view query_text);

// Runs the query text over the lexical index and returns up to `limit` documents with their
// scores. Null `lexical`: no lexical part, an empty map. `global_statistics`: corpus numbers of
// several segments (null: the index's own). `doc_filter`: only these documents, each scoring its
// unfiltered score plus 1.0 (null: no filter; empty: nothing, without searching). The built
// query is cached per process by the exact query text; a failed build caches nothing.
Result<LexicalScores> lexical_bm25_with_doc_filter(
    const LexicalIndex* lexical, std::string_view query_text, size_t limit,
    const GlobalBm25Statistics* global_statistics,
    const std::unordered_set<std::string>* doc_filter);

// The same restricted to the documents of `doc_ids` (in any order, repeats harmless), each hit
// scoring exactly its unrestricted score: the restriction decides which documents come back,
// never how they score. An empty list returns nothing without searching.
Result<LexicalScores> lexical_bm25_within(const LexicalIndex* lexical, std::string_view query_text,
                                          size_t limit,
                                          const GlobalBm25Statistics* global_statistics,
                                          std::vector<std::string> doc_ids);

}  // namespace kelvarin::index::model
