#include "segments/model/segment.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "common/hash.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "fulltext/error.hpp"
#include "index/build.hpp"
#include "index/memory_build.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/lexical.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/semantic_aggregate.hpp"
#include "index/write_lock.hpp"
#include "query/query_semantics/temporal_anchors.hpp"

namespace kelvarin::segments::model {

namespace {

constexpr std::string_view kLexicalDomain = "vostrel-segment-lexical-v1";

using IdSet = std::unordered_set<std::string_view>;

}  // namespace

// ---- record dates -------------------------------------------------------------------------------

RecordDates::RecordDates(const RecordDates& other) {
  std::lock_guard lock(other.mu_);
  if (other.built_.load(std::memory_order_relaxed)) {
    dates_ = other.dates_;
    built_.store(true, std::memory_order_release);
  }
}

RecordDates& RecordDates::operator=(const RecordDates& other) {
  if (this == &other) return *this;
  std::vector<common::date::Date> dates;
  bool built = false;
  {
    std::lock_guard lock(other.mu_);
    built = other.built_.load(std::memory_order_relaxed);
    if (built) dates = other.dates_;
  }
  std::lock_guard lock(mu_);
  dates_ = std::move(dates);
  built_.store(built, std::memory_order_release);
  return *this;
}

const std::vector<common::date::Date>& RecordDates::get(
    const index::model::MemoryIndex& index) const {
  if (built_.load(std::memory_order_acquire)) return dates_;
  std::lock_guard lock(mu_);
  if (built_.load(std::memory_order_relaxed)) return dates_;
  std::vector<common::date::Date> dates;
  for (const auto& [doc_id, record] : index.docs().entries()) {
    if (!record.timestamp) continue;
    if (auto date = kelvarin::query::query_semantics::parse_reference_date(*record.timestamp)) {
      dates.push_back(*date);
    }
  }
  std::sort(dates.begin(), dates.end());
  dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
  dates_ = std::move(dates);
  built_.store(true, std::memory_order_release);
  return dates_;
}

const std::vector<common::date::Date>& MemoryIndexSegment::record_dates() const {
  static const std::vector<common::date::Date> kNone;
  if (!index) return kNone;
  return dates_.get(*index);
}

MemoryIndexSegment MemoryIndexSegment::carried_over() const {
  MemoryIndexSegment copy;
  copy.segment_id = segment_id;
  copy.doc_ids = doc_ids;
  copy.index = index;
  copy.image = image;
  return copy;
}

// ---- build --------------------------------------------------------------------------------------

namespace {

class LexicalNameDigest {
 public:
  explicit LexicalNameDigest(std::string_view segment_id) {
    digest_.update(kLexicalDomain);
    digest_.update(segment_id);
  }
  void add(const records::DocRecord& record) {
    static constexpr char kZero = '\0';
    digest_.update(record.doc_id);
    digest_.update(record.content_hash);
    for (const std::string& tag : record.semantic_tags) {
      digest_.update(tag);
      digest_.update(&kZero, 1);
    }
  }
  std::string finish() { return digest_.finish_hex(); }

 private:
  common::hash::Sha256 digest_;
};

// Whether a kept full-text directory's check found it damaged: a checksum that fails, or files
// without the commit that names them. The directory is the segment's own (named by the digest of
// its records), so files without a commit are a commit lost, not someone else's files; left in
// place, every build would find it no index and go without BM25 for the segment.
bool is_damage(const Status& checked) {
  if (checked.ok()) return false;
  return checked.error().code() == ErrorCode::kCorrupt ||
         fulltext::is_kind(checked.error(), fulltext::ErrorKind::kNotAnIndex);
}

// Removes a kept full-text directory that fails its checksums or lost its commit, so that the
// build writes it anew. Opening an index checks only its commit and the structure of its files; a
// flipped byte in a posting list would otherwise be read as it is. Anything but damage is left for
// the build.
void drop_damaged_directory(const std::string& directory) {
  std::error_code error;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(directory, error))) return;
  const Status checked = index::model::verify_lexical_index(directory);
  if (!is_damage(checked)) return;
  // Under the directory's writer lock, as every write to it, and looked at again there: what was
  // read may have been another process's write in progress. Without the lock the build meets the
  // damage itself.
  auto lock = index::write_lock::PersistentIndexWriteLock::acquire(directory);
  if (!lock.ok()) return;
  const Status again = index::model::verify_lexical_index(directory);
  if (!is_damage(again)) return;
  std::fprintf(stderr, "warning: the full-text index in %s is damaged and is rebuilt: %s\n",
               common::json::escape_for_display(directory).c_str(),
               common::json::escape_for_display(again.error().to_string()).c_str());
  std::filesystem::remove_all(directory, error);
}

}  // namespace

