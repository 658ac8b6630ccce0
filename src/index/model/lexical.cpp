#include "index/model/lexical.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json.hpp"
#include "fulltext/document.hpp"
#include "fulltext/error.hpp"
#include "fulltext/merge.hpp"
#include "fulltext/segment.hpp"
#include "index/build.hpp"
#include "index/helpers.hpp"
#include "index/model/global_stats.hpp"
#include "query/query_terms.hpp"
#include "text/quiset_query.hpp"

namespace kelvarin::index::model {

namespace {

constexpr float kHeadingsBoost = 1.4f;
constexpr float kImportantTermsBoost = 2.0f;
constexpr float kEntitiesBoost = 2.4f;
constexpr float kTemporalTermsBoost = 1.1f;
constexpr float kSemanticTagsBoost = 5.0f;

constexpr std::string_view kFingerprintPrefix = "sha256:";

// A full-text folder holds the documents' text: a new one is the owner's only.
Status ensure_directory(const std::string& directory) {
  return common::files::create_private_directories(directory);
}

// Whether the directory has any entry.
Result<bool> has_entries(const std::string& directory) {
  DIR* d = ::opendir(directory.c_str());
  if (d == nullptr) return Error::from_errno(errno, fmt::format("listing {}", directory));
  bool any = false;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      any = true;
      break;
    }
  }
  const int err = errno;
  ::closedir(d);
  if (!any && err != 0) return Error::from_errno(err, fmt::format("listing {}", directory));
  return any;
}

// The ten field handles, in schema order.
using FieldHandles = std::array<fulltext::Field, std::size(build::kLexicalFieldNames)>;

// The handles of the ten fields, looked up by name in `schema`.
Result<FieldHandles> field_handles(const fulltext::Schema& schema) {
  FieldHandles handles;
  for (size_t i = 0; i < handles.size(); ++i) {
    KELVARIN_ASSIGN_OR_RETURN(handles[i], schema.get_field(build::kLexicalFieldNames[i]));
  }
  return handles;
}

fulltext::Document library_document(const LexicalDocument& d, const FieldHandles& f) {
  fulltext::Document doc;
  doc.add_text(f[0], d.doc_id);
  doc.add_text(f[1], d.content);
  doc.add_text(f[2], d.headings);
  doc.add_text(f[3], d.important_terms);
  doc.add_text(f[4], d.entities);
  doc.add_text(f[5], d.temporal_terms);
  doc.add_text(f[6], d.semantic_tags);
  doc.add_text(f[7], d.subword_content);
  return doc;
}

Result<LexicalIndex> with_field_handles(fulltext::Index index, fulltext::IndexReader reader) {
  KELVARIN_ASSIGN_OR_RETURN(FieldHandles h, field_handles(index.schema()));
  return LexicalIndex{std::move(index),
                      std::move(reader),
                      h[0],
                      h[1],
                      h[2],
                      h[3],
                      h[4],
                      h[5],
                      h[6],
                      h[7],
                      h[8],
                      h[9]};
}

// Adds every document, in order, merges them into one segment and commits once with the
// fingerprint as the commit metadata.
Status populate(fulltext::IndexWriter& writer, const fulltext::Schema& schema,
                std::span<const LexicalDocument> documents, const std::string& fingerprint) {
  KELVARIN_ASSIGN_OR_RETURN(FieldHandles handles, field_handles(schema));
  // In batches, so that the analysis runs on several threads while the tokens of only a batch
  // are held at once.
  constexpr size_t kBatch = 256;
  std::vector<fulltext::Document> batch;
  batch.reserve(std::min(kBatch, documents.size()));
  for (size_t start = 0; start < documents.size(); start += kBatch) {
    batch.clear();
    const size_t size = std::min(kBatch, documents.size() - start);
    for (const LexicalDocument& d : documents.subspan(start, size))
      batch.push_back(library_document(d, handles));
    KELVARIN_TRY_STATUS(writer.add_documents(batch));
  }
  KELVARIN_TRY_STATUS(writer.merge_all());
  KELVARIN_TRY_STATUS(writer.commit(fingerprint));
  // The commit stands; files of older commits go at the next write.
  if (const auto& warning = writer.cleanup_warning()) {
    std::fprintf(stderr, "warning: %s\n",
                 common::json::escape_for_display(warning->to_string()).c_str());
  }
  return ok_status();
}

void warn_damaged(const std::string& directory, const Error& damage) {
  std::fprintf(stderr, "warning: the full-text index in %s is damaged and is rebuilt: %s\n",
               common::json::escape_for_display(directory).c_str(),
               common::json::escape_for_display(damage.to_string()).c_str());
}

