// The files of a store directory: `metadata.json`, and in `semantic/` the records file (the
// truth: every document record and the chunk lifecycle), a second copy of the lifecycle that is
// never read, the binary core of the single-layout index (derived from the records, used only
// when it matches them) or the segment manifest of the segmented layouts (`segments.json`). The
// operations keep the `pipeline::persistence` names under which the rest of the system knows them;
// each one does nothing, and succeeds, when the path it needs is absent, so an in-memory store
// never touches the disk.
//
//   KELVARIN_TRY_STATUS(persistence::ensure_store_metadata(paths, options.index_location));
//   KELVARIN_ASSIGN_OR_RETURN(auto loaded, persistence::load_semantic_state(paths, options));
//   ...
//   KELVARIN_TRY_STATUS(persistence::persist_semantic_state(paths, index, records, lifecycle));
//
// Store files are read without following symbolic links, and only "does not exist" counts as a
// missing file: anything else that keeps a file from being read fails the call, so an unreadable
// file is never taken for an empty store and overwritten. Every write is crash-safe (the whole
// file or nothing), mode 0666 less the umask.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "index/model/records.hpp"
#include "pipeline/config.hpp"
#include "pipeline/store/chunk_lifecycle.hpp"
#include "pipeline/store/metadata.hpp"
#include "pipeline/store/paths.hpp"
#include "segments/model/manifest.hpp"
#include "source.hpp"

namespace kelvarin::index::model {
struct MemoryIndex;
}  // namespace kelvarin::index::model
namespace kelvarin::segments::segmented {
struct SegmentedMemoryIndex;
}  // namespace kelvarin::segments::segmented

namespace kelvarin::pipeline::store {

// A store's source documents and records by doc id, in byte order of the ids.
using DocumentMap = std::map<std::string, source::SourceDocument>;
using RecordMap = std::map<std::string, index::model::DocRecord>;

}  // namespace kelvarin::pipeline::store

namespace kelvarin::pipeline::persistence {

// "{doc id}::{start line}::{end line}::{heading}", the heading trimmed of Unicode white space and
// lower-cased (full mapping). It ignores the chunk's content, so an edited chunk that keeps its
// lines and heading stays in its lineage.
std::string chunk_lineage_key(std::string_view doc_id, const index::model::SectionChunk& chunk);

// `semantic/chunk_lifecycle.json`, or none without a semantic directory.
std::optional<std::filesystem::path> chunk_lifecycle_path(const store::StorePaths& paths);

// Schema 1, layout "index-store-v1", this release's version and the location's word.
store::StoreMetadata current_store_metadata(const config::IndexLocation& location);

// Writes `metadata.json` (pretty) for the location, always: the release and location follow the
// last writer.
Status persist_store_metadata(const store::StorePaths& paths,
                              const config::IndexLocation& location);

// Run once when a file-backed store opens, before anything is loaded: creates the root
// directory, writes `metadata.json` when it does not exist, otherwise reads it and fails with
// "index schema mismatch at {path}: found {found}, expected {expected}" or, after that test,
// "index layout mismatch at {path}: found {found}, expected {expected}". A file that exists but
// cannot be read or parsed fails the open with that error.
Status ensure_store_metadata(const store::StorePaths& paths, const config::IndexLocation& location);

// The encoded semantic files, ready to be written.
struct PreparedSemanticState {
  std::string records_json;          // records by doc id, lifecycle by chunk id; compact
  std::string chunk_lifecycle_json;  // the lifecycle by chunk id; compact
  std::optional<std::vector<uint8_t>> core_bin;  // only when an index was given
};

struct LoadedSemanticState {
  store::DocumentMap source_documents;  // one rebuilt from each record
  store::RecordMap records;
  store::ChunkLifecycleMap chunk_lifecycle;  // the file's, or bootstrap entries
  // The index of `core.bin` (single layout), present only when the core matched the records.
  std::shared_ptr<const index::model::MemoryIndex> index;
  // Single layout: the records were read but the core could not serve them; the caller builds
  // the index from the records and writes a fresh core at its next persist.
  bool index_rebuild_needed = false;
};

// Reads `semantic/records.json` (no file: the empty state) and checks "semantic record schema
// mismatch at {path}: found {found}, expected 1", then "semantic record layout mismatch at
// {path}: found {found}, expected index-store-v1". For the single layout it then loads
// `core.bin` with the options' claim-token and text-rerank settings, but only when the core
// decodes, has exactly the records' doc ids and, for every record with chunks, its chunk ids in
// order (the record's order or byte order); otherwise it prints "warning: index core {path} not
// usable ({reason}); rebuilding from records" and sets `index_rebuild_needed`. Later records
// and lifecycle entries with an id seen before replace the earlier ones. An empty lifecycle is
// bootstrapped in memory (version 1, latest, "bootstrap", stamped now); a non-empty one whose
// list file is missing has that file re-created, and a failed re-creation only warns.
Result<LoadedSemanticState> load_semantic_state(const store::StorePaths& paths,
                                                const config::PipelineOptions& options);

// Encodes the records (by doc id), the lifecycle (by chunk id, in both files) and, when given,
// the index's binary core. Touches no file.
Result<PreparedSemanticState> prepare_semantic_state(const index::model::MemoryIndex* index,
                                                     const store::RecordMap& records,
                                                     const store::ChunkLifecycleMap& lifecycle);

// Writes `records.json`, `chunk_lifecycle.json`, then `core.bin` when present, each atomically;
// the first failure stops (files written before it stay replaced).
Status persist_prepared_semantic_state(const store::StorePaths& paths,
                                       const PreparedSemanticState& state);

// prepare_semantic_state then persist_prepared_semantic_state; nothing at all, not even the
// encoding, without a semantic directory.
Status persist_semantic_state(const store::StorePaths& paths,
                              const index::model::MemoryIndex* index,
                              const store::RecordMap& records,
                              const store::ChunkLifecycleMap& lifecycle);

// `semantic/segments.json` of the segmented layouts. Without a semantic directory, or when the
// file cannot even be looked at (missing, or any other failure to query it): no manifest. A file
// that is there but cannot be read or parsed fails with the reader's error.
Result<std::optional<segments::model::SegmentManifest>> load_segment_manifest(
    const store::StorePaths& paths);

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
config::MemoryIndexSnapshotInspection inspect_memory_index_snapshot(
    const config::MemoryIndexSnapshot& snapshot);

}  // namespace kelvarin::pipeline::persistence
