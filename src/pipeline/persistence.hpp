// The store's names for the crash-safe writer and its output-path guard, which live in
// common/atomic_write.hpp so that every layer can write state files; and the rebuild of a stored
// source document from its record.
#pragma once

#include <string>
#include <string_view>

#include "common/atomic_write.hpp"

namespace kelvarin::index::model {
struct DocRecord;
}  // namespace kelvarin::index::model
namespace kelvarin::source {
struct SourceDocument;
}  // namespace kelvarin::source

namespace kelvarin::pipeline::persistence {

inline Status write_bytes_file_atomic_with_permissions(const std::string& path,
                                                       std::string_view bytes, bool owner_only) {
  return common::atomic_write::write_bytes_file_atomic_with_permissions(path, bytes, owner_only);
}

inline Status ensure_safe_output_path(const std::string& path) {
  return common::atomic_write::ensure_safe_output_path(path);
}

// The source document a record was made from: identity, content, group, headings, links
// (`doc_links`), timestamp, length, author, filters and key phrases copied; `concept` is the
// first heading when there is one (even an empty one), else `probable_topic`, else `doc_id`.
source::SourceDocument source_document_from_record(const index::model::DocRecord& record);

}  // namespace kelvarin::pipeline::persistence