// The fingerprint of a build's documents, hashed on a thread of its own while the build goes on
// and waited for where it is first read: to tell whether a directory holds those documents
// already, and in the commit. Whatever `hash` reads must outlive this (its destruction waits for
// the hash to end).
class PendingFingerprint {
 public:
  explicit PendingFingerprint(std::string ready) { set(std::move(ready)); }
  explicit PendingFingerprint(std::function<std::string()> hash) {
    try {
      value_ = std::async(std::launch::async, hash).share();
    } catch (const std::system_error&) {  // no thread to be had: hashed here, at once
      set(hash());
    }
  }
  const std::string& get() const { return value_.get(); }

 private:
  void set(std::string value) {
    std::promise<std::string> made;
    made.set_value(std::move(value));
    value_ = made.get_future().share();
  }
  std::shared_future<std::string> value_;
};

// The open-or-create step of a directory build; runs under the directory's writer lock.
Result<write_lock::OpenedIndex> open_or_create_directory_index(
    const std::string& directory, const fulltext::Schema& schema,
    const PendingFingerprint& fingerprint, bool verify_kept) {
  KELVARIN_TRY_STATUS(ensure_directory(directory));
  bool rebuild = false;
  auto opened = fulltext::Index::open_in_dir(directory);
  if (!opened.ok()) {
    KELVARIN_ASSIGN_OR_RETURN(bool occupied, has_entries(directory));
    if (occupied) {
      // An index of another format version, or a damaged one, is ours to replace; anything else
      // that is not an index is someone else's and stays untouched.
      if (fulltext::is_kind(opened.error(), fulltext::ErrorKind::kCorrupt)) {
        warn_damaged(directory, opened.error());
      } else if (!fulltext::is_kind(opened.error(), fulltext::ErrorKind::kFormatVersion)) {
        return std::move(opened).error();
      }
      rebuild = true;
    }
  } else {
    const fulltext::Schema& found = opened->schema();
    if (found.has_field("semantic_tags") && found.has_field("subword_content") &&
        opened->commit_metadata() == fingerprint.get()) {
      build::register_lexical_analyzers(*opened);
      const bool interrupted = opened->found_unfinished_writes();
      Status checked = ok_status();
      if (verify_kept || interrupted) checked = opened->verify();
      if (checked.ok()) {
        if (interrupted) {
          // Checked once; without the leftovers the next reuse opens without checking. Best
          // effort: leftovers that stay only mean another check.
          auto cleaner = opened->writer(kDirectoryWriterBudget);
          if (cleaner.ok()) (void)cleaner->garbage_collect_files();
        }
        return write_lock::OpenedIndex{std::move(*opened), true};
      }
      if (!fulltext::is_kind(checked.error(), fulltext::ErrorKind::kCorrupt)) {
        return std::move(checked).error();
      }
      warn_damaged(directory, checked.error());
    }
    rebuild = true;
  }
  if (rebuild) {
    KELVARIN_TRY_STATUS(remove_lexical_directory(directory));
    KELVARIN_TRY_STATUS(ensure_directory(directory));
  }
  KELVARIN_ASSIGN_OR_RETURN(fulltext::Index created,
                            fulltext::Index::create_in_dir(directory, schema));
  build::register_lexical_analyzers(created);
  return write_lock::OpenedIndex{std::move(created), false};
}

// The records in byte order of their ids (stable).
template <typename Map>
std::vector<const records::DocRecord*> sorted_records(const Map& records) {
  std::vector<const records::DocRecord*> sorted;
  sorted.reserve(records.size());
  for (const auto& entry : records)
    sorted.push_back(&entry.second);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const records::DocRecord* a, const records::DocRecord* b) {
                     return a->doc_id < b->doc_id;
                   });
  return sorted;
}

std::vector<LexicalDocument> documents_of(std::span<const records::DocRecord* const> sorted) {
  std::vector<LexicalDocument> documents;
  documents.reserve(sorted.size());
  for (const records::DocRecord* record : sorted)
    documents.push_back(build::lexical_document(*record));
  return documents;
}

template <typename Map>
std::vector<LexicalDocument> sorted_documents(const Map& records) {
  return documents_of(sorted_records(records));
}

constexpr char kFieldEnd = static_cast<char>(0xFF);

