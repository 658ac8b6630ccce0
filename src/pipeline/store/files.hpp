// The files of a store directory: `metadata.json`, and in `semantic/` the records file (the
// truth: every document record and the chunk lifecycle), a second copy of the lifecycle that is
// never read, the binary core of the single-layout index (derived from the records, used only
// when it matches them) or the segment manifest of the segmented layouts (`segments.json`). Each
// operation does nothing, and succeeds, when the path it needs is absent, so an in-memory store
// never touches the disk.
//
//   KELVARIN_TRY_STATUS(store::ensure_store_metadata(paths, options.index_location));
//   KELVARIN_ASSIGN_OR_RETURN(auto loaded, store::load_semantic_state(paths, options));
//   ...
//   KELVARIN_TRY_STATUS(store::persist_semantic_state(paths, index, records, lifecycle));
//
// Store files are read without following symbolic links, and only "does not exist" counts as a
// missing file: anything else that keeps a file from being read fails the call, so an unreadable
// file is never taken for an empty store and overwritten. Every write is crash-safe (the whole
// file or nothing), private (folders 0700, files 0600).
//
// `metadata.json` lists the length and CRC-32 of each file the store wrote (store::FileChecksums).
// A file whose content is not one listed for it is damaged: the records fail the open, a damaged
// core or manifest is rebuilt from the records (as an unusable one is), the lifecycle list is
// re-created. A file the metadata lists nothing for (a store written before the checksums) is
// taken as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/atomic_write.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "pipeline/config.hpp"
#include "pipeline/store/metadata.hpp"
#include "pipeline/store/paths.hpp"
#include "records/chunk_lifecycle.hpp"
#include "records/document.hpp"
#include "records/source.hpp"
#include "segments/model/manifest.hpp"

namespace kelvarin::index::model {
class MemoryIndex;
}  // namespace kelvarin::index::model
namespace kelvarin::segments::segmented {
struct SegmentedMemoryIndex;
}  // namespace kelvarin::segments::segmented

namespace kelvarin::pipeline::store {

// A store's source documents and records by doc id, in byte order of the ids.
using records::RecordMap;
using records::source::DocumentMap;

}  // namespace kelvarin::pipeline::store

