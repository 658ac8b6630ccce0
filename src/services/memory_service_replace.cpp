// Replacing a whole family of stored documents by a new set in one step: the documents of one
// source group (a metadata key and value), published at once, and the project's Markdown pages,
// left for the writer's next publication. Members missing from the new set are removed. Neither
// touches the superseded pairs or the request fingerprints.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "pipeline/build.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"

namespace kelvarin::services {

namespace {

using records::source::SourceDocument;

// Whether the document's metadata holds `key` with exactly `value`.
bool replace_in_group(const SourceDocument& document, std::string_view key,
                      std::string_view value) {
  const auto found = document.filters.find(std::string(key));
  return found != document.filters.end() && found->second == value;
}

// A project page: its source is its id, and its id, read as a path, ends in ".md" (lower case).
bool replace_is_page(const SourceDocument& document) {
  return document.source == document.doc_id &&
         std::filesystem::path(document.doc_id).extension() == ".md";
}

std::set<std::string> replace_ids_of(const std::vector<SourceDocument>& documents) {
  std::set<std::string> ids;
  for (const SourceDocument& document : documents)
    ids.insert(document.doc_id);
  return ids;
}

// The fields of a document that the store keeps as given, all but the text and the filters.
auto replace_plain_fields(const SourceDocument& d) {
  return std::tie(d.doc_id, d.source, d.concept_, d.group_id, d.headings, d.links, d.timestamp,
                  d.doc_length, d.author_agent, d.key_phrases, d.key_phrase_extraction_hash);
}

// Whether upserting `document` would leave `stored` as it is: the store keeps its stamp for a
// document of the same source, text and timestamp, so the two must be equal but for that stamp.
// Compared field by field, so that no text is copied.
bool replace_held_as_is(const SourceDocument& stored, const SourceDocument& document) {
#if defined(__GLIBCXX__) && defined(__x86_64__)
  // A tripwire for a field added to the document (its size on this platform).
  static_assert(sizeof(SourceDocument) == 408,
                "a field added to SourceDocument must be compared in replace_held_as_is");
#endif
  const std::string_view stamp_key = pipeline::build::kRecordedAtFilter;
  if (stored.filters.find(std::string(stamp_key)) == stored.filters.end()) return false;
  if (stored.content != document.content ||
      replace_plain_fields(stored) != replace_plain_fields(document)) {
    return false;
  }
  std::size_t others = 0;
  for (const auto& [key, value] : stored.filters) {
    if (key == stamp_key) continue;
    ++others;
    const auto given = document.filters.find(key);
    if (given == document.filters.end() || given->second != value) return false;
  }
  const bool stamped = document.filters.count(std::string(stamp_key)) != 0;
  return document.filters.size() == others + (stamped ? 1 : 0);
}

}  // namespace

Status MemoryService::replace_source_group(std::string_view key, std::string_view value,
                                           std::vector<SourceDocument> documents) {
  if (key.empty() || value.empty()) {
    return Error(ErrorCode::kInvalidArgument, "source group identity is required");
  }
  for (const SourceDocument& document : documents) {
    if (!replace_in_group(document, key, value)) {
      return Error(ErrorCode::kInvalidArgument, "source group mismatch");
    }
  }
  // Held through the flush, like every other mutation's step.
  KELVARIN_ASSIGN_OR_RETURN(WriteStep step, begin_mutation());

  const std::set<std::string> kept = replace_ids_of(documents);
  std::vector<std::string> stale;
  for (const SourceDocument* stored : reads_.store_.source_documents()) {
    if (replace_in_group(*stored, key, value) && kept.count(stored->doc_id) == 0) {
      stale.push_back(stored->doc_id);
    }
  }
  for (const std::string& id : stale) {
    drop_enrichment_for_doc(id);
    reads_.store_.remove(id);
  }
  for (SourceDocument& document : documents) {
    upsert(std::move(document));
  }
  drain_enrichment_inbox();
  return flush();
}

bool MemoryService::replace_workspace_documents(std::vector<SourceDocument> documents) {
  const std::set<std::string> kept = replace_ids_of(documents);
  // Decided before any change: the pages to remove, and which new documents equal what the store
  // holds under their id (a later upsert of the same id must not alter that).
  std::vector<std::string> gone;
  for (const SourceDocument* stored : reads_.store_.source_documents()) {
    if (kept.count(stored->doc_id) == 0 && replace_is_page(*stored)) gone.push_back(stored->doc_id);
  }
  // Every field counts, the key phrases pair by pair, and so does the store's own
  // "kelvarin_recorded_at" stamp, which a freshly built page lacks.
  std::vector<bool> unchanged(documents.size());
  for (size_t i = 0; i < documents.size(); ++i) {
    const SourceDocument* stored = reads_.store_.source_document_by_id(documents[i].doc_id);
    unchanged[i] = stored != nullptr && *stored == documents[i];
  }

  bool changed = false;
  for (const std::string& id : gone) {
    reads_.store_.remove(id);
    changed = true;
  }
  for (size_t i = 0; i < documents.size(); ++i) {
    if (unchanged[i]) continue;
    upsert(std::move(documents[i]));
    changed = true;
  }
  return changed;
}

bool MemoryService::replace_workspace_pages(const PageDocuments& pages) {
  std::set<std::string_view> kept;
  for (const auto& page : pages)
    kept.insert(page->doc_id);
  // Decided before any change, as for replace_workspace_documents.
  std::vector<std::string> gone;
  for (const SourceDocument* stored : reads_.store_.source_documents()) {
    if (kept.count(stored->doc_id) == 0 && replace_is_page(*stored)) gone.push_back(stored->doc_id);
  }
  std::vector<bool> as_is(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    const SourceDocument* stored = reads_.store_.source_document_by_id(pages[i]->doc_id);
    as_is[i] = stored != nullptr && replace_held_as_is(*stored, *pages[i]);
  }

  bool changed = false;
  for (const std::string& id : gone) {
    reads_.store_.remove(id);
    changed = true;
  }
  for (size_t i = 0; i < pages.size(); ++i) {
    if (as_is[i]) continue;
    upsert(*pages[i]);
    changed = true;
  }
  return changed;
}

}  // namespace kelvarin::services