// lexical_fingerprint of the records' full-text documents (build::lexical_document), hashed
// from the records without making the documents: the same bytes, field by field.
std::string records_fingerprint(std::span<const records::DocRecord* const> sorted) {
  common::hash::Sha256 h;
  std::string bytes = std::to_string(fulltext::kFormatVersion);
  bytes.push_back(kFieldEnd);
  h.update(bytes);
  // One document's bytes, joined in a buffer that is reused, and hashed at once.
  auto joined = [&](auto&& each) {
    bool first = true;
    each([&](std::string_view value) {
      if (!first) bytes.push_back(' ');
      bytes.append(value);
      first = false;
    });
    bytes.push_back(kFieldEnd);
  };
  for (const records::DocRecord* record : sorted) {
    const auto& chunks = record->section_chunks;
    bytes.clear();
    for (int twice = 0; twice < 2; ++twice) {  // before the fields, and as the first field
      bytes.append(record->doc_id);
      bytes.push_back(kFieldEnd);
    }
    const size_t content_begin = bytes.size();
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (i > 0) bytes.push_back('\n');
      bytes.append(chunks[i].content);
    }
    bytes.push_back(kFieldEnd);
    const size_t content_end = bytes.size();
    joined([&](auto&& put) {
      for (const records::SectionChunk& chunk : chunks)
        put(chunk.heading);
    });
    joined([&](auto&& put) {
      for (const records::SectionChunk& chunk : chunks) {
        for (const std::string& term : chunk.important_terms)
          put(term);
      }
    });
    joined([&](auto&& put) {
      for (const records::SectionChunk& chunk : chunks) {
        for (const std::string& entity : chunk.key_entities)
          put(entity);
      }
    });
    joined([&](auto&& put) {
      for (const std::string& term : record->temporal_terms)
        put(term);
    });
    joined([&](auto&& put) {
      for (const std::string& tag : build::semantic_tag_phrases(*record))
        put(tag);
    });
    // The subword field repeats the content.
    bytes.append(bytes, content_begin, content_end - content_begin);
    h.update(bytes);
  }
  return std::string(kFingerprintPrefix) + h.finish_hex();
}

fulltext::Index new_template_index() {
  fulltext::Index index = fulltext::Index::create_in_ram(build::lexical_schema());
  build::register_lexical_analyzers(index);
  return index;
}

}  // namespace

std::string lexical_fingerprint(std::span<const LexicalDocument> documents) {
  common::hash::Sha256 h;
  const char separator = static_cast<char>(0xFF);
  auto put = [&](std::string_view value) {
    h.update(value);
    h.update(&separator, 1);
  };
  put(std::to_string(fulltext::kFormatVersion));
  for (const LexicalDocument& d : documents) {
    put(d.doc_id);
    for (const std::string* value :
         {&d.doc_id, &d.content, &d.headings, &d.important_terms, &d.entities, &d.temporal_terms,
          &d.semantic_tags, &d.subword_content}) {
      put(*value);
    }
  }
  return std::string(kFingerprintPrefix) + h.finish_hex();
}

Result<LexicalIndex> open_lexical_index(const std::string& directory,
                                        std::string_view fingerprint) {
  KELVARIN_TRY_STATUS(check_lexical_directory_path(directory));
  Result<fulltext::Index> opened = fulltext::Index::open_in_dir(directory);
  if (!opened.ok()) {
    if (fulltext::is_kind(opened.error(), fulltext::ErrorKind::kCorrupt)) {
      return Error(ErrorCode::kCorrupt, opened.error().message());
    }
    return Error(ErrorCode::kNotFound, opened.error().message());
  }
  const fulltext::Schema& found = opened->schema();
  if (!found.has_field("semantic_tags") || !found.has_field("subword_content") ||
      opened->commit_metadata() != fingerprint) {
    return Error(ErrorCode::kNotFound,
                 fmt::format("the full-text index in {} is of other documents", directory));
  }
  if (Status checked = opened->verify(); !checked.ok()) {
    return Error(ErrorCode::kCorrupt, checked.error().message());
  }
  build::register_lexical_analyzers(*opened);
  KELVARIN_ASSIGN_OR_RETURN(fulltext::IndexReader reader, opened->reader());
  return with_field_handles(std::move(*opened), std::move(reader));
}

Status remove_lexical_directory(const std::string& directory) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto failed = [&] {
    return Error::from_errno(ec.value(), fmt::format("removing {}", directory));
  };
  if (!fs::is_directory(fs::symlink_status(directory, ec))) {
    if (ec && ec != std::errc::no_such_file_or_directory) return failed();
    ec.clear();
    fs::remove(directory, ec);  // a file or a link in its place goes whole
    return ec ? failed() : ok_status();
  }
  const fs::path commit = fs::path(directory) / fulltext::kCommitFileName;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  if (ec) return failed();
  for (const fs::path& entry : entries) {
    if (entry != commit) fs::remove_all(entry, ec);
    if (ec) return failed();
  }
  fs::remove_all(directory, ec);
  return ec ? failed() : ok_status();
}