std::string segment_lexical_directory_name(std::string_view segment_id,
                                           std::span<const records::DocRecord> records) {
  LexicalNameDigest digest(segment_id);
  for (const records::DocRecord& record : records)
    digest.add(record);
  return digest.finish();
}

std::string segment_lexical_directory_name(const MemoryIndexSegment& segment) {
  LexicalNameDigest digest(segment.segment_id);
  if (segment.index) {
    for (const std::string& doc_id : segment.doc_ids) {
      if (const records::DocRecord* found = segment.index->docs().find(doc_id)) digest.add(*found);
    }
  }
  return digest.finish();
}

namespace {

// Where a segment whose records give the directory name `name` keeps its full-text index: under
// the lexical root, or in memory without one. A damaged directory there is removed first when
// the build may write.
std::optional<std::string> lexical_directory_of(const std::string& name,
                                                const std::optional<std::string>& lexical_root,
                                                index::model::LexicalDirectoryAccess access) {
  if (!lexical_root) return std::nullopt;
  std::string directory = (std::filesystem::path(*lexical_root) / name).string();
  // A reader leaves a damaged directory as it is: the build opens only an intact one.
  if (access == index::model::LexicalDirectoryAccess::kWrite) drop_damaged_directory(directory);
  return directory;
}

// The build of a segment of the records, its index made by `make_index` from the sorted records
// and the index options.
template <typename MakeIndex>
MemoryIndexSegment build_segment(std::string segment_id, std::vector<records::DocRecord> records,
                                 const std::optional<std::string>& lexical_root,
                                 index::model::LexicalDirectoryAccess access,
                                 MakeIndex&& make_index) {
  std::stable_sort(
      records.begin(), records.end(),
      [](const records::DocRecord& a, const records::DocRecord& b) { return a.doc_id < b.doc_id; });
  MemoryIndexSegment segment;
  std::vector<std::string>& doc_ids = segment.doc_ids.edit();
  doc_ids.reserve(records.size());
  for (const records::DocRecord& record : records)
    doc_ids.push_back(record.doc_id);
  std::optional<std::string> directory;
  if (lexical_root) {
    directory = lexical_directory_of(segment_lexical_directory_name(segment_id, records),
                                     lexical_root, access);
  }
  segment.index = std::make_shared<const index::model::MemoryIndex>(
      make_index(std::move(records),
                 index::model::MemoryIndexOptions{.lexical_directory = std::move(directory),
                                                  .lexical_access = access}));
  segment.segment_id = std::move(segment_id);
  return segment;
}

}  // namespace

MemoryIndexSegment build_memory_index_segment_with_lexical_root(
    std::string segment_id, std::vector<records::DocRecord> records,
    const std::optional<std::string>& lexical_root, index::model::LexicalDirectoryAccess access) {
  return build_segment(
      std::move(segment_id), std::move(records), lexical_root, access,
      [](std::vector<records::DocRecord> sorted, index::model::MemoryIndexOptions options) {
        return index::model::MemoryIndex::from_records_internal(std::move(sorted),
                                                                std::move(options));
      });
}