namespace kelvarin::pipeline::store {

// "{doc id}::{start line}::{end line}::{heading}", the heading trimmed of Unicode white space and
// lower-cased (full mapping). It ignores the chunk's content, so an edited chunk that keeps its
// lines and heading stays in its lineage.
std::string chunk_lineage_key(std::string_view doc_id, const records::SectionChunk& chunk);

// `semantic/chunk_lifecycle.json`, or none without a semantic directory.
std::optional<std::filesystem::path> chunk_lifecycle_path(const store::StorePaths& paths);

// Schema 1, layout "index-store-v1", this release's version and the location's word.
store::StoreMetadata current_store_metadata(const config::IndexLocation& location);

// The store files under the root, as `metadata.json` names them.
inline constexpr std::string_view kRecordsFile = "semantic/records.json";
inline constexpr std::string_view kChunkLifecycleFile = "semantic/chunk_lifecycle.json";
inline constexpr std::string_view kCoreFile = "semantic/core.bin";
inline constexpr std::string_view kSegmentManifestFile = "semantic/segments.json";

// "{path} is damaged: its length or CRC-32 is not one that metadata.json records" (kCorrupt) when
// `checksums` lists contents for `file` and `bytes` is none of them; else success.
Status check_file_checksum(const store::FileChecksums& checksums, std::string_view file,
                           const std::filesystem::path& path, std::string_view bytes);

// Writes `metadata.json` (pretty) for the location with the given file checksums and, when given,
// the index layout's word, always: the release, location and layout follow the last writer.
Status persist_store_metadata(const store::StorePaths& paths, const config::IndexLocation& location,
                              const store::FileChecksums& checksums = {},
                              const config::IndexMode* layout = nullptr);

// Reads `metadata.json` and fails with "index schema mismatch at {path}: found {found}, expected
// {expected}" or, after that test, "index layout mismatch at {path}: found {found}, expected
// {expected}"; none when it does not exist (or there is no metadata path). Writes nothing. A file
// that exists but cannot be read or parsed fails with that error, naming the file.
Result<std::optional<store::StoreMetadata>> read_store_metadata(const store::StorePaths& paths);

// Run once when a file-backed store opens, before anything is loaded: creates the root
// directory, writes `metadata.json` when it does not exist (recording `layout` when given, so
// that a store that ends before its first persist still reopens in its own layout), otherwise
// reads it as read_store_metadata does. Returns the metadata found or written.
Result<store::StoreMetadata> ensure_store_metadata(const store::StorePaths& paths,
                                                   const config::IndexLocation& location,
                                                   const config::IndexMode* layout = nullptr);

// Where one record's JSON lies in an encoded records file.
struct RecordSpan {
  std::string doc_id;
  size_t offset = 0;
  size_t length = 0;
  uint32_t crc32c = 0;  // of the record's bytes
};

// A records file as a checkpoint wrote it, held open (a later rename over its path leaves it
// readable): the next checkpoint copies from it the bytes of each record that has not changed
// since, instead of encoding the record again.
struct WrittenRecordsFile {
  common::files::UniqueFd file;
  std::vector<RecordSpan> spans;  // in doc-id order
};

// The records file held open after the checkpoint that wrote it put it in place at `path`, with
// the spans of what it wrote; none when it cannot be opened or its length is not the one written
// (the next checkpoint then encodes every record).
std::shared_ptr<const WrittenRecordsFile> open_written_records(const std::filesystem::path& path,
                                                               uint64_t length,
                                                               std::vector<RecordSpan> spans);

// Where one lifecycle entry's JSON lies in an encoded lifecycle list: the entry is named by its
// address in the map that was encoded.
struct LifecycleSpan {
  const records::ChunkLifecycleMeta* entry = nullptr;
  size_t offset = 0;
  uint32_t length = 0;
  uint32_t crc32c = 0;  // of the entry's bytes
};

// A lifecycle list as a checkpoint wrote it, held open, with the map it encoded: the map keeps
// every entry written alive, and its entries are never changed in place while it shares them (a
// change copies the entry), so an entry of a later map at the address of one written is that
// entry, unchanged, and the next checkpoint copies its bytes instead of encoding it again.
struct WrittenLifecycleFile {
  common::files::UniqueFd file;
  uint64_t length = 0;
  std::shared_ptr<const records::ChunkLifecycleMap> lifecycle;
  std::vector<LifecycleSpan> spans;  // by entry address
};

// The lifecycle list held open after the checkpoint that wrote it put it in place at `path`;
// none when it cannot be opened or its length is not the one written (the next checkpoint then
// encodes every entry).
std::shared_ptr<const WrittenLifecycleFile> open_written_lifecycle(
    const std::filesystem::path& path, uint64_t length,
    std::shared_ptr<const records::ChunkLifecycleMap> lifecycle, std::vector<LifecycleSpan> spans);

// What an encoding may copy instead of encode: the records of `file` whose doc id `changed` does
// not hold, and the entries of `lifecycle` that are still the very entries written. Copied bytes
// are used only when their CRC-32C is still the one written.
struct RecordsToCopy {
  std::shared_ptr<const WrittenRecordsFile> file;
  const std::unordered_map<std::string, uint64_t>* changed = nullptr;
  std::shared_ptr<const WrittenLifecycleFile> lifecycle = nullptr;
};

// The encoded semantic files, ready to be written, with their checksums.
struct PreparedSemanticState {
  std::string records_json;  // records by doc id, lifecycle by chunk id; compact
  // Streamed to a staging file as it was put together: `records_json` is empty, and the file
  // `records_length` bytes long.
  bool records_streamed = false;
  uint64_t records_length = 0;
  std::string chunk_lifecycle_json;              // the lifecycle by chunk id; compact
  std::optional<std::vector<uint8_t>> core_bin;  // only when an index was given
  // The file (kRecordsFile...) to the checksum of its bytes above.
  store::FileChecksums checksums;
  // Each record's bytes in `records_json`, in doc-id order (the records' order there).
  std::vector<RecordSpan> record_spans = {};
  // Each lifecycle entry's bytes in `chunk_lifecycle_json`, by entry address in the map encoded.
  std::vector<LifecycleSpan> lifecycle_spans = {};