Status verify_lexical_index(const std::string& directory) {
  KELVARIN_TRY_STATUS(check_lexical_directory_path(directory));
  Result<fulltext::Index> opened = fulltext::Index::open_in_dir(directory);
  Status checked = opened.ok() ? opened->verify() : Status(opened.error());
  if (!checked.ok() && fulltext::is_kind(checked.error(), fulltext::ErrorKind::kCorrupt)) {
    return Error(ErrorCode::kCorrupt, checked.error().message());
  }
  return checked;
}

Status check_lexical_directory_path(const std::string& directory) {
  auto refuse = [&](std::string_view why) {
    return Error(fmt::format("refusing the full-text index directory {}: {}", directory, why));
  };
  const bool absolute = !directory.empty() && directory.front() == '/';
  std::string prefix = absolute ? "/" : "";
  bool checking = true;  // until a component is missing: nothing below it exists yet
  size_t i = 0;
  while (i <= directory.size()) {
    size_t j = directory.find('/', i);
    if (j == std::string::npos) j = directory.size();
    std::string_view part = std::string_view(directory).substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    if (part == "..") return refuse("the path has a \"..\" component");
    if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
    prefix.append(part);
    if (!checking) continue;
    struct stat st;
    if (::lstat(prefix.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        checking = false;
        continue;
      }
      return Error::from_errno(errno, fmt::format("checking {}", prefix));
    }
    if (S_ISLNK(st.st_mode)) return refuse(fmt::format("{} is a symbolic link", prefix));
  }
  return ok_status();
}

Result<fulltext::Index> populate_lexical_documents(std::span<const LexicalDocument> documents) {
  fulltext::Index index = new_template_index();
  const std::string fingerprint = lexical_fingerprint(documents);
  const fulltext::Schema schema = index.schema();
  KELVARIN_TRY_STATUS(write_lock::with_guarded_index_writer(
      index, std::nullopt, kMemoryWriterBudget, nullptr, [&](fulltext::IndexWriter& writer) {
        return populate(writer, schema, documents, fingerprint);
      }));
  return index;
}

