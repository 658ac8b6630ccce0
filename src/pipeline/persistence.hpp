// The store's names for the crash-safe writer and its output-path guard, which live in
// common/atomic_write.hpp so that every layer can write state files; and the rebuild of a stored
// source document from its record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/atomic_write.hpp"
#include "query/temporal_context.hpp"

namespace kelvarin::records {
struct DocRecord;
}  // namespace kelvarin::records

namespace kelvarin::index::model {
struct QueryOutput;
}  // namespace kelvarin::index::model
namespace kelvarin::records::source {
struct SourceDocument;
}  // namespace kelvarin::records::source
namespace kelvarin::facts::semantic_relations {
class SemanticRelationStore;
class DocumentParts;
}  // namespace kelvarin::facts::semantic_relations
namespace kelvarin::query::query_plan {
class PreparedQuery;
}  // namespace kelvarin::query::query_plan
namespace kelvarin::pipeline::config {
struct PipelineOptions;
struct MemoryIndexSnapshot;
}  // namespace kelvarin::pipeline::config

namespace kelvarin::pipeline::persistence {

inline Status write_bytes_file_atomic_with_permissions(const std::string& path,
                                                       std::string_view bytes, bool owner_only) {
  return common::atomic_write::write_bytes_file_atomic_with_permissions(path, bytes, owner_only);
}

inline Status ensure_safe_output_path(const std::string& path) {
  return common::atomic_write::ensure_safe_output_path(path);
}

// The source document a record was made from: identity, content, group, headings, links
// (`doc_links`), timestamp, length, author and filters copied; `concept` is the record's
// `concept_`, or for a record without one the first heading when there is one (even an empty
// one), else `probable_topic`, else `doc_id`; the key phrases are the record's without those the
// record builder appended for its semantic tags (the document's own).
records::source::SourceDocument source_document_from_record(const records::DocRecord& record);

// What a query reads of a store, borrowed for the call: its options, its documents (read in place
// from one map or several), its semantic relations and its snapshot (none: nothing to query).
struct SnapshotParts {
  const config::PipelineOptions& options;
  const facts::semantic_relations::DocumentParts& documents;
  const facts::semantic_relations::SemanticRelationStore& semantic_store;
  const config::MemoryIndexSnapshot* snapshot = nullptr;
};

// One prepared query of a store, borrowed for the call.
struct PreparedQueryRequest {
  const query::query_plan::PreparedQuery& prepared;
  // At most this many hits.
  uint64_t top_k = 10;
  // Filter pairs, all of which must hold (none: no filter).
  const std::map<std::string, std::string>& filters;
  // The caller's allow-list; null: no list.
  const query::DocIdSet* allowed_ids = nullptr;
  // When it owns allowed_ids: tells queries with the very same list apart from others without
  // reading the list.
  std::shared_ptr<const query::DocIdSet> shared_allowed = nullptr;
};

// Runs one prepared query against a store's snapshot: decides which documents the query may see
// (the request's filter pairs and allow-list; superseded documents held back unless the query
// asks about history), asks the snapshot's engine and annotates the hits with their semantic
// state, at most top_k of them. No snapshot gives the empty output. Changes no input.
Result<index::model::QueryOutput> execute_prepared_on_snapshot_parts(
    const SnapshotParts& parts, const PreparedQueryRequest& request);

}  // namespace kelvarin::pipeline::persistence