MemoryIndexSegment rebuild_memory_index_segment_with_lexical_root(
    const MemoryIndexSegment& previous, std::vector<records::DocRecord> records,
    const std::set<std::string>& changed, const std::optional<std::string>& lexical_root,
    index::model::LexicalDirectoryAccess access) {
  if (!previous.index) {
    return build_memory_index_segment_with_lexical_root(previous.segment_id, std::move(records),
                                                        lexical_root, access);
  }
  return build_segment(
      previous.segment_id, std::move(records), lexical_root, access,
      [&](std::vector<records::DocRecord> sorted, index::model::MemoryIndexOptions options) {
        return index::model::MemoryIndex::from_records_reusing(
            std::move(sorted), std::move(options), *previous.index, changed);
      });
}

namespace {

// Whether two records make the same full-text document.
bool same_full_text(const records::DocRecord& a, const records::DocRecord& b) {
  if (a.doc_id != b.doc_id || a.section_chunks.size() != b.section_chunks.size() ||
      a.temporal_terms != b.temporal_terms) {
    return false;
  }
  const index::model::LexicalDocument x = index::build::lexical_document(a);
  const index::model::LexicalDocument y = index::build::lexical_document(b);
  return x.content == y.content && x.headings == y.headings &&
         x.important_terms == y.important_terms && x.entities == y.entities &&
         x.temporal_terms == y.temporal_terms && x.semantic_tags == y.semantic_tags;
}

// The changed documents whose full-text document differs from the one `previous` holds, out of
// `changed`: a document stored again with only fields the full-text index does not read changed
// (a capture's context carries the time of its stop) keeps its analysed document. `sorted` are
// the records as the full-text build reads them, by id.
std::set<std::string> full_text_changed(const index::model::MemoryIndex& previous,
                                        std::span<const records::DocRecord* const> sorted,
                                        const std::set<std::string>& changed) {
  std::vector<const std::string*> ids;
  ids.reserve(changed.size());
  for (const std::string& id : changed)
    ids.push_back(&id);
  std::vector<char> differs(ids.size(), 1);
  tbb::parallel_for(size_t{0}, ids.size(), [&](size_t i) {
    const std::string& id = *ids[i];
    auto member = std::lower_bound(sorted.begin(), sorted.end(), id,
                                   [](const records::DocRecord* record, const std::string& key) {
                                     return record->doc_id < key;
                                   });
    if (member == sorted.end() || (*member)->doc_id != id)
      return;  // left the segment, or not in it
    const records::DocRecord* before = previous.docs().find(id);
    if (before != nullptr && same_full_text(*before, **member)) differs[i] = 0;
  });
  std::set<std::string> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (differs[i]) out.insert(out.end(), *ids[i]);
  }
  return out;
}

}  // namespace