namespace {

// Adds the documents through the writer of `index` and commits them with their fingerprint.
using FillStep = std::function<Status(fulltext::IndexWriter&, const fulltext::Index& index)>;

// The directory build: `fill` runs unless the directory already holds the index of the documents
// `fingerprint` names.
Result<LexicalIndex> build_in_directory(const std::string& directory,
                                        const PendingFingerprint& fingerprint, const FillStep& fill,
                                        const LexicalBuildOptions& options) {
  fulltext::Index index = new_template_index();
  KELVARIN_TRY_STATUS(check_lexical_directory_path(directory));
  KELVARIN_TRY_STATUS(write_lock::with_guarded_index_writer(
      index, directory, kDirectoryWriterBudget,
      [&](const std::string& dir, const fulltext::Schema& schema) {
        return open_or_create_directory_index(dir, schema, fingerprint, options.verify_kept);
      },
      // The writer belongs to the directory index that replaced the template by now.
      [&](fulltext::IndexWriter& writer) { return fill(writer, index); }, options.guarded));
  build::register_lexical_analyzers(index);
  KELVARIN_ASSIGN_OR_RETURN(fulltext::IndexReader reader, index.reader());
  return with_field_handles(std::move(index), std::move(reader));
}

// build_in_directory of the documents (sorted by doc id) that `make_documents` makes: they are
// made only when the directory is written, and committed with their own fingerprint (computed
// then unless `from_documents` says `fingerprint` was computed from them).
Result<LexicalIndex> build_documents_in_directory(
    const std::string& directory, const PendingFingerprint& fingerprint,
    const std::function<std::vector<LexicalDocument>()>& make_documents, bool from_documents,
    const LexicalBuildOptions& options) {
  std::optional<std::vector<LexicalDocument>> documents;
  std::string written;
  return build_in_directory(
      directory, fingerprint,
      [&](fulltext::IndexWriter& writer, const fulltext::Index& index) {
        if (!documents) {
          documents = make_documents();
          written = from_documents ? fingerprint.get() : lexical_fingerprint(*documents);
        }
        return populate(writer, index.schema(), *documents, written);
      },
      options);
}

// The read-only use of a directory: its index when it is intact and of the documents
// `fingerprint` names, else none (after a warning when the directory's index is damaged or
// refused rather than missing or of other documents).
std::optional<LexicalIndex> open_kept_index(const std::string& directory,
                                            std::string_view fingerprint) {
  Result<LexicalIndex> opened = open_lexical_index(directory, fingerprint);
  if (opened.ok()) return std::move(opened).value();
  if (opened.error().code() != ErrorCode::kNotFound) {
    std::fprintf(stderr,
                 "warning: the full-text index in %s is not usable and is read from memory "
                 "instead: %s\n",
                 common::json::escape_for_display(directory).c_str(),
                 common::json::escape_for_display(opened.error().to_string()).c_str());
  }
  return std::nullopt;
}

Result<LexicalIndex> build_in_memory(std::span<const LexicalDocument> documents) {
  KELVARIN_ASSIGN_OR_RETURN(fulltext::Index index, populate_lexical_documents(documents));
  build::register_lexical_analyzers(index);
  KELVARIN_ASSIGN_OR_RETURN(fulltext::IndexReader reader, index.reader());
  return with_field_handles(std::move(index), std::move(reader));
}

// With a directory, whether it is current is decided from the records' fingerprint, without
// making their documents.
Result<LexicalIndex> build_from_records(std::span<const records::DocRecord* const> sorted,
                                        const std::optional<std::string>& directory,
                                        const LexicalBuildOptions& options) {
  if (!directory) return build_in_memory(documents_of(sorted));
  if (options.access == LexicalDirectoryAccess::kReadOnly) {
    if (std::optional<LexicalIndex> kept =
            open_kept_index(*directory, records_fingerprint(sorted))) {
      return std::move(*kept);
    }
    return build_in_memory(documents_of(sorted));
  }
  const PendingFingerprint fingerprint([&sorted] { return records_fingerprint(sorted); });
  return build_documents_in_directory(
      *directory, fingerprint, [&] { return documents_of(sorted); }, false, options);
}

// Where each document of a rebuild comes from: copied from the base, or analysed (`added`).
struct SplicePlan {
  std::vector<fulltext::Document> added;
  std::vector<fulltext::DocSource> order;
};

// The plan of a rebuild of the records (sorted by doc id) from `base`: a record keeps its base
// document unless `changed` names it or base has none of its id.
Result<SplicePlan> plan_splice(const fulltext::Searcher& base, const fulltext::Field base_doc_id,
                               const fulltext::Schema& schema,
                               std::span<const records::DocRecord* const> sorted,
                               const std::set<std::string>& changed) {
  std::unordered_map<std::string, fulltext::DocSource> in_base;
  for (uint32_t segment = 0; segment < base.num_segments(); ++segment) {
    const fulltext::SegmentReader& reader = base.segment(segment);
    for (uint32_t doc = 0; doc < reader.max_doc(); ++doc) {
      KELVARIN_ASSIGN_OR_RETURN(fulltext::Document stored, reader.stored_document(doc));
      if (const std::string* id = stored.first(base_doc_id))
        in_base.insert_or_assign(*id, fulltext::DocSource{segment, doc});
    }
  }
  KELVARIN_ASSIGN_OR_RETURN(FieldHandles handles, field_handles(schema));
  const auto fresh = static_cast<uint32_t>(base.num_segments());
  SplicePlan plan;
  plan.order.reserve(sorted.size());
  for (const records::DocRecord* record : sorted) {
    auto found = in_base.find(record->doc_id);
    if (found != in_base.end() && !changed.contains(record->doc_id)) {
      plan.order.push_back(found->second);
      continue;
    }
    plan.order.push_back(fulltext::DocSource{fresh, static_cast<uint32_t>(plan.added.size())});
    plan.added.push_back(library_document(build::lexical_document(*record), handles));
  }
  return plan;
}

// Splices the plan's documents through the writer and commits them with the fingerprint.
Status splice(fulltext::IndexWriter& writer, const fulltext::Searcher& base, const SplicePlan& plan,
              const PendingFingerprint& fingerprint) {
  KELVARIN_TRY_STATUS(writer.splice(base, plan.added, plan.order));
  KELVARIN_TRY_STATUS(writer.commit(fingerprint.get()));
  if (const auto& warning = writer.cleanup_warning()) {
    std::fprintf(stderr, "warning: %s\n",
                 common::json::escape_for_display(warning->to_string()).c_str());
  }
  return ok_status();
}

Result<LexicalIndex> rebuild_in_memory(const LexicalIndex& base,
                                       std::span<const records::DocRecord* const> sorted,
                                       const std::set<std::string>& changed,
                                       const PendingFingerprint& fingerprint) {
  fulltext::Index index = new_template_index();
  const fulltext::Searcher searcher = base.reader.searcher();
  KELVARIN_ASSIGN_OR_RETURN(
      SplicePlan plan, plan_splice(searcher, base.doc_id_field, index.schema(), sorted, changed));
  KELVARIN_TRY_STATUS(write_lock::with_guarded_index_writer(
      index, std::nullopt, kMemoryWriterBudget, nullptr,
      [&](fulltext::IndexWriter& writer) { return splice(writer, searcher, plan, fingerprint); }));
  build::register_lexical_analyzers(index);
  KELVARIN_ASSIGN_OR_RETURN(fulltext::IndexReader reader, index.reader());
  return with_field_handles(std::move(index), std::move(reader));
}

// Whether nothing is at `directory` yet: a deferred write then has nothing there to keep or
// replace.
bool nothing_at(const std::string& directory) {
  struct stat st;
  return ::lstat(directory.c_str(), &st) != 0 && errno == ENOENT;
}

Result<LexicalIndex> rebuild_from_records(const LexicalIndex& base,
                                          std::span<const records::DocRecord* const> sorted,
                                          const std::set<std::string>& changed,
                                          const std::optional<std::string>& directory,
                                          const LexicalBuildOptions& options) {
  // The fingerprint of the records' documents, hashed from the records while the splice runs:
  // what a build commits.
  const PendingFingerprint fingerprint([&sorted] { return records_fingerprint(sorted); });
  if (!directory) return rebuild_in_memory(base, sorted, changed, fingerprint);
  if (options.defer_directory_write && options.access == LexicalDirectoryAccess::kWrite) {
    KELVARIN_TRY_STATUS(check_lexical_directory_path(*directory));
    if (nothing_at(*directory)) {
      KELVARIN_ASSIGN_OR_RETURN(LexicalIndex built,
                                rebuild_in_memory(base, sorted, changed, fingerprint));
      built.deferred = std::make_shared<DeferredLexicalDirectory>();
      built.deferred->directory = *directory;
      built.deferred->options = options;
      built.deferred->options.defer_directory_write = false;
      return built;
    }
  }
  if (options.access == LexicalDirectoryAccess::kReadOnly) {
    if (std::optional<LexicalIndex> kept = open_kept_index(*directory, fingerprint.get())) {
      return std::move(*kept);
    }
    return rebuild_in_memory(base, sorted, changed, fingerprint);
  }
  const fulltext::Searcher searcher = base.reader.searcher();
  std::optional<SplicePlan> plan;
  return build_in_directory(
      *directory, fingerprint,
      [&](fulltext::IndexWriter& writer, const fulltext::Index& index) -> Status {
        if (!plan) {
          KELVARIN_ASSIGN_OR_RETURN(
              plan, plan_splice(searcher, base.doc_id_field, index.schema(), sorted, changed));
        }
        return splice(writer, searcher, *plan, fingerprint);
      },
      options);
}

}  // namespace

