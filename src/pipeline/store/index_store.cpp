#include "pipeline/store/index_store.hpp"

#include <fmt/format.h>
#include <roaring/roaring.hh>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/atomic_write.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json.hpp"
#include "common/parallel.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/search_results.hpp"
#include "index/semantic.hpp"
#include "pipeline/build.hpp"
#include "pipeline/persistence.hpp"
#include "pipeline/store/image_documents.hpp"
#include "pipeline/store/open_options.hpp"
#include "pipeline/store/segment_images.hpp"
#include "pipeline/store/segment_sweep.hpp"
#include "query/query_plan.hpp"
#include "segments/segmented.hpp"

namespace kelvarin::pipeline::store {

namespace {

using records::DocRecord;

// Room for `metadata.json` in a checkpoint's space check: a few hundred bytes per listed file.
constexpr uint64_t kMetadataSpace = uint64_t{16} << 10;
// Threads an open shares its segments' images out to: reading them is checksumming and decoding
// in memory, so a few threads go a long way.
constexpr size_t kOpenWorkers = 8;

// A broken invariant of the store, not reachable through its interface.
[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

uint64_t saturating_increment(uint64_t value) {
  return value == std::numeric_limits<uint64_t>::max() ? value : value + 1;
}

// Now in UTC as "2025-03-01T09:30:00.250Z".
std::string recorded_at_now() {
  const int64_t ms = common::clock::now_unix_millis();
  int64_t seconds = ms / 1000;
  int64_t millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

// The map `ptr` points to, copied first when another holder shares it: a copy of the store's
// maps shares their entries, so it costs a pointer per chunk of them, and each edit then copies
// only the chunk and entry it touches.
template <typename M>
M& unshared(std::shared_ptr<const M>& ptr) {
  if (ptr.use_count() != 1) {
    ptr = std::make_shared<const M>(*ptr);
  }
  // Made non-const by make_shared and held by nobody else: safe to change.
  return const_cast<M&>(*ptr);
}

bool filters_hold(const std::map<std::string, std::string>& have,
                  const std::map<std::string, std::string>& wanted) {
  for (const auto& [key, value] : wanted) {
    auto found = have.find(key);
    if (found == have.end() || found->second != value) return false;
  }
  return true;
}

// The single-layout index over every record, from the incremental aggregate: the records are
// not analysed again.
std::shared_ptr<const index::model::MemoryIndex> build_single_index(
    const RecordMap& records, index::model::SemanticAggregate& aggregate,
    const config::PipelineOptions& options) {
  std::vector<DocRecord> sorted;
  sorted.reserve(records.size());
  for (const auto& [doc_id, record] : records)
    sorted.push_back(record);
  aggregate.sort_pending_postings();
  return std::make_shared<const index::model::MemoryIndex>(
      index::model::MemoryIndex::from_records_internal(
          std::move(sorted),
          {.index_claim_tokens = options.conservative_claims,
           .text_rerank_ngram = options.text_rerank_ngram,
           .text_rerank_lcs = options.text_rerank_lcs},
          aggregate.clone()));
}

std::shared_ptr<const config::MemoryIndexSnapshot> single_snapshot(
    std::shared_ptr<const index::model::MemoryIndex> index) {
  if (!index) fatal("single-index snapshots require a global index");
  return std::make_shared<const config::MemoryIndexSnapshot>(
      config::MemoryIndexSnapshot{config::MemoryIndexSnapshot::Single{std::move(index)}});
}

std::shared_ptr<const config::MemoryIndexSnapshot> segmented_snapshot(
    segments::segmented::SegmentedMemoryIndex index) {
  return std::make_shared<const config::MemoryIndexSnapshot>(
      config::MemoryIndexSnapshot{config::MemoryIndexSnapshot::Segmented{
          std::make_shared<const segments::segmented::SegmentedMemoryIndex>(std::move(index))}});
}

std::optional<std::string> lexical_root_of(const StorePaths& paths) {
  if (!paths.root) return std::nullopt;
  return segment_lexical_root(*paths.root).string();
}

std::vector<DocRecord> sorted_records(const RecordMap& records) {
  std::vector<DocRecord> sorted;
  sorted.reserve(records.size());
  for (const auto& [doc_id, record] : records)
    sorted.push_back(record);
  return sorted;
}

// What an open of a segmented store finds in its manifest and images before it reads the
// records: when every image is usable and gives its records back, the store's documents, read
// from the images on demand, with the chunk lifecycle read beside them.
struct ImagesFirst {
  std::optional<pipeline::store::LoadedSegmentManifest> manifest;
  std::map<std::string, CheckedSegmentImage> images;  // by segment id, each checked once
  std::shared_ptr<const ImageDocuments> documents;
  std::optional<pipeline::store::ListedChunkLifecycle> lifecycle;
  std::optional<FileChecksum> records;  // the records file's content the images stand for
};

// The records of a segmented store from its segment images, without reading `records.json`: each
// image must fit metadata.json, be tied to the records file that is there (told by its length:
// records_file_by_length) and hold exactly the documents segments.json assigns it. No record is
// decoded here. Whatever was looked at is kept for the open that reads the records file instead,
// so that nothing is read or reported twice.
Result<ImagesFirst> records_from_images(const StorePaths& paths, const FileChecksums& checksums) {
  ImagesFirst found;
  const std::optional<FileChecksum> records =
      pipeline::store::records_file_by_length(paths, checksums);
  if (!records || !paths.root || !paths.semantic_dir) return found;
  auto manifest = pipeline::store::load_segment_manifest(paths, checksums);
  if (!manifest.ok()) return found;  // the open meets the error again and reports it
  found.manifest = std::move(manifest).value();
  if (!found.manifest->manifest || found.manifest->manifest->segments.empty()) return found;
  // Each image is read whole for its checksum on threads, while one more reads the chunk
  // lifecycle.
  const std::vector<segments::model::SegmentManifestEntry>& entries =
      found.manifest->manifest->segments;
  std::vector<CheckedSegmentImage> checked(entries.size());
  std::optional<pipeline::store::ListedChunkLifecycle> lifecycle;
  const bool manifest_fits = manifest_fits_records(*found.manifest->manifest, *records);
  {
    std::jthread lifecycle_reader(
        [&] { lifecycle = pipeline::store::read_listed_chunk_lifecycle(paths, checksums); });
    common::parallel::for_each_index(entries.size(), kOpenWorkers, [&](size_t i) {
      checked[i] = check_segment_image(paths, entries[i], checksums, *records, manifest_fits);
    });
  }
  bool usable = lifecycle.has_value();
  std::vector<ImageDocuments::Segment> segments;
  segments.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    CheckedSegmentImage& image = checked[i];
    usable = usable && image.index && image.chunkless;
    if (usable) segments.push_back({image.index->docs(), image.doc_ids, *image.chunkless});
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    usable = found.images.emplace(entries[i].segment_id, std::move(checked[i])).second && usable;
  }
  if (!usable) return found;
  std::optional<std::shared_ptr<const ImageDocuments>> documents =
      ImageDocuments::make(std::move(segments));
  if (!documents) return found;
  found.documents = std::move(*documents);
  found.lifecycle = std::move(lifecycle);
  found.records = records;
  return found;
}

// What a segmented snapshot is opened from, borrowed for the call.
struct SegmentedSnapshotSource {
  const StorePaths& paths;
  // The records, asked for only when a segment is built from them, or, unless the images stand
  // for the records (`images_hold_records`: the manifest is then not checked against them
  // again), to check the manifest.
  const std::function<const RecordMap&()>& records;
  bool images_hold_records = false;
  // The checksums the store's metadata lists.
  const FileChecksums& checksums;
  // Whether the segments' full-text folders and the catalog cache may be written.
  index::model::LexicalDirectoryAccess access = index::model::LexicalDirectoryAccess::kReadOnly;
};

// An opened segmented snapshot and what the open found on the way.
struct OpenedSegmentedSnapshot {
  std::shared_ptr<const config::MemoryIndexSnapshot> snapshot;
  // A manifest was there but not used.
  bool set_aside = false;
  // An image should be written anew.
  bool rewrite = false;
  // The images the segments were mapped from.
  SegmentImagesOnDisk images_on_disk;
};

// The segmented snapshot of the records: as the persisted manifest assigns them when there is a
// usable one (each segment mapped from its image when that is usable, else built from its
// records), else by group id. The checksums of the manifest and images read go to
// `disk_checksums`.
Result<OpenedSegmentedSnapshot> open_segmented_snapshot(const SegmentedSnapshotSource& source,
                                                        ImagesFirst first,
                                                        FileChecksums& disk_checksums) {
  const StorePaths& paths = source.paths;
  const FileChecksums& checksums = source.checksums;
  const std::function<const RecordMap&()>& records = source.records;
  const index::model::LexicalDirectoryAccess access = source.access;
  OpenedSegmentedSnapshot out;
  if (!first.manifest) {
    KELVARIN_ASSIGN_OR_RETURN(first.manifest,
                              pipeline::store::load_segment_manifest(paths, checksums));
  }
  pipeline::store::LoadedSegmentManifest& loaded = *first.manifest;
  if (loaded.read_checksum) {
    disk_checksums[std::string(pipeline::store::kSegmentManifestFile)] = {*loaded.read_checksum};
  }
  const std::optional<std::string> lexical_root = lexical_root_of(paths);
  if (loaded.damage) {
    std::fprintf(stderr, "warning: ignoring invalid persisted segment manifest: %s\n",
                 common::json::escape_for_display(*loaded.damage).c_str());
    out.set_aside = true;
  } else if (loaded.manifest) {
    // The images are tied to the records file as it was read.
    std::optional<FileChecksum> records_read;
    if (auto found = disk_checksums.find(std::string(pipeline::store::kRecordsFile));
        found != disk_checksums.end() && found->second.size() == 1) {
      records_read = found->second.front();
    }
    FileChecksums images_read;
    SegmentImagesOnDisk images_used;
    bool any_rewrite = false;
    const bool manifest_fits =
        records_read && manifest_fits_records(*loaded.manifest, *records_read);
    const auto open_image = [&](const segments::model::SegmentManifestEntry& entry,
                                std::optional<CheckedSegmentImage>& checked) {
      return checked ? open_segment_image(paths, entry, std::move(*checked))
                     : open_segment_image(paths, entry, checksums, *records_read, manifest_fits);
    };
    // The images (and their segments' full-text folders, each checked whole) are opened on
    // threads up front; the build below takes them in the manifest's order.
    const std::vector<segments::model::SegmentManifestEntry>& entries = loaded.manifest->segments;
    std::vector<std::optional<OpenedSegmentImage>> opened_early(entries.size());
    std::unordered_map<std::string_view, size_t> entry_of;
    if (records_read && paths.root) {
      std::vector<std::optional<CheckedSegmentImage>> checked_early(entries.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        if (!entry_of.emplace(entries[i].segment_id, i).second) continue;
        auto checked = first.images.find(entries[i].segment_id);
        if (checked == first.images.end()) continue;
        checked_early[i] = std::move(checked->second);
        first.images.erase(checked);
      }
      common::parallel::for_each_index(entries.size(), kOpenWorkers, [&](size_t i) {
        opened_early[i] = open_image(entries[i], checked_early[i]);
      });
    }
    const auto from_image = [&](const segments::model::SegmentManifestEntry& entry)
        -> std::optional<segments::model::MemoryIndexSegment> {
      if (!records_read || !paths.root) return std::nullopt;
      std::optional<OpenedSegmentImage> early;
      if (auto found = entry_of.find(entry.segment_id); found != entry_of.end()) {
        early = std::move(opened_early[found->second]);
        opened_early[found->second].reset();
      }
      std::optional<CheckedSegmentImage> unchecked;
      OpenedSegmentImage opened = early ? std::move(*early) : open_image(entry, unchecked);
      if (opened.read_checksum) {
        images_read[segment_image_file(entry.segment_id)] = {*opened.read_checksum};
      }
      if (opened.on_disk) images_used[segment_image_file(entry.segment_id)] = *opened.on_disk;
      if (opened.problem) {
        std::fprintf(stderr, "warning: %s\n",
                     common::json::escape_for_display(*opened.problem).c_str());
      }
      any_rewrite = any_rewrite || opened.rewrite;
      return std::move(opened.segment);
    };
    const bool all_opened = source.images_hold_records &&
                            std::all_of(opened_early.begin(), opened_early.end(),
                                        [](const std::optional<OpenedSegmentImage>& opened) {
                                          return opened && opened->segment;
                                        });
    auto built =
        all_opened ? segments::segmented::SegmentedMemoryIndex::from_prebuilt_segments_by_manifest(
                         *loaded.manifest, 0, lexical_root, access, from_image)
                   : segments::segmented::SegmentedMemoryIndex::
                         from_record_map_by_manifest_with_lexical_root(
                             records(), *loaded.manifest, 0, lexical_root, access, from_image);
    if (built.ok()) {
      for (auto& [file, read] : images_read)
        disk_checksums.insert_or_assign(file, std::move(read));
      out.images_on_disk = std::move(images_used);
      out.rewrite = any_rewrite;
      out.snapshot = segmented_snapshot(std::move(built).value());
      return out;
    }
    std::fprintf(stderr, "warning: ignoring invalid persisted segment manifest: %s\n",
                 common::json::escape_for_display(built.error().to_string()).c_str());
    out.set_aside = true;
  }
  out.snapshot = segmented_snapshot(
      segments::segmented::SegmentedMemoryIndex::from_records_by_group_id_with_lexical_root(
          sorted_records(records()), 0, lexical_root, access));
  return out;
}

// The snapshot of no records, built without touching the disk.
std::shared_ptr<const config::MemoryIndexSnapshot> empty_snapshot(
    const config::PipelineOptions& options) {
  if (options.index_mode.kind == config::IndexMode::Kind::Single) {
    index::model::SemanticAggregate aggregate;
    return single_snapshot(build_single_index({}, aggregate, options));
  }
  return segmented_snapshot(
      segments::segmented::SegmentedMemoryIndex::from_records_by_group_id_with_lexical_root(
          {}, 0, std::nullopt));
}

bool exists_no_follow(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  return !error && std::filesystem::exists(status);
}

const segments::segmented::SegmentedMemoryIndex* segmented_index_of(
    const std::shared_ptr<const config::MemoryIndexSnapshot>& snapshot) {
  if (!snapshot) return nullptr;
  const auto* segmented = std::get_if<config::MemoryIndexSnapshot::Segmented>(&snapshot->layout);
  return segmented == nullptr ? nullptr : segmented->index.get();
}

}  // namespace

std::string key_phrase_content_hash(std::string_view text) {
  common::hash::SipHasher13 hasher;
  hasher.write_str(text);
  return common::hash::hex_u64(hasher.finish());
}

// ---- opening ----------------------------------------------------------------------------------

IndexStore IndexStore::new_(const config::PipelineOptions& options) {
  config::PipelineOptions copy = options;
  auto opened = [&]() -> Result<IndexStore> {
    KELVARIN_ASSIGN_OR_RETURN(StorePaths paths, resolve_store_paths(std::nullopt, copy));
    KELVARIN_ASSIGN_OR_RETURN(
        StoreMetadata metadata,
        pipeline::store::ensure_store_metadata(paths, copy.index_location, &copy.index_mode));
    return open_files(copy, paths, metadata.file_checksums, OpenFor::kWork);
  }();
  if (opened.ok()) return std::move(opened).value();
  std::fprintf(stderr,
               "warning: index store initialization failed (falling back to in-memory): %s\n",
               common::json::escape_for_display(opened.error().to_string()).c_str());
  copy.index_location = config::IndexLocation::in_memory();
  auto fallback = build_with_store_paths(copy, StorePaths{});
  if (fallback.ok()) return std::move(fallback).value();
  // Only refused relation settings make an empty in-memory build fail. They are a setting, not a
  // broken invariant, so instead of stopping the process the store starts empty and every
  // refresh reports them.
  IndexStore empty;
  empty.options_ = std::move(copy);
  return empty;
}

Result<IndexStore> IndexStore::at_path(const std::filesystem::path& root,
                                       config::PipelineOptions options) {
  options.index_location = config::IndexLocation::explicit_dir(root);
  KELVARIN_ASSIGN_OR_RETURN(StorePaths paths, resolve_store_paths(std::nullopt, options));
  KELVARIN_ASSIGN_OR_RETURN(
      StoreMetadata metadata,
      pipeline::store::ensure_store_metadata(paths, options.index_location, &options.index_mode));
  return open_files(std::move(options), paths, metadata.file_checksums, OpenFor::kWork);
}

Result<IndexStore> IndexStore::in_memory(config::PipelineOptions options) {
  options.index_location = config::IndexLocation::in_memory();
  auto opened = [&]() -> Result<IndexStore> {
    KELVARIN_ASSIGN_OR_RETURN(StorePaths paths, resolve_store_paths(std::nullopt, options));
    KELVARIN_ASSIGN_OR_RETURN(
        StoreMetadata metadata,
        pipeline::store::ensure_store_metadata(paths, options.index_location, &options.index_mode));
    return open_files(options, paths, metadata.file_checksums, OpenFor::kWork);
  }();
  if (opened.ok()) return std::move(opened).value();
  std::fprintf(stderr,
               "warning: index store initialization failed (falling back to in-memory): %s\n",
               common::json::escape_for_display(opened.error().to_string()).c_str());
  auto fallback = build_with_store_paths(options, StorePaths{});
  if (fallback.ok()) return std::move(fallback).value();
  return Error(fmt::format("in-memory index store initialization failed after fallback: {}",
                           fallback.error().to_string()));
}

Result<IndexStore> IndexStore::build_with_store_paths(const config::PipelineOptions& options,
                                                      const StorePaths& paths) {
  KELVARIN_ASSIGN_OR_RETURN(std::optional<StoreMetadata> metadata,
                            pipeline::store::read_store_metadata(paths));
  return open_files(options, paths, metadata ? metadata->file_checksums : FileChecksums{},
                    OpenFor::kWork);
}

Result<IndexStore> IndexStore::at_path_for_reading(const std::filesystem::path& root) {
  return open_for_report(root, store_open_options(root));
}

Result<IndexStore> IndexStore::at_path_without_writing(const std::filesystem::path& root,
                                                       config::PipelineOptions options) {
  // Without a directory there are no files to take the layout from.
  if (exists_no_follow(root)) options.index_mode = store_open_options(root).index_mode;
  KELVARIN_ASSIGN_OR_RETURN(IndexStore store, open_for_report(root, std::move(options)));
  store.keep_off_disk();
  return store;
}

Result<IndexStore> IndexStore::open_for_report(const std::filesystem::path& root,
                                               config::PipelineOptions options) {
  options.index_location = config::IndexLocation::explicit_dir(root);
  KELVARIN_ASSIGN_OR_RETURN(StorePaths paths, resolve_store_paths(std::nullopt, options));
  KELVARIN_ASSIGN_OR_RETURN(std::optional<StoreMetadata> metadata,
                            pipeline::store::read_store_metadata(paths));
  const bool layout_recorded = metadata && metadata->index_layout &&
                               recorded_layout_options(*metadata->index_layout).has_value();
  return open_files(std::move(options), paths,
                    metadata ? metadata->file_checksums : FileChecksums{}, OpenFor::kReport,
                    layout_recorded);
}

Result<IndexStore> IndexStore::open_files(config::PipelineOptions options, const StorePaths& paths,
                                          const FileChecksums& checksums, OpenFor purpose,
                                          bool layout_recorded) {
  // A segmented store whose images hold its records opens without reading the records file: its
  // records are read from the images when needed.
  ImagesFirst first;
  if (options.index_mode.kind != config::IndexMode::Kind::Single) {
    KELVARIN_ASSIGN_OR_RETURN(first, records_from_images(paths, checksums));
  }
  pipeline::store::LoadedSemanticState loaded;
  FileChecksums known = checksums;
  const bool images_hold_records = first.documents != nullptr;
  if (images_hold_records) {
    // The records file was not read: it holds the content metadata.json lists with its length.
    known.insert_or_assign(std::string(kRecordsFile), std::vector<FileChecksum>{*first.records});
    known.insert_or_assign(std::string(kChunkLifecycleFile),
                           std::vector<FileChecksum>{first.lifecycle->checksum});
  } else {
    KELVARIN_ASSIGN_OR_RETURN(
        loaded, pipeline::store::load_semantic_state(paths, options, checksums,
                                                     purpose == OpenFor::kWork
                                                         ? pipeline::store::LoadRepairs::kWrite
                                                         : pipeline::store::LoadRepairs::kNone));
    for (auto& [file, read] : loaded.read_checksums)
      known.insert_or_assign(file, std::move(read));
  }
  const size_t document_count =
      images_hold_records ? first.documents->size() : loaded.records.size();
  std::shared_ptr<const index::model::MemoryIndex> index = std::move(loaded.index);
  const bool rebuild = loaded.index_rebuild_needed;
  if (rebuild) {
    const std::string core = (*paths.semantic_dir / "core.bin").string();
    const std::filesystem::path manifest = *paths.semantic_dir / "segments.json";
    const std::string shown_core = common::json::escape_for_display(core);
    const std::string problem = common::json::escape_for_display(loaded.core_problem);
    if (purpose == OpenFor::kReport && !layout_recorded && exists_no_follow(manifest)) {
      // Replacing the core is its owner's business; the manifest says how the store is laid out
      // (when the metadata does not: a core of a store recorded as single is its layout).
      std::fprintf(stderr, "warning: index core %s not usable (%s); opening the segments of %s\n",
                   shown_core.c_str(), problem.c_str(),
                   common::json::escape_for_display(manifest.string()).c_str());
      options.index_mode = segmented_store_options().index_mode;
    } else {
      std::fprintf(stderr, "warning: index core %s not usable (%s); rebuilding from records\n",
                   shown_core.c_str(), problem.c_str());
    }
  }
  const bool single = options.index_mode.kind == config::IndexMode::Kind::Single;
  // The relation store of the records as they were read, from its saved state when that is usable.
  std::optional<facts::semantic_relations::SemanticRelationStore> relations;
  bool relations_rewrite = false;
  if (const auto records_read = known.find(std::string(kRecordsFile));
      options.semantic_relations.enabled && paths.root && document_count > 0 &&
      records_read != known.end() && records_read->second.size() == 1) {
    OpenedRelationState opened = open_relation_state(paths, checksums, records_read->second.front(),
                                                     options.semantic_relations);
    if (opened.read_checksum) known[std::string(kRelationStateFile)] = {*opened.read_checksum};
    if (opened.problem) {
      std::fprintf(stderr, "warning: %s\n",
                   common::json::escape_for_display(*opened.problem).c_str());
    }
    relations_rewrite = opened.rewrite;
    relations = std::move(opened.store);
  }
  IndexStore store;
  if (images_hold_records) {
    store.options_ = options;
    store.paths_ = paths;
    records::ChunkLifecycleMap lifecycle;
    for (records::ChunkLifecycleMeta& entry : first.lifecycle->entries) {
      std::string chunk_id = entry.chunk_id;
      lifecycle.insert_or_assign(std::move(chunk_id), std::move(entry));
    }
    store.read_from_images(std::move(first.documents), std::move(lifecycle),
                           [paths, options, checksums] {
                             return pipeline::store::load_semantic_state(
                                 paths, options, checksums, pipeline::store::LoadRepairs::kNone);
                           });
    if (relations) {
      store.relation_store_ = std::move(*relations);
    } else {
      // Built from every document: joined first, so that they are decoded once.
      KELVARIN_ASSIGN_OR_RETURN(
          store.relation_store_,
          facts::semantic_relations::SemanticRelationStore::try_from_documents(
              store.document_map(), options.semantic_relations));
    }
  } else {
    KELVARIN_ASSIGN_OR_RETURN(
        store, from_loaded_state(options, paths, std::move(loaded), std::move(relations)));
  }
  // A state rebuilt from the documents is written at the next persist.
  if (relations_rewrite) store.persist_dirty_ = purpose == OpenFor::kWork;
  if (!single && store.document_count() > 0) {
    const std::function<const RecordMap&()> record_map = [&store]() -> const RecordMap& {
      return store.record_map();
    };
    KELVARIN_ASSIGN_OR_RETURN(
        OpenedSegmentedSnapshot opened,
        open_segmented_snapshot(
            {.paths = paths,
             .records = record_map,
             .images_hold_records = images_hold_records,
             .checksums = checksums,
             .access = purpose == OpenFor::kWork ? index::model::LexicalDirectoryAccess::kWrite
                                                 : index::model::LexicalDirectoryAccess::kReadOnly},
            std::move(first), known));
    store.snapshot_ = std::move(opened.snapshot);
    store.images_on_disk_ = std::move(opened.images_on_disk);
    store.register_segmented_snapshot();
    // The manifest of the segments built instead, and the images of segments built from their
    // records, are written at the next persist.
    if (opened.set_aside || opened.rewrite) store.persist_dirty_ = purpose == OpenFor::kWork;
  } else if (single && index) {
    store.snapshot_ = single_snapshot(std::move(index));
  } else if (single && rebuild) {
    store.snapshot_ = single_snapshot(
        build_single_index(*store.records_, store.semantic_state().aggregate, options));
    store.persist_dirty_ = purpose == OpenFor::kWork;
  }
  if (purpose == OpenFor::kReport && !store.snapshot_) store.snapshot_ = empty_snapshot(options);
  store.disk_checksums_ = std::move(known);
  return store;
}

Result<IndexStore> IndexStore::from_loaded_state(
    const config::PipelineOptions& options, const StorePaths& paths,
    pipeline::store::LoadedSemanticState loaded,
    std::optional<facts::semantic_relations::SemanticRelationStore> relations) {
  IndexStore store;
  store.options_ = options;
  store.paths_ = paths;
  store.semantic_state_pending_ = true;
  store.lineage_index_ = lineage_index_of(loaded.chunk_lifecycle);

  std::vector<const DocRecord*> record_ptrs;
  record_ptrs.reserve(loaded.records.size());
  for (const auto& [doc_id, record] : loaded.records)
    record_ptrs.push_back(&record);
  store.temporal_facts_ =
      facts::temporal_fact::TemporalFactStore::from_records(record_ptrs, loaded.chunk_lifecycle);
  if (relations) {
    store.relation_store_ = std::move(*relations);
  } else {
    auto built = facts::semantic_relations::SemanticRelationStore::try_from_documents(
        loaded.source_documents, options.semantic_relations);
    if (!built.ok()) return std::move(built).error();
    store.relation_store_ = std::move(built).value();
  }

  store.documents_ = std::make_shared<const DocumentMap>(std::move(loaded.source_documents));
  store.records_ = std::make_shared<const RecordMap>(std::move(loaded.records));
  store.chunk_lifecycle_ =
      std::make_shared<const records::ChunkLifecycleMap>(std::move(loaded.chunk_lifecycle));
  return store;
}

std::unordered_map<std::string, std::string> IndexStore::lineage_index_of(
    const records::ChunkLifecycleMap& lifecycle) {
  // Of two current entries with one lineage key the later in chunk-id order wins, so the result
  // does not follow hash order.
  std::vector<const records::ChunkLifecycleMeta*> current;
  for (const auto& [chunk_id, entry] : lifecycle) {
    if (entry.is_latest) current.push_back(&entry);
  }
  std::sort(current.begin(), current.end(),
            [](const auto* a, const auto* b) { return a->chunk_id < b->chunk_id; });
  std::unordered_map<std::string, std::string> lineage;
  for (const records::ChunkLifecycleMeta* entry : current)
    lineage.insert_or_assign(entry->lineage_key, entry->chunk_id);
  return lineage;
}

IndexStore::SemanticState& IndexStore::semantic_state() {
  if (!semantic_state_pending_) return semantic_state_;
  settle();
  // In doc id order, as the records are: the aggregate is the one that inserting them as they
  // were loaded builds.
  for (const auto& [doc_id, record] : *records_) {
    index::model::SemanticDocState state =
        index::semantic::build_semantic_doc_state(record, options_.conservative_claims);
    semantic_state_.aggregate.insert_doc_state(state);
    semantic_state_.doc_states.insert_or_assign(doc_id, std::move(state));
  }
  semantic_state_pending_ = false;
  return semantic_state_;
}

IndexStore IndexStore::with_documents(
    const config::PipelineOptions& options,
    const std::vector<records::source::SourceDocument>& documents) {
  IndexStore store = new_(options);
  for (const records::source::SourceDocument& document : documents)
    store.upsert(document);
  return store;
}

// ---- edits ------------------------------------------------------------------------------------

DocumentMap& IndexStore::documents_for_edit() {
  settle();
  return unshared(documents_);
}

void IndexStore::note_record_edit(const std::string& doc_id) {
  // Only a store that writes its records needs to know what a written file lacks.
  if (!writes_disk_ || !paths_.semantic_dir) return;
  records_edited_.insert_or_assign(doc_id, ++record_edits_);
}

RecordMap& IndexStore::records_for_edit() {
  settle();
  return unshared(records_);
}

records::ChunkLifecycleMap& IndexStore::lifecycle_for_edit() {
  settle();
  return unshared(chunk_lifecycle_);
}

void IndexStore::upsert(records::source::SourceDocument document) {
  settle();
  const std::string key(build::kRecordedAtFilter);
  std::optional<std::string> stamp;
  const auto stored = documents_->find(document.doc_id);
  if (stored != documents_->end()) {
    const records::source::SourceDocument& old = stored->second;
    if (old.source == document.source && old.content == document.content &&
        old.timestamp == document.timestamp) {
      if (auto kept = old.filters.find(key); kept != old.filters.end()) stamp = kept->second;
    }
  }
  document.filters.insert_or_assign(key, stamp ? std::move(*stamp) : recorded_at_now());
  if (stored != documents_->end() && stored->second == document) {
    // The same document again: the revision moves as for any upsert, but there is nothing to
    // store, analyse or index anew.
    store_revision_ = saturating_increment(store_revision_);
    dirty_ = true;
    return;
  }

  std::string doc_id = document.doc_id;
  tombstones_.erase(doc_id);
  relation_edits_.insert(doc_id);
  documents_for_edit().insert_or_assign(doc_id, std::move(document));
  dirty_docs_.insert(std::move(doc_id));
  store_revision_ = saturating_increment(store_revision_);
  dirty_ = true;
}

bool IndexStore::holds_as_is(const records::source::SourceDocument& document) const {
  const records::source::SourceDocument* stored = source_document_by_id(document.doc_id);
  if (stored == nullptr || stored->source != document.source ||
      stored->content != document.content || stored->timestamp != document.timestamp) {
    return false;
  }
  // upsert keeps the stored stamp for such a document, so the two must be equal with it.
  const std::string key(build::kRecordedAtFilter);
  const auto stamp = stored->filters.find(key);
  if (stamp == stored->filters.end()) return false;
  records::source::SourceDocument stamped = document;
  stamped.filters.insert_or_assign(key, stamp->second);
  return stamped == *stored;
}

std::optional<records::source::SourceDocument> IndexStore::remove(std::string_view doc_id) {
  settle();
  auto found = documents_->find(std::string(doc_id));
  if (found == documents_->end()) return std::nullopt;
  const std::string id = found->first;
  std::optional<records::source::SourceDocument> removed = documents_for_edit().take(id);
  if (keeps_semantic_state()) {
    SemanticState& derived = semantic_state();  // before the record goes
    derived.doc_states.erase(id);
    derived.aggregate.remove_doc(id);
  }
  if (auto record = records_->find(id); record != records_->end()) {
    if (!record->second.top_claims.empty()) facts_need_replay_ = true;
    records_for_edit().erase(id);
    note_record_edit(id);
  }
  dirty_docs_.erase(id);
  tombstones_.insert(id);
  relation_edits_.insert(id);
  store_revision_ = saturating_increment(store_revision_);
  dirty_ = true;
  return removed;
}

void IndexStore::set_key_phrases(std::string_view doc_id, std::string_view expected_hash,
                                 std::vector<records::source::KeyPhrase> phrases) {
  settle();
  const std::string id(doc_id);
  auto found = documents_->find(id);
  if (found == documents_->end()) return;
  if (key_phrase_content_hash(found->second.content) != expected_hash) return;
  // The same phrases for the same content again change nothing and cost no refresh.
  if (found->second.key_phrases == phrases &&
      found->second.key_phrase_extraction_hash == expected_hash) {
    return;
  }
  records::source::SourceDocument& document = documents_for_edit().at(id);
  document.key_phrases = std::move(phrases);
  document.key_phrase_extraction_hash = std::string(expected_hash);
  dirty_docs_.insert(id);
  relation_edits_.insert(id);
  store_revision_ = saturating_increment(store_revision_);
  dirty_ = true;
}

void IndexStore::remember_written_records(const PreparedCheckpoint& payload) const {
  // A file older than the last one written lacks edits no longer listed: copy from none.
  if (payload.record_edits < written_record_edits_) {
    written_records_.reset();
    return;
  }
  const PreparedSemanticState& state = payload.semantic_state;
  written_records_ =
      pipeline::store::open_written_records(*paths_.root / pipeline::store::kRecordsFile,
                                            state.records_file_length(), state.record_spans);
  written_record_edits_ = payload.record_edits;
  std::erase_if(records_edited_,
                [&](const auto& edit) { return edit.second <= payload.record_edits; });
}

void IndexStore::remember_written_lifecycle(const PreparedCheckpoint& payload) const {
  const PreparedSemanticState& state = payload.semantic_state;
  written_lifecycle_ = pipeline::store::open_written_lifecycle(
      *paths_.root / pipeline::store::kChunkLifecycleFile, state.chunk_lifecycle_json.size(),
      payload.lifecycle, state.lifecycle_spans);
}

void IndexStore::mark_persisted(uint64_t revision) {
  checkpoint_revision_ = std::max(checkpoint_revision_, revision);
  persist_dirty_ = snapshot_revision_ > checkpoint_revision_;
}

// ---- refresh ----------------------------------------------------------------------------------

Status IndexStore::refresh_internal(bool persist) {
  if (dirty_ || !snapshot_ || (persist && persist_dirty_)) settle();
  if (dirty_ || !snapshot_) {
    KELVARIN_TRY_STATUS(prepare_pending_changes());
    changed_since_snapshot_.insert(tombstones_.begin(), tombstones_.end());
    KELVARIN_TRY_STATUS(build_prepared_snapshot());
  }
  if (!persist || !persist_dirty_ || !writes_disk_) return ok_status();
  if (!snapshot_) fatal("snapshot should exist");
  std::optional<PreparedCheckpoint> payload;
  // The files are written while they are encoded, then put in place.
  StagedCheckpoint staged;
  if (paths_.semantic_dir) {
    KELVARIN_ASSIGN_OR_RETURN(payload, prepare_checkpoint(paths_, staged));
  }
  KELVARIN_TRY_STATUS(write_checkpoint_files(payload ? &*payload : nullptr,
                                             segmented_index_of(snapshot_), &staged));
  persist_dirty_ = false;
  return ok_status();
}

Status IndexStore::write_checkpoint_files(const PreparedCheckpoint* payload,
                                          const segments::segmented::SegmentedMemoryIndex* written,
                                          StagedCheckpoint* staged) const {
  if (payload == nullptr) {
    if (paths_.semantic_dir) return Error("disk checkpoint has no prepared payload");
    return pipeline::store::persist_store_metadata(paths_, options_.index_location, disk_checksums_,
                                                   &options_.index_mode);
  }
  // An in-memory store has nowhere to put the manifest, as it had nowhere for the records.
  std::optional<std::string_view> segments_json;
  if (payload->segments_json && paths_.semantic_dir) segments_json = *payload->segments_json;
  // The images go with the manifest: without one they would not be read. A kept image stays only
  // while this store knows its file to hold it still (a checkpoint written since the payload was
  // prepared may have replaced it); otherwise it is encoded now after all.
  // An encoded image is taken from the payload as it is, not copied: its bytes may be large.
  std::vector<const SegmentImageFile*> images;
  std::deque<SegmentImageFile> restated;
  if (segments_json && paths_.root) {
    images.reserve(payload->segment_images.size());
    for (const SegmentImageFile& image : payload->segment_images) {
      if (!image.kept) {
        images.push_back(&image);
        continue;
      }
      const auto known = images_on_disk_.find(image.file);
      const std::vector<FileChecksum>* listed_now = listed_checksums(disk_checksums_, image.file);
      if (known != images_on_disk_.end() && known->second.records == image.holds.records &&
          known->second.lexical_directory == image.holds.lexical_directory &&
          known->second.lexical_fingerprint == image.holds.lexical_fingerprint &&
          listed_now != nullptr && *listed_now == std::vector<FileChecksum>{known->second.file}) {
        SegmentImageFile& kept = restated.emplace_back(image);
        kept.holds = known->second;
        kept.checksum = known->second.file;
        images.push_back(&kept);
        continue;
      }
      if (written == nullptr) continue;
      if (std::optional<SegmentImageFile> encoded =
              pipeline::store::encode_kept_segment_image(*written, image)) {
        images.push_back(&restated.emplace_back(std::move(*encoded)));
      }
    }
  }
  FileChecksums next = payload->checksums();
  for (const SegmentImageFile& image : payload->segment_images)
    next.erase(image.file);
  for (const SegmentImageFile* image : images)
    next.insert_or_assign(image->file, std::vector<FileChecksum>{image->checksum});
  FileChecksums listed = disk_checksums_;
  for (const auto& [file, versions] : next) {
    std::vector<FileChecksum>& may_hold = listed[file];
    for (const FileChecksum& version : versions) {
      if (std::find(may_hold.begin(), may_hold.end(), version) == may_hold.end()) {
        may_hold.push_back(version);
      }
    }
  }

  // The files to put in place, in order, each with its bytes; those staged ahead are taken as
  // they are.
  const pipeline::store::PreparedSemanticState& state = payload->semantic_state;
  std::vector<std::pair<std::string_view, std::string_view>> files;
  if (paths_.semantic_dir) {
    files.emplace_back(pipeline::store::kRecordsFile, state.records_json);
    files.emplace_back(pipeline::store::kChunkLifecycleFile, state.chunk_lifecycle_json);
    if (state.core_bin) {
      files.emplace_back(pipeline::store::kCoreFile,
                         std::string_view(reinterpret_cast<const char*>(state.core_bin->data()),
                                          state.core_bin->size()));
    }
    if (segments_json) files.emplace_back(pipeline::store::kSegmentManifestFile, *segments_json);
  }
  std::map<std::string_view, const SegmentImageOnDisk*> image_holds;
  for (const SegmentImageFile* image : images) {
    if (image->kept) continue;
    // Until it is put in place the file may hold either image.
    images_on_disk_.erase(image->file);
    image_holds.emplace(image->file, &image->holds);
    files.emplace_back(
        image->file,
        std::string_view(reinterpret_cast<const char*>(image->bytes.data()), image->bytes.size()));
  }
  // The relation state goes with the records it is tied to.
  if (payload->relation_state && paths_.root) {
    files.emplace_back(kRelationStateFile, payload->relation_state->bytes);
  }
  const auto staged_ahead = [&](std::string_view file) {
    return staged != nullptr && staged->files.contains(file);
  };
  // A records file streamed to disk as it was put together exists only as the file staged.
  if (state.records_streamed && paths_.semantic_dir &&
      !staged_ahead(pipeline::store::kRecordsFile)) {
    return Error(ErrorCode::kInternal, "checkpoint lacks the records file it streamed");
  }
  // Every new file is written in full beside the old one before any is put in place, so the disk
  // must hold all of them at once; saying so up front beats failing half-way.
  uint64_t needed = pipeline::store::space_for_files({kMetadataSpace});
  for (const auto& [file, bytes] : files) {
    if (!staged_ahead(file)) needed += pipeline::store::space_for_files({bytes.size()});
  }
  KELVARIN_TRY_STATUS(pipeline::store::check_free_space(paths_, needed));
  // The new files are all written and flushed before metadata.json lists them, and put in place
  // only after it does: a write that fails (a full disk) leaves the previous metadata and files
  // as they were, and a crash between the renames leaves files that the metadata allows. A kept
  // image is valid for the new files as for the old: its digest is the one the new manifest
  // carries, and metadata.json lists it as it is.
  if (paths_.semantic_dir) {
    KELVARIN_TRY_STATUS(common::files::create_private_directories(paths_.semantic_dir->string()));
  }
  if (!image_holds.empty()) {
    KELVARIN_TRY_STATUS(common::files::create_private_directories(
        (*paths_.root / pipeline::store::kSegmentImagesDir).string()));
  }
  std::vector<common::atomic_write::StagedFile> staged_files;
  staged_files.reserve(files.size());
  for (const auto& [file, bytes] : files) {
    if (staged_ahead(file)) {
      auto ahead = staged->files.find(file);
      staged_files.push_back(std::move(ahead->second));
      staged->files.erase(ahead);
      continue;
    }
    KELVARIN_ASSIGN_OR_RETURN(common::atomic_write::StagedFile written_file,
                              common::atomic_write::stage_file((*paths_.root / file).string(),
                                                               bytes, /*owner_only=*/true));
    staged_files.push_back(std::move(written_file));
  }
  KELVARIN_TRY_STATUS(pipeline::store::persist_store_metadata(paths_, options_.index_location,
                                                              listed, &options_.index_mode));
  disk_checksums_ = std::move(listed);
  for (size_t i = 0; i < staged_files.size(); ++i) {
    const std::string_view file = files[i].first;
    KELVARIN_TRY_STATUS(staged_files[i].commit());
    if (file == pipeline::store::kRecordsFile) remember_written_records(*payload);
    if (file == pipeline::store::kChunkLifecycleFile) remember_written_lifecycle(*payload);
    // A file put in place is known to hold its new content; one not yet may hold either.
    if (auto found = next.find(std::string(file)); found != next.end()) {
      disk_checksums_.insert_or_assign(found->first, found->second);
    }
    if (auto holds = image_holds.find(file); holds != image_holds.end()) {
      images_on_disk_.insert_or_assign(std::string(file), *holds->second);
    }
  }
  if (segments_json && written != nullptr) {
    if (staged == nullptr || !staged->catalog_cache_written) {
      pipeline::store::persist_segment_catalog(paths_, *written);
    }
    sweep_segment_files(paths_, *written);
    // An image no segment of the written index has is of nobody: a later open would find it
    // older than the records anyway.
    std::vector<std::string> kept;
    kept.reserve(images.size());
    for (const SegmentImageFile* image : images)
      kept.push_back(image->file);
    for (const std::string& removed : pipeline::store::sweep_segment_images(paths_, kept)) {
      disk_checksums_.erase(removed);
      images_on_disk_.erase(removed);
    }
  }
  return ok_status();
}

Status IndexStore::build_prepared_snapshot() {
  if (!dirty_ && snapshot_) return ok_status();
  settle();
  const uint64_t generation = store_revision_;
  const std::optional<std::string> lexical_root = build_lexical_root();
  const bool segmented_mode = options_.index_mode.kind != config::IndexMode::Kind::Single;
  // Until the new index is registered, only this keeps a sweep of the store's directory (a
  // checkpoint on the owner's thread while a view builds) from taking the directories it wrote.
  std::optional<SegmentBuildGuard> building;
  const std::optional<std::filesystem::path>& sweep_root =
      paths_.root ? paths_.root : registry_root_;
  if (segmented_mode && lexical_root && sweep_root) building.emplace(*sweep_root);
  if (const auto* current = segmented_index_of(snapshot_); segmented_mode && current != nullptr) {
    auto refreshed = segments::segmented::SegmentedMemoryIndex::refresh_changed_with_lexical_root(
        *current, *records_, changed_since_snapshot_, generation, lexical_root);
    if (!refreshed.ok()) {
      // The cause's code stays (a full disk is still one).
      return Error::with_code(
          refreshed.error().code(),
          fmt::format("incremental segment refresh failed: {}", refreshed.error().to_string()),
          refreshed.error().os_error());
    }
    snapshot_ = segmented_snapshot(std::move(refreshed).value());
  } else if (segmented_mode) {
    snapshot_ = build_memory_index_snapshot(sorted_records(*records_), nullptr, true, generation,
                                            lexical_root);
  } else {
    snapshot_ = build_memory_index_snapshot(
        {}, build_single_index(*records_, semantic_state().aggregate, options_), false, generation,
        lexical_root);
  }
  register_segmented_snapshot();
  snapshot_revision_ = store_revision_;
  changed_since_snapshot_.clear();
  dirty_ = false;
  persist_dirty_ = true;
  return ok_status();
}

std::shared_ptr<const config::MemoryIndexSnapshot> build_memory_index_snapshot(
    std::vector<DocRecord> records, std::shared_ptr<const index::model::MemoryIndex> global_index,
    bool segmented, uint64_t generation, const std::optional<std::string>& segment_lexical_root) {
  if (segmented) {
    return segmented_snapshot(
        segments::segmented::SegmentedMemoryIndex::from_records_by_group_id_with_lexical_root(
            records, generation, segment_lexical_root));
  }
  return single_snapshot(std::move(global_index));
}

std::optional<std::string> IndexStore::build_lexical_root() const {
  if (!writes_disk_) return std::nullopt;
  if (paths_.root) return lexical_root_of(paths_);
  return view_lexical_root_;
}

void IndexStore::register_segmented_snapshot() {
  const std::optional<std::filesystem::path>& root = paths_.root ? paths_.root : registry_root_;
  if (!root || !snapshot_) return;
  if (const auto* segmented =
          std::get_if<config::MemoryIndexSnapshot::Segmented>(&snapshot_->layout)) {
    register_live_segmented_index(*root, segmented->index);
  }
}

// ---- queries ----------------------------------------------------------------------------------

Result<std::vector<index::model::SearchResult>> IndexStore::run_query(
    const query::query_plan::PreparedQuery& prepared, uint64_t top_k, const FilterMap& filters,
    const query::DocIdSet* allowed_doc_ids,
    const std::shared_ptr<const query::DocIdSet>& shared_allowed) const {
  // The dispatch reads the documents only to cut an allow-list to them and to hold superseded
  // documents back; a store made from a query index answers any other query as it is.
  const facts::semantic_relations::DocumentParts documents = query_documents(
      allowed_doc_ids != nullptr || !relation_store_.superseded_document_ids().empty());
  const persistence::SnapshotParts parts{options_, documents, relation_store_, snapshot_.get()};
  const persistence::PreparedQueryRequest request{.prepared = prepared,
                                                  .top_k = top_k,
                                                  .filters = filters,
                                                  .allowed_ids = allowed_doc_ids,
                                                  .shared_allowed = shared_allowed};
  KELVARIN_ASSIGN_OR_RETURN(index::model::QueryOutput output,
                            persistence::execute_prepared_on_snapshot_parts(parts, request));
  return std::move(output.results);
}

Result<std::vector<index::model::SearchResult>> IndexStore::query_prepared(
    const query::query_plan::PreparedQuery& prepared, uint64_t top_k, const FilterMap& filters) {
  KELVARIN_TRY_STATUS(refresh_internal(true));
  return run_query(prepared, top_k, filters, nullptr);
}

Result<std::vector<index::model::SearchResult>> IndexStore::query_prepared_cached(
    const query::query_plan::PreparedQuery& prepared, uint64_t top_k,
    const FilterMap& filters) const {
  return run_query(prepared, top_k, filters, nullptr);
}

Result<std::vector<index::model::SearchResult>>
IndexStore::query_prepared_cached_with_allowed_doc_ids(
    const query::query_plan::PreparedQuery& prepared, uint64_t top_k, const FilterMap& filters,
    const query::DocIdSet& allowed_doc_ids) const {
  return run_query(prepared, top_k, filters, &allowed_doc_ids);
}

Result<std::vector<index::model::SearchResult>>
IndexStore::query_prepared_cached_with_allowed_doc_ids(
    const query::query_plan::PreparedQuery& prepared, uint64_t top_k, const FilterMap& filters,
    const std::shared_ptr<const query::DocIdSet>& allowed_doc_ids) const {
  return run_query(prepared, top_k, filters, allowed_doc_ids.get(), allowed_doc_ids);
}

// ---- reads ------------------------------------------------------------------------------------

const records::source::SourceDocument* IndexStore::source_document_by_id(
    std::string_view doc_id) const {
  if (!settled_ && unsettled_index() == nullptr) return unsettled_document(doc_id);
  settle();
  auto found = documents_->find(std::string(doc_id));
  return found == documents_->end() ? nullptr : &found->second;
}

const DocRecord* IndexStore::record_by_id(std::string_view doc_id) const {
  if (!settled_) return unsettled_record(doc_id);
  auto found = records_->find(std::string(doc_id));
  return found == records_->end() ? nullptr : &found->second;
}

std::vector<const records::source::SourceDocument*> IndexStore::source_documents() const {
  settle();
  std::vector<const records::source::SourceDocument*> out;
  out.reserve(documents_->size());
  for (const auto& [doc_id, document] : *documents_)
    out.push_back(&document);
  return out;
}

std::vector<const DocRecord*> IndexStore::records() const {
  settle();
  std::vector<const DocRecord*> out;
  out.reserve(records_->size());
  for (const auto& [doc_id, record] : *records_)
    out.push_back(&record);
  return out;
}

pipeline::store::IndexStoreInspection IndexStore::inspection() const {
  settle();
  pipeline::store::IndexStoreInspection inspection;
  inspection.source_document_count = documents_->size();
  inspection.record_count = records_->size();
  inspection.dirty = dirty_;
  inspection.store_revision = store_revision_;
  inspection.snapshot_revision = snapshot_revision_;
  inspection.tombstones.assign(tombstones_.begin(), tombstones_.end());
  if (snapshot_) inspection.snapshot = pipeline::store::inspect_memory_index_snapshot(*snapshot_);
  return inspection;
}

const DocumentMap& IndexStore::document_map() const {
  settle();
  return *documents_;
}

const RecordMap& IndexStore::record_map() const {
  settle();
  return *records_;
}

const records::ChunkLifecycleMap& IndexStore::chunk_lifecycle() const {
  settle();
  return *chunk_lifecycle_;
}

const std::unordered_map<std::string, std::string>& IndexStore::lineage_index() const {
  settle();
  return lineage_index_;
}

const facts::temporal_fact::TemporalFactStore& IndexStore::temporal_facts() const {
  settle();
  return temporal_facts_;
}

size_t IndexStore::document_count() const {
  if (!settled_) return unsettled_document_count();
  return documents_->size();
}

std::map<std::string, std::string> IndexStore::filter_values(std::string_view key) const {
  std::map<std::string, std::string> out;
  // The index keeps a bitmap per filter pair; "group_id" there also stands for the group.
  if (key != "group_id") {
    if (std::optional<std::map<std::string, std::string>> read = filter_values_in_images(key)) {
      return std::move(*read);
    }
  }
  if (!settled_ && key != "group_id" && unsettled_index() != nullptr) {
    const index::model::MemoryIndex& index = *unsettled_index();
    auto values = index.filter_bitmaps().find(key);
    if (values == index.filter_bitmaps().end()) return out;
    for (const auto& [value, bitmap] : values->second) {
      for (const uint32_t n : bitmap) {
        if (n < index.doc_u32_to_id().size()) out.insert_or_assign(index.doc_u32_to_id()[n], value);
      }
    }
    return out;
  }
  settle();
  const std::string wanted(key);
  for (const auto& [doc_id, document] : *documents_) {
    auto value = document.filters.find(wanted);
    if (value != document.filters.end()) out.emplace_hint(out.end(), doc_id, value->second);
  }
  return out;
}

// ---- conversational rerank document source ----------------------------------------------------

std::optional<index::conversational_rerank::RerankDocView> IndexStore::rerank_doc(
    std::string_view doc_id) const {
  const records::source::SourceDocument* document = source_document_by_id(doc_id);
  if (document == nullptr) return std::nullopt;
  return index::conversational_rerank::RerankDocView{document->content, document->timestamp,
                                                     document->author_agent};
}

std::vector<std::string> IndexStore::group_member_ids(std::string_view group_key,
                                                      const FilterMap& filters) const {
  settle();
  std::vector<std::string> members;
  {
    std::lock_guard lock(group_index_.mutex);
    if (group_index_.documents != documents_.get() || group_index_.revision != store_revision_) {
      group_index_.members.clear();
      for (const DocumentMap::value_type& entry : *documents_) {
        if (entry.second.group_id) group_index_.members[*entry.second.group_id].push_back(&entry);
      }
      group_index_.documents = documents_.get();
      group_index_.revision = store_revision_;
    }
    auto group = group_index_.members.find(group_key);
    if (group != group_index_.members.end()) {
      for (const DocumentMap::value_type* entry : group->second) {
        if (filters_hold(entry->second.filters, filters)) members.push_back(entry->first);
      }
    }
  }
  if (members.empty()) {
    const records::source::SourceDocument* document = source_document_by_id(group_key);
    if (document != nullptr && filters_hold(document->filters, filters)) {
      members.emplace_back(group_key);
    }
  }
  return members;
}

Result<IndexStore> build_index_store(const std::vector<records::source::SourceDocument>& documents,
                                     const config::PipelineOptions& options) {
  IndexStore store = IndexStore::with_documents(options, documents);
  KELVARIN_TRY_STATUS(store.refresh_internal(true));
  return store;
}

}  // namespace kelvarin::pipeline::store