  // The records file's length, held or streamed.
  uint64_t records_file_length() const {
    return records_streamed ? records_length : records_json.size();
  }
};

// The digest of the records of `doc_ids` (in that order) as `state` encodes them; none when one
// of them is not there.
std::optional<segments::model::SegmentRecordsDigest> segment_records_digest(
    const PreparedSemanticState& state, std::span<const std::string> doc_ids);

// The manifest as a checkpoint writes it beside `state`: tied to its records file, each entry
// with the digest of its records (an entry naming a document `state` lacks gets none).
void add_records_digests(segments::model::SegmentManifest& manifest,
                         const PreparedSemanticState& state);

struct LoadedSemanticState {
  store::DocumentMap source_documents;  // one rebuilt from each record
  store::RecordMap records;
  records::ChunkLifecycleMap chunk_lifecycle;  // the file's, or bootstrap entries
  // The index of `core.bin` (single layout), present only when the core matched the records.
  std::shared_ptr<const index::model::MemoryIndex> index;
  // Single layout: the records were read but the core could not serve them, for the reason in
  // `core_problem`; the caller builds the index from the records.
  bool index_rebuild_needed = false;
  std::string core_problem;
  // The checksum of each store file read here, whatever the metadata says.
  store::FileChecksums read_checksums;
};

// What a load may do besides reading.
enum class LoadRepairs {
  kWrite,  // re-create a missing or damaged lifecycle list
  kNone,   // write nothing, and leave the lifecycle list unread
};

// Reads `semantic/records.json` (no file: the empty state, unless `chunk_lifecycle.json`,
// `core.bin` or `segments.json` is there, which a checkpoint writes after the records: then
// "{records path} is damaged: it is missing, and {path} is there", kCorrupt), checks it against
// `checksums` and then "semantic record schema mismatch at {path}: found {found}, expected 1", then
// "semantic record layout mismatch at {path}: found {found}, expected index-store-v1". For the
// single layout it then loads `core.bin` with the options' claim-token and text-rerank settings,
// but only when its checksum fits, it decodes, has exactly the records' doc ids and, for every
// record with chunks, its chunk ids in order (the record's order or byte order); otherwise it sets
// `index_rebuild_needed` and says why in `core_problem` (the caller warns). Later records and
// lifecycle entries with an id seen before replace the earlier ones. An empty lifecycle is
// bootstrapped in memory (version 1, latest, "bootstrap", stamped now); with kWrite, a non-empty
// one whose list file is missing or damaged has that file re-created (a damaged one after
// "warning: {path} is damaged ...; re-creating it"), and a failed re-creation only warns.
Result<LoadedSemanticState> load_semantic_state(const store::StorePaths& paths,
                                                const config::PipelineOptions& options,
                                                const store::FileChecksums& checksums = {},
                                                LoadRepairs repairs = LoadRepairs::kWrite);

// The content `metadata.json` lists for `records.json` that the file there has, told by its length
// (after a checkpoint the metadata lists the file's previous content beside its new one, for a
// crash between the renames) or, when several listed contents have that length, by its CRC-32 (a
// read, without decoding); none when the file is not a regular one or is none of them. A damaged
// file of the one listed length is taken for it: its damage is met by the next read of it.
std::optional<store::FileChecksum> records_file_by_length(const store::StorePaths& paths,
                                                          const store::FileChecksums& checksums);

// `chunk_lifecycle.json` read and decoded, when it is the file `metadata.json` lists.
struct ListedChunkLifecycle {
  store::FileChecksum checksum;  // of the file read
  std::vector<records::ChunkLifecycleMeta> entries;
};
std::optional<ListedChunkLifecycle> read_listed_chunk_lifecycle(
    const store::StorePaths& paths, const store::FileChecksums& checksums);

// Records with the source document made from each (source_document_from_record), in parts, as
// the segment images of a segmented store give them back (image_documents.hpp).
struct RecordsPart {
  std::vector<records::DocRecord> records;
  std::vector<records::source::SourceDocument> documents;  // one per record, in its order
};

// Encodes the records (by doc id), the lifecycle (by chunk id, in both files) and, when given,
// the index's binary core. With `copy`, reads the records it may copy. With `records_file`, the
// records file is appended there as it is put together (runs of unchanged records copied file to
// file) instead of held in `records_json`; the caller finishes it. Writes no other file.
Result<PreparedSemanticState> prepare_semantic_state(
    const index::model::MemoryIndex* index, const store::RecordMap& records,
    const records::ChunkLifecycleMap& lifecycle, const RecordsToCopy& copy = {},
    common::atomic_write::StagingFile* records_file = nullptr);

// Writes `records.json`, `chunk_lifecycle.json`, then `core.bin` when present: all of them are
// written and flushed under temporary names first (stage_semantic_files), and only then put in
// place, so a write that fails (a full disk) leaves the old files as they were.
Status persist_prepared_semantic_state(const store::StorePaths& paths,
                                       const PreparedSemanticState& state);

// The semantic files (`records.json`, `chunk_lifecycle.json`, then `core.bin` when present)
// written and flushed beside their targets under temporary names, in that order, creating the
// semantic directory; none is in place yet. The first failure ends it and removes what it had
// staged. Nothing without a semantic directory.
Result<std::vector<common::atomic_write::StagedFile>> stage_semantic_files(
    const store::StorePaths& paths, const PreparedSemanticState& state);

// The disk space that writing files of these sizes beside the old ones takes (each rounded up to
// whole 4 KiB blocks).
uint64_t space_for_files(std::initializer_list<uint64_t> sizes);

// Fails with "not enough free space in {root} to write the store: {needed} bytes needed,
// {available} available" (kNoSpace) when the file system of the store's root has less than
// `needed` bytes available to the process; succeeds without a root. A failure to look is no
// reason to stop: the writes then find out for themselves.
Status check_free_space(const store::StorePaths& paths, uint64_t needed);

// prepare_semantic_state then persist_prepared_semantic_state; nothing at all, not even the
// encoding, without a semantic directory.
Status persist_semantic_state(const store::StorePaths& paths,
                              const index::model::MemoryIndex* index,
                              const store::RecordMap& records,
                              const records::ChunkLifecycleMap& lifecycle);

// `semantic/segments.json` of the segmented layouts, as read.
struct LoadedSegmentManifest {
  std::optional<segments::model::SegmentManifest> manifest;  // none without a usable file
  // Why a file that is there is not used: it is damaged (its checksum does not fit).
  std::optional<std::string> damage;
  std::optional<store::FileChecksum> read_checksum;  // of the bytes read
};

// Without a semantic directory, or when the file cannot even be looked at (missing, or any other
// failure to query it): no manifest. A file whose checksum does not fit `checksums` is damaged
// (no manifest, `damage` says why), and so is one that cannot be parsed: the manifest is derived
// from the records, so the caller builds the segments anew rather than fail. One that is there
// but cannot be read fails with the reader's error, naming the file.
Result<LoadedSegmentManifest> load_segment_manifest(const store::StorePaths& paths,
                                                    const store::FileChecksums& checksums = {});

// Writes `semantic/segments.json` (pretty, atomically), creating the semantic directory; nothing
// without a semantic directory.
Status persist_segment_manifest(const store::StorePaths& paths,
                                const segments::model::SegmentManifest& manifest);
// The same with the manifest already encoded.
Status persist_segment_manifest_bytes(const store::StorePaths& paths, std::string_view json);

// Writes the segmented index's routing catalog to its cache file (segments/catalog/cache.hpp)
// under the root's segment lexical directory when none is there yet, so that the next open of
// the store loads the catalog instead of rebuilding it: a catalog patched by an edit's refresh is
// written by nobody else. Nothing without a root. Never fails: the cache is an optimisation, and
// a failed write prints "warning: failed to persist segment catalog cache: {error}".
void persist_segment_catalog(const store::StorePaths& paths,
                             const segments::segmented::SegmentedMemoryIndex& index);

// The single layout: one segment "global" with the index's doc ids in byte order, profile counts
// 0. The segmented layouts: each segment in order with its doc ids as the segment keeps them and
// the sizes of its routing summary (0 when the catalog has none).
pipeline::store::MemoryIndexSnapshotInspection inspect_memory_index_snapshot(
    const config::MemoryIndexSnapshot& snapshot);

}  // namespace kelvarin::pipeline::store