std::optional<std::string> lexical_index_directory(const LexicalIndex& lexical) {
  if (lexical.deferred) return lexical.deferred->directory;
  return lexical.index.directory();
}

Status write_deferred_lexical_directory(const LexicalIndex& lexical) {
  if (!lexical.deferred) return ok_status();
  DeferredLexicalDirectory& deferred = *lexical.deferred;
  std::lock_guard lock(deferred.mu);
  if (deferred.written) return ok_status();
  // Every document of the index in its order: the splice copies the segment as it is.
  const fulltext::Searcher searcher = lexical.reader.searcher();
  SplicePlan plan;
  for (uint32_t segment = 0; segment < searcher.num_segments(); ++segment) {
    for (uint32_t doc = 0; doc < searcher.segment(segment).max_doc(); ++doc)
      plan.order.push_back(fulltext::DocSource{segment, doc});
  }
  const PendingFingerprint fingerprint(lexical.reader.commit_metadata());
  KELVARIN_ASSIGN_OR_RETURN(const LexicalIndex written,
                            build_in_directory(
                                deferred.directory, fingerprint,
                                [&](fulltext::IndexWriter& writer, const fulltext::Index&) {
                                  return splice(writer, searcher, plan, fingerprint);
                                },
                                deferred.options));
  deferred.written = true;
  return ok_status();
}

Result<LexicalIndex> build_lexical_index_from_documents(std::vector<LexicalDocument> documents,
                                                        const std::optional<std::string>& directory,
                                                        const LexicalBuildOptions& options) {
  std::stable_sort(
      documents.begin(), documents.end(),
      [](const LexicalDocument& a, const LexicalDocument& b) { return a.doc_id < b.doc_id; });
  if (!directory) return build_in_memory(documents);
  if (options.access == LexicalDirectoryAccess::kReadOnly) {
    if (std::optional<LexicalIndex> kept =
            open_kept_index(*directory, lexical_fingerprint(documents))) {
      return std::move(*kept);
    }
    return build_in_memory(documents);
  }
  const PendingFingerprint fingerprint(lexical_fingerprint(documents));
  return build_documents_in_directory(
      *directory, fingerprint, [&] { return std::move(documents); }, true, options);
}