MemoryIndexSegment rebuild_memory_index_segment_from_records(
    const MemoryIndexSegment& previous,
    std::vector<std::shared_ptr<const records::DocRecord>> shared,
    const std::set<std::string>& changed, const std::optional<std::string>& lexical_root,
    index::model::LexicalDirectoryAccess access) {
  std::stable_sort(
      shared.begin(), shared.end(),
      [](const std::shared_ptr<const records::DocRecord>& a,
         const std::shared_ptr<const records::DocRecord>& b) { return a->doc_id < b->doc_id; });
  if (!previous.index) {
    std::vector<records::DocRecord> records(shared.size());
    tbb::parallel_for(size_t{0}, shared.size(), [&](size_t i) { records[i] = *shared[i]; });
    return rebuild_memory_index_segment_with_lexical_root(previous, std::move(records), changed,
                                                          lexical_root, access);
  }
  std::vector<const records::DocRecord*> members(shared.size());
  for (size_t i = 0; i < shared.size(); ++i)
    members[i] = shared[i].get();
  MemoryIndexSegment segment;
  segment.segment_id = previous.segment_id;
  std::vector<std::string>& doc_ids = segment.doc_ids.edit();
  doc_ids.reserve(members.size());
  LexicalNameDigest name(segment.segment_id);
  for (const records::DocRecord* record : members) {
    doc_ids.push_back(record->doc_id);
    name.add(*record);
  }
  const index::model::MemoryIndexOptions options{
      .lexical_directory = lexical_directory_of(name.finish(), lexical_root, access),
      .lexical_access = access,
      .defer_lexical_write = true};
  // A record without chunks is indexed under a chunk the build makes for it, which its full-text
  // document reads too: the full-text build reads a copy with that chunk.
  std::vector<const records::DocRecord*> full_text = members;
  std::vector<size_t> chunkless;
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i]->section_chunks.empty()) chunkless.push_back(i);
  }
  std::vector<records::DocRecord> with_chunk(chunkless.size());
  tbb::parallel_for(size_t{0}, chunkless.size(), [&](size_t j) {
    records::DocRecord& copy = with_chunk[j];
    copy = *members[chunkless[j]];
    copy.section_chunks.push_back(index::memory_build::synthetic_chunk(copy));
  });
  for (size_t j = 0; j < chunkless.size(); ++j)
    full_text[chunkless[j]] = &with_chunk[j];
  // The full-text index reads only the records: it is made from them while the rest of the index
  // is built from copies, each made as the build first reads it.
  std::shared_ptr<const index::model::LexicalIndex> lexical;
  tbb::task_group full_text_build;
  full_text_build.run([&] {
    const index::model::LexicalIndex* base = previous.index->lexical().get();
    if (base == nullptr) {
      lexical = index::model::build_index_lexical(full_text, options, nullptr, nullptr);
      return;
    }
    const std::set<std::string> reanalysed = full_text_changed(*previous.index, full_text, changed);
    lexical = index::model::build_index_lexical(full_text, options, base, &reanalysed);
  });
  index::model::MemoryIndexOptions without_full_text = options;
  without_full_text.lexical_build = index::model::LexicalBuild::kSkip;
  index::model::MemoryIndex index = index::model::MemoryIndex::from_records_reusing(
      std::span<const std::shared_ptr<const records::DocRecord>>(shared),
      std::move(without_full_text), *previous.index, changed);
  full_text_build.wait();
  index.attach_lexical(std::move(lexical));
  segment.index = std::make_shared<const index::model::MemoryIndex>(std::move(index));
  return segment;
}

// ---- check --------------------------------------------------------------------------------------

Status validate_segments(std::span<const MemoryIndexSegment> segments) {
  IdSet segment_ids;
  IdSet all_doc_ids;
  for (const MemoryIndexSegment& segment : segments) {
    const std::string& id = segment.segment_id;
    if (common::unicode::trim_white_space(id).empty()) {
      return Error("segment id must not be empty");
    }
    if (!segment_ids.insert(id).second) return Error(fmt::format("duplicate segment id: {}", id));
    if (segment.doc_ids.empty() || !segment.index || segment.index->docs().empty()) {
      return Error(fmt::format("segment is empty: {}", id));
    }
    IdSet own;
    for (const std::string& doc_id : segment.doc_ids) {
      if (!own.insert(doc_id).second) {
        return Error(fmt::format("duplicate document id in segment {}: {}", id, doc_id));
      }
      if (!all_doc_ids.insert(doc_id).second) {
        return Error(fmt::format("document is assigned to multiple segments: {}", doc_id));
      }
    }
    // A table that reads its records from an image is asked for numbers only: decoding every
    // record to check the ids would undo what the image saves.
    const index::model::DocTable& indexed = segment.index->docs();
    const auto holds = [&](const std::string& d) {
      if (const index::model::DocTable::Source* source = indexed.source())
        return source->number(d).has_value();
      return indexed.find(d) != nullptr;
    };
    const bool same = indexed.size() == own.size() &&
                      std::all_of(segment.doc_ids.begin(), segment.doc_ids.end(), holds);
    if (!same) return Error(fmt::format("segment doc_ids do not match indexed documents: {}", id));
  }
  return {};
}

}  // namespace kelvarin::segments::model