Result<LexicalIndex> build_lexical_index(
    const std::unordered_map<std::string, records::DocRecord>& records,
    const std::optional<std::string>& directory, const LexicalBuildOptions& options) {
  return build_from_records(sorted_records(records), directory, options);
}

Result<LexicalIndex> build_lexical_index(const records::RecordMap& records,
                                         const std::optional<std::string>& directory,
                                         const LexicalBuildOptions& options) {
  return build_from_records(sorted_records(records), directory, options);
}

Result<LexicalIndex> rebuild_lexical_index(
    const LexicalIndex& base, const std::unordered_map<std::string, records::DocRecord>& records,
    const std::set<std::string>& changed, const std::optional<std::string>& directory,
    const LexicalBuildOptions& options) {
  return rebuild_from_records(base, sorted_records(records), changed, directory, options);
}

Result<LexicalIndex> rebuild_lexical_index(const LexicalIndex& base,
                                           const records::RecordMap& records,
                                           const std::set<std::string>& changed,
                                           const std::optional<std::string>& directory,
                                           const LexicalBuildOptions& options) {
  return rebuild_from_records(base, sorted_records(records), changed, directory, options);
}

Result<LexicalIndex> build_lexical_index(std::span<const records::DocRecord* const> sorted,
                                         const std::optional<std::string>& directory,
                                         const LexicalBuildOptions& options) {
  return build_from_records(sorted, directory, options);
}

Result<LexicalIndex> rebuild_lexical_index(const LexicalIndex& base,
                                           std::span<const records::DocRecord* const> sorted,
                                           const std::set<std::string>& changed,
                                           const std::optional<std::string>& directory,
                                           const LexicalBuildOptions& options) {
  return rebuild_from_records(base, sorted, changed, directory, options);
}

Result<fulltext::Index> populate_lexical_index(
    const std::unordered_map<std::string, records::DocRecord>& records) {
  return populate_lexical_documents(sorted_documents(records));
}

Result<fulltext::Index> populate_lexical_index(const records::RecordMap& records) {
  return populate_lexical_documents(sorted_documents(records));
}

// ---- query ------------------------------------------------------------------------------------

Result<fulltext::Query> build_lexical_query(const LexicalIndex& lexical,
                                            std::string_view query_text) {
  std::vector<std::string> tags;
  if (text::quiset_query::TOVRIN_ENABLED.load(std::memory_order_relaxed)) {
    const std::string_view texts[] = {query_text};
    std::vector<text::quiset_query::QueryTags> analysed =
        text::quiset_query::analyze_query_tags(texts);
    if (!analysed.empty()) {
      tags = std::move(analysed[0].first);
      tags.insert(tags.end(), std::make_move_iterator(analysed[0].second.begin()),
                  std::make_move_iterator(analysed[0].second.end()));
    }
  }

  fulltext::QueryParser parser(
      lexical.index.schema(),
      {lexical.content_field, lexical.headings_field, lexical.important_terms_field,
       lexical.entities_field, lexical.temporal_terms_field, lexical.semantic_tags_field},
      lexical.index.analyzers());
  parser.set_field_boost(lexical.headings_field, kHeadingsBoost);
  parser.set_field_boost(lexical.important_terms_field, kImportantTermsBoost);
  parser.set_field_boost(lexical.entities_field, kEntitiesBoost);
  parser.set_field_boost(lexical.temporal_terms_field, kTemporalTermsBoost);
  parser.set_field_boost(lexical.semantic_tags_field, kSemanticTagsBoost);
  parser.set_conjunction_by_default(false);

  // The stemmed text holds only lower-case words and single spaces, so nothing the user typed
  // reaches the parser as query syntax.
  const std::string stemmed = build::stem_query_porter(query_text);
  Result<fulltext::Query> parsed = build::parse_lexical_text(parser, stemmed);
  if (!parsed.ok()) {
    const std::string sanitized = helpers::sanitize_bm25_query(stemmed);
    if (sanitized.empty()) return std::move(parsed).error();
    parsed = build::parse_lexical_text(parser, sanitized);
    if (!parsed.ok()) return std::move(parsed).error();
  }

  std::vector<fulltext::Query::Clause> clauses =
      build::lexical_word_clauses(stemmed, lexical.semantic_tags_field, lexical.content_field);
  const bool has_word_clauses = !clauses.empty();
  std::optional<fulltext::Query> tag_query =
      build::tovrin_tags_query(tags, lexical.semantic_tags_field, lexical.index.analyzers());
  if (!has_word_clauses && !tag_query) return std::move(parsed).value();
  clauses.push_back({fulltext::Occur::kShould, std::move(parsed).value()});
  if (tag_query) {
    clauses.push_back({fulltext::Occur::kShould,
                       fulltext::Query::boost(std::move(*tag_query), kSemanticTagsBoost)});
  }
  return fulltext::Query::boolean(std::move(clauses));
}

namespace {

// The composite query of the text, from the process-wide cache or built and cached.
Result<fulltext::Query> cached_lexical_query(const LexicalIndex& lexical,
                                             std::string_view query_text) {
  query::query_terms::ParsedLexicalQueryCache& cache =
      query::query_terms::PARSED_LEXICAL_QUERY_CACHE();
  if (std::optional<fulltext::Query> built = cache.get(query_text)) return std::move(*built);
  KELVARIN_ASSIGN_OR_RETURN(fulltext::Query fresh, build_lexical_query(lexical, query_text));
  cache.insert(std::string(query_text), fresh);
  return fresh;
}

// The query's built form required together with the documents of `ids`, the term-set clause
// weighing `weight`.
fulltext::Query restricted_query(const LexicalIndex& lexical, fulltext::Query built,
                                 std::vector<std::string> ids, float weight) {
  fulltext::Query documents = fulltext::Query::term_set(lexical.doc_id_field, std::move(ids));
  if (weight != 1.0f) documents = fulltext::Query::boost(std::move(documents), weight);
  return fulltext::Query::boolean(
      {{fulltext::Occur::kMust, std::move(built)}, {fulltext::Occur::kMust, std::move(documents)}});
}

Result<LexicalScores> search_lexical(const LexicalIndex& lexical, const fulltext::Query& query,
                                     size_t limit, const GlobalBm25Statistics* global_statistics) {
  const fulltext::Searcher searcher = lexical.reader.searcher();
  KELVARIN_ASSIGN_OR_RETURN(std::vector<fulltext::ScoredDoc> hits,
                            searcher.search(query, limit, global_statistics));
  LexicalScores scores;
  scores.reserve(hits.size());
  for (const fulltext::ScoredDoc& hit : hits) {
    KELVARIN_ASSIGN_OR_RETURN(fulltext::Document stored, searcher.doc(hit.address));
    const std::string* id = stored.first(lexical.doc_id_field);
    if (id == nullptr) continue;
    scores.insert_or_assign(*id, hit.score);
  }
  return scores;
}

}  // namespace

Result<LexicalScores> lexical_bm25_with_doc_filter(
    const LexicalIndex* lexical, std::string_view query_text, size_t limit,
    const GlobalBm25Statistics* global_statistics,
    const std::unordered_set<std::string>* doc_filter) {
  if (lexical == nullptr) return LexicalScores{};
  KELVARIN_ASSIGN_OR_RETURN(fulltext::Query built, cached_lexical_query(*lexical, query_text));
  if (doc_filter == nullptr) return search_lexical(*lexical, built, limit, global_statistics);
  if (doc_filter->empty()) return LexicalScores{};
  // The term-set clause scores 1.0 and required clauses add up: a filtered hit keeps its
  // unfiltered score plus 1.0.
  std::vector<std::string> ids(doc_filter->begin(), doc_filter->end());
  return search_lexical(*lexical,
                        restricted_query(*lexical, std::move(built), std::move(ids), 1.0f), limit,
                        global_statistics);
}

Result<LexicalScores> lexical_bm25_within(const LexicalIndex* lexical, std::string_view query_text,
                                          size_t limit,
                                          const GlobalBm25Statistics* global_statistics,
                                          std::vector<std::string> doc_ids) {
  if (lexical == nullptr || doc_ids.empty()) return LexicalScores{};
  KELVARIN_ASSIGN_OR_RETURN(fulltext::Query built, cached_lexical_query(*lexical, query_text));
  // The term-set clause weighs nothing, so a hit scores what it scores unrestricted.
  return search_lexical(*lexical,
                        restricted_query(*lexical, std::move(built), std::move(doc_ids), 0.0f),
                        limit, global_statistics);
}

// A member of the statistics, defined here beside the index it reads, so that the statistics
// need no more than the name of LexicalIndex.
GlobalBm25Statistics GlobalBm25Statistics::from_lexical_indexes(
    std::span<const LexicalIndex* const> indexes, uint64_t generation) {
  SearcherList searchers;
  for (const LexicalIndex* lexical : indexes) {
    if (lexical == nullptr) continue;
    searchers.push_back(std::make_shared<const fulltext::Searcher>(lexical->reader.searcher()));
  }
  return from_searchers(std::move(searchers), generation);
}

}  // namespace kelvarin::index::model
