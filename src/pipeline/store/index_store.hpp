// The store behind every memory: the source documents of one memory root, the indexed record
// derived from each, the history of their chunks, the facts and relations read from them, and
// one immutable query snapshot built from the records. It loads itself from its store directory
// (pipeline/store/files.hpp) and writes itself back there when a refresh is asked to persist
// (unless it keeps off the disk: keep_off_disk).
//
//   auto store = IndexStore::at_path(dir, options);        // opens or creates the directory
//   store->upsert(document);                                // only marks the document dirty
//   auto hits = store->query_prepared(kelvarin::query::query_plan::PreparedQuery::new_("chess
//   club"), 5, {});
//
// Edits only change the document map and mark the store dirty; nothing is analysed at edit time.
// A refresh turns the pending edits into records (skipping documents whose content hash shows
// them unchanged), keeps the chunk lifecycle and its lineages, brings facts and relations up to
// date, builds the next snapshot and, when asked, persists.
//
// A store is used by one thread at a time. The documents, records, lifecycle and snapshot are
// shared with copies of the store (read views, checkpoints) and copied before an edit while
// shared, so a holder never sees a change.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/atomic_write.hpp"
#include "common/error.hpp"
#include "facts/semantic_relations/store.hpp"
#include "facts/temporal_fact.hpp"
#include "index/conversational_rerank.hpp"
#include "index/model/semantic_aggregate.hpp"
#include "pipeline/config.hpp"
#include "pipeline/store/files.hpp"
#include "pipeline/store/metadata.hpp"
#include "pipeline/store/paths.hpp"
#include "pipeline/store/relation_state.hpp"
#include "pipeline/store/segment_images.hpp"
#include "query/temporal_context.hpp"
#include "records/chunk_lifecycle.hpp"
#include "records/document.hpp"
#include "records/source.hpp"

namespace kelvarin::index::model {
class MemoryIndex;
struct SearchResult;
}  // namespace kelvarin::index::model
namespace kelvarin::query::query_plan {
class PreparedQuery;
}  // namespace kelvarin::query::query_plan
namespace kelvarin::segments::segmented {
struct SegmentedMemoryIndex;
}  // namespace kelvarin::segments::segmented

namespace kelvarin::pipeline::store {

class ImageDocuments;

// The key phrases of a document are tied to its content by this hash: SipHash-1-3 (all-zero
// key) of the content's bytes followed by 0xFF, as 16 lower-case hexadecimal digits.
std::string key_phrase_content_hash(std::string_view text);

struct PersistedSemanticRecords;

// The encoded files of a disk checkpoint, made from a built view off the writer thread and
// written by the store's owner.
struct PreparedCheckpoint {
  pipeline::store::PreparedSemanticState semantic_state;
  // A segmented snapshot's manifest, pretty JSON, written last as `segments.json`.
  std::optional<std::string> segments_json;
  std::optional<FileChecksum> segments_checksum;  // of segments_json
  // A segmented snapshot's segment images, each tied to its entry's digest of the records above;
  // the changed ones are written after the manifest, the others (kept) left on disk as they are.
  std::vector<SegmentImageFile> segment_images;
  // The relation store's saved state, tied to `records.json` above; written after it.
  std::optional<RelationStateFile> relation_state;
  // The record edits of the store that the records above include (see IndexStore::records_edited_).
  uint64_t record_edits = 0;
  // The lifecycle map the lifecycle above encodes.
  std::shared_ptr<const records::ChunkLifecycleMap> lifecycle;

  // The checksum of every file above, by its name in `metadata.json`.
  FileChecksums checksums() const;
};

// Files of one prepared checkpoint already written and flushed under temporary names in the
// store's directory, by their names in `metadata.json`, so that the store's owner only lists and
// renames them. A file not taken is removed with this value.
struct StagedCheckpoint {
  std::map<std::string, common::atomic_write::StagedFile, std::less<>> files;
  // The routing catalog's cache file of the payload's index is written too.
  bool catalog_cache_written = false;
};

// The query snapshot of sorted records: with `segmented`, one segment per group id (the global
// index is dropped) whose full-text indexes live under the segment lexical root when one is
// given; otherwise the single layout of `global_index`, which must be present.
std::shared_ptr<const config::MemoryIndexSnapshot> build_memory_index_snapshot(
    std::vector<records::DocRecord> records,
    std::shared_ptr<const index::model::MemoryIndex> global_index, bool segmented,
    uint64_t generation, const std::optional<std::string>& segment_lexical_root);

// The relation store that IndexStore::from_query_index builds for the index's records under the
// options' relation settings.
Result<facts::semantic_relations::SemanticRelationStore> relation_store_of(
    const index::model::MemoryIndex& index, const config::PipelineOptions& options);

class IndexStore final : public index::conversational_rerank::RerankDocSource {
 public:
  using FilterMap = std::map<std::string, std::string>;

  // ---- opening --------------------------------------------------------------------------------

  // A store at the options' location without a corpus root; never fails: when that store cannot
  // be opened it prints "warning: index store initialization failed (falling back to in-memory):
  // {error}" and opens an in-memory one.
  static IndexStore new_(const config::PipelineOptions& options);
  // Opens or creates the store in `root` (the options' location becomes that directory). Every
  // error is returned.
  static Result<IndexStore> at_path(const std::filesystem::path& root,
                                    config::PipelineOptions options);
  // A store that lives only in memory (the options' location becomes in-memory), built as new_
  // builds one: on failure "warning: index store initialization failed (falling back to
  // in-memory): {error}" and one more build without paths, whose failure is returned as
  // "in-memory index store initialization failed after fallback: {error}".
  static Result<IndexStore> in_memory(config::PipelineOptions options);
  // Loads the store from resolved paths. A single-layout store whose core file cannot serve its
  // records rebuilds the index from the records after "warning: index core {path} not usable
  // ({reason}); rebuilding from records" and is left needing a persist. A segmented store builds
  // its segments as `segments.json` assigns them (one that is damaged or does not fit the records
  // is ignored after "warning: ignoring invalid persisted segment manifest: {error}", and left
  // for the next persist to replace; one that cannot be read fails the open), else by group id,
  // under "<root>/segment-lexical". Files are checked against the checksums of `metadata.json`
  // (pipeline/store/files.hpp).
  static Result<IndexStore> build_with_store_paths(const config::PipelineOptions& options,
                                                   const StorePaths& paths);
  // Opens the store in `root` for a command that only reports on it (status, index inspection),
  // in the layout its `metadata.json` records or, without one, its files show
  // (store_open_options), writing nothing while it opens: neither `metadata.json` nor a lifecycle
  // list is created, a core that cannot serve the records is not replaced, and the segments'
  // full-text folders and catalog cache are only read (what is missing or damaged there is built
  // in memory). Such a core, in a
  // store whose layout is not recorded, opens the store in the segmented layout of its
  // `segments.json` when there is one ("warning: index core {path} not usable ({reason}); opening
  // the segments of {manifest path}"), else the index is rebuilt in memory. A store without a
  // snapshot gets an empty one. Nothing is left to persist, so a later persisting refresh writes
  // only edits.
  static Result<IndexStore> at_path_for_reading(const std::filesystem::path& root);
  // Opens the store in `root` for a reader beside the store's owner (a resident service that owns
  // the directory), as at_path_for_reading opens it and writing nothing while it opens, with the
  // caller's options except the index layout (`index_mode`), which is the one at_path_for_reading
  // would open with. The store returned already keeps off the disk (keep_off_disk). A `root` that
  // does not exist is neither created nor waited for: the store opens empty, in the caller's
  // layout, as an in-memory one would.
  static Result<IndexStore> at_path_without_writing(const std::filesystem::path& root,
                                                    config::PipelineOptions options);
  // new_ with every document upserted in list order.
  static IndexStore with_documents(const config::PipelineOptions& options,
                                   const std::vector<records::source::SourceDocument>& documents);
  // An in-memory single-layout store answering from an already built (or opened) index, which
  // its snapshot shares: snapshot and store at revision 1, nothing on disk (checkpoint revision
  // 0), the documents and records of the index's records, every chunk in its lifecycle as
  // "bootstrap" version 1. The options' location and layout are replaced by in-memory and single;
  // an index built under other claim-token or text-rerank switches than the options' is indexed
  // again under the options'. The relation store is built from the documents unless its query
  // view is given (the query cache keeps one).
  static Result<IndexStore> from_query_index(
      std::shared_ptr<const index::model::MemoryIndex> index, config::PipelineOptions options,
      std::optional<facts::semantic_relations::SemanticRelationStore::QueryView> relations =
          std::nullopt);
  // The same over a copy of `index`.
  static Result<IndexStore> from_query_index(const index::model::MemoryIndex& index,
                                             config::PipelineOptions options);
  // One read-only in-memory store over a project store and, optionally, the provider store: the
  // documents, records and lifecycles of both, and one segmented snapshot whose segments are the
  // project's ("workspace:{id}") then the provider's ("provider:{id}"), at generation 1. Without
  // any segment there is no snapshot and the revisions are 0, else 1. Errors, in this order:
  // "composed stores require a segmented memory index layout", "provider memory must use a
  // segmented memory index layout", "composed stores require segmented snapshots", "provider
  // memory must use a segmented snapshot", the composition's own, and "cannot compose stores with
  // duplicate {source document|record|chunk lifecycle} id: {id}". The composition shares the
  // stores' maps. `relations_current`: each store's relations are those of its documents (no
  // edit since its last refresh), so the joined relations are one store's brought up to date
  // with the other's documents rather than built again from all of them.
  // Given the snapshot of the previous composition, the new one's catalog is patched from it.
  static Result<IndexStore> compose_segmented(
      IndexStore project, std::optional<IndexStore> provider, bool relations_current = false,
      const std::shared_ptr<const config::MemoryIndexSnapshot>& previous = nullptr);

  // ---- edits ----------------------------------------------------------------------------------

  // Stores the document, replacing one with the same id. Its "kelvarin_recorded_at" filter is
  // the stored document's when source, content and timestamp are unchanged, else now (UTC,
  // milliseconds, "Z"). Always an edit: the revision goes up by one.
  void upsert(records::source::SourceDocument document);
  // Whether upsert(document) would store nothing new: a document of that id is stored with the
  // same source, content and timestamp, and equals this one with its "kelvarin_recorded_at" filter.
  // Such an upsert still moves the revision; a caller that skips it keeps the store as it is.
  bool holds_as_is(const records::source::SourceDocument& document) const;
  // The removed document, or none (and nothing changed) for an unknown id.
  std::optional<records::source::SourceDocument> remove(std::string_view doc_id);
  // Stores key phrases on a document when `expected_hash` is the key-phrase hash of its current
  // content; phrases of other content, of an unknown id, or equal to the stored ones with that
  // hash, are dropped without an edit.
  void set_key_phrases(std::string_view doc_id, std::string_view expected_hash,
                       std::vector<records::source::KeyPhrase> phrases);
  // The snapshot revision known to be on disk: the checkpoint revision becomes the larger of
  // itself and `revision`, and the store needs a persist exactly when its snapshot is newer.
  void mark_persisted(uint64_t revision);
  // Sets the store, snapshot and persisted revisions of a read view all to `revision`: the
  // generation its publisher numbers the views with.
  void set_view_revisions(uint64_t revision) {
    store_revision_ = revision;
    snapshot_revision_ = revision;
    checkpoint_revision_ = revision;
  }
  // From now on the store writes nothing under its directory, for a store whose directory has
  // another owner: edits are replayed and refreshed in memory, a persisting refresh builds the
  // snapshot but writes no file (and the store stays needing a persist, as after any refresh),
  // rebuilt segments keep their full-text indexes in memory, a build view gets no segment
  // directory either, and checkpoint_publication_view fails. There is no way back.
  void keep_off_disk() { writes_disk_ = false; }
  // False once keep_off_disk() was called.
  bool writes_disk() const { return writes_disk_; }

  // ---- refresh --------------------------------------------------------------------------------

  // Brings records and snapshot up to date when dirty (or without a snapshot) and, with
  // `persist`, writes the store files when they are behind (segmented: the manifest, then the
  // routing catalog's cache file when it is not there yet). A failed write leaves the store
  // needing a persist.
  Status refresh_internal(bool persist);
  // Turns the pending edits into records, aggregate, lifecycle, facts and relations; returns the
  // ids whose record was rebuilt. Does not build the snapshot.
  Result<std::set<std::string>> prepare_pending_changes();
  // Builds the next snapshot from the records (nothing when clean and a snapshot exists). Over a
  // segmented snapshot only the segments of the changed documents are rebuilt; a failure there
  // is "incremental segment refresh failed: {error}" and leaves the store as it was.
  Status build_prepared_snapshot();

  // ---- publications and checkpoints ----------------------------------------------------------
  //
  // The owner (one writer thread) hands readers a read view and another thread a build view;
  // both share the documents, records, lifecycle and snapshot with the store, so either costs
  // reference counts plus copies of the fact and relation stores (and, for a build view, of the
  // changed set and, once the store has derived it, the aggregate). A publication:
  //
  //   auto view = store.publication_build_view();          // writer: pending edits prepared
  //   auto covered = view->changed_since_snapshot();       // what the build takes in
  //   view->build_prepared_snapshot();                     // any thread; the store goes on
  //   auto payload = view->prepare_checkpoint();           // same thread, only reads the view
  //   store.checkpoint_publication_view(*view, *payload);  // writer: files
  //   store.mark_persisted(view->snapshot_revision());
  //   store.accept_publication_view(*view, covered);       // writer: adopts the snapshot

  // An immutable copy of the published state, in memory, with no pending change: its store
  // revision is the snapshot's, and it is never dirty.
  IndexStore published_read_view() const;
  // Brings the relation store up to date with the documents edited since it last read them, as
  // the next refresh would: a read view taken next shares it instead of reading those documents
  // on its own, and the next refresh reads only what is edited after this. When reading them
  // fails nothing changes (the view and the refresh read them, as without this). A store still
  // reading its images has nothing to read.
  void catch_up_relations();
  // Prepares the pending edits on the store itself (when dirty or without snapshot; its error is
  // returned with what was applied left in place), then a read view that carries the store's
  // revision, dirty flag, changed set and (single layout) aggregate, ready to build on. The view
  // of a segmented store that writes to its directory also carries that directory's segment
  // lexical root, so that the segments its build rebuilds are written there as the store's own
  // refresh writes them (and the checkpoint of the view leaves them on disk for the next open).
  Result<IndexStore> publication_build_view();
  // Adopts the view's snapshot when it is newer than the store's, or when the store holds none
  // (after invalidate_snapshot); the covered ids leave the changed set. False, with nothing
  // changed, for a stale or repeated view.
  bool accept_publication_view(const IndexStore& view, const std::set<std::string>& covered_ids);
  // Encodes records, lifecycle and the snapshot's core (single) or manifest (segmented):
  // "checkpoint has no snapshot" without one.
  Result<PreparedCheckpoint> prepare_checkpoint() const;
  // The same, and each new file of the payload (a kept image excepted) written and flushed under
  // a temporary name in the directory of `paths` (the owner's: a view has none) into `staged` as
  // soon as it is encoded, after a check that the disk has room for them: the records file is
  // written while the rest is encoded. Fails as the writing does, leaving nothing behind.
  Result<PreparedCheckpoint> prepare_checkpoint(const StorePaths& paths,
                                                StagedCheckpoint& staged) const;
  // Writes the view's checkpoint into the store's directory: `metadata.json`, then the payload's
  // `records.json`, `chunk_lifecycle.json` and `core.bin` or, segmented, `segments.json`, the
  // segment images and the routing catalog's cache file when it is not there yet, after which the
  // images, segment directories and catalog files that neither the view's snapshot nor a live
  // snapshot of this store needs are swept (pipeline/store/segment_sweep.hpp). Fails with
  // "checkpoint revision would regress", writing nothing, when the view is older than the files,
  // and with "disk checkpoint has no prepared payload", after the metadata, when a file-backed
  // store gets no payload. A store that keeps off the disk fails with "checkpoint refused: the
  // store writes nothing to disk" (kInvalidArgument) and writes nothing. The checkpoint revision
  // is the caller's to raise (mark_persisted).
  // Files of the payload that `staged` holds (staged from this very payload for this store's
  // directory) are put in place as they are instead of being written again.
  Status checkpoint_publication_view(const IndexStore& view,
                                     const std::optional<PreparedCheckpoint>& payload,
                                     StagedCheckpoint* staged = nullptr) const;
  // Drops the snapshot: cached queries answer nothing until the next refresh or publication
  // builds one from all records.
  void invalidate_snapshot();

  // ---- queries --------------------------------------------------------------------------------

  // Refreshes (persisting) first, then queries the snapshot.
  Result<std::vector<index::model::SearchResult>> query_prepared(
      const kelvarin::query::query_plan::PreparedQuery& prepared, uint64_t top_k,
      const FilterMap& filters);
  // No refresh: an empty list without a snapshot.
  Result<std::vector<index::model::SearchResult>> query_prepared_cached(
      const kelvarin::query::query_plan::PreparedQuery& prepared, uint64_t top_k,
      const FilterMap& filters) const;
  // As query_prepared_cached, only the allowed documents may be hit.
  Result<std::vector<index::model::SearchResult>> query_prepared_cached_with_allowed_doc_ids(
      const kelvarin::query::query_plan::PreparedQuery& prepared, uint64_t top_k,
      const FilterMap& filters, const kelvarin::query::DocIdSet& allowed_doc_ids) const;
  // The same with a list the caller shares: queries with the very same list (one user's between
  // two publications) find what it leaves visible without reading the whole list again.
  Result<std::vector<index::model::SearchResult>> query_prepared_cached_with_allowed_doc_ids(
      const kelvarin::query::query_plan::PreparedQuery& prepared, uint64_t top_k,
      const FilterMap& filters,
      const std::shared_ptr<const kelvarin::query::DocIdSet>& allowed_doc_ids) const;

  // ---- reads ----------------------------------------------------------------------------------

  const records::source::SourceDocument* source_document_by_id(std::string_view doc_id) const;
  const records::DocRecord* record_by_id(std::string_view doc_id) const;
  // Ascending by doc id bytes.
  std::vector<const records::source::SourceDocument*> source_documents() const;
  std::vector<const records::DocRecord*> records() const;
  pipeline::store::IndexStoreInspection inspection() const;

  const config::PipelineOptions& options() const { return options_; }
  const StorePaths& paths() const { return paths_; }
  const DocumentMap& document_map() const;
  const RecordMap& record_map() const;
  const records::ChunkLifecycleMap& chunk_lifecycle() const;
  // Lineage key to the chunk id that is current for it.
  const std::unordered_map<std::string, std::string>& lineage_index() const;
  const facts::temporal_fact::TemporalFactStore& temporal_facts() const;
  // The number of stored documents.
  size_t document_count() const;
  // Doc id to value, for every stored document whose filters hold `key`.
  std::map<std::string, std::string> filter_values(std::string_view key) const;
  // Whether the relation store is that of the documents: always for a store; a read view taken
  // while documents were edited after the store's last refresh or publication reads their
  // relations anew (published_read_view), and is not current only when that failed.
  bool relations_current() const { return relations_current_; }
  const facts::semantic_relations::SemanticRelationStore& relation_store() const {
    return relation_store_;
  }
  // Null without a snapshot.
  const std::shared_ptr<const config::MemoryIndexSnapshot>& snapshot() const { return snapshot_; }
  const std::set<std::string>& dirty_docs() const { return dirty_docs_; }
  const std::set<std::string>& tombstones() const { return tombstones_; }
  // Rebuilt or removed since the snapshot was built.
  const std::set<std::string>& changed_since_snapshot() const { return changed_since_snapshot_; }
  uint64_t store_revision() const { return store_revision_; }
  uint64_t snapshot_revision() const { return snapshot_revision_; }
  uint64_t checkpoint_revision() const { return checkpoint_revision_; }
  bool dirty() const { return dirty_; }
  bool persist_dirty() const { return persist_dirty_; }

  // ---- conversational rerank document source --------------------------------------------------

  std::optional<index::conversational_rerank::RerankDocView> rerank_doc(
      std::string_view doc_id) const override;
  // Documents of the group (map order) whose filters hold every pair; when there are none, the
  // document whose id is the group key, if its filters hold them.
  std::vector<std::string> group_member_ids(std::string_view group_key,
                                            const FilterMap& filters) const override;

 private:
  IndexStore() = default;

  // Whom an open of a store directory serves.
  enum class OpenFor {
    kWork,    // the store's owner: repairs are written back at the next persist
    kReport,  // a command that only reports: nothing found out of date is written back
  };
  // Loads the store's files (checked against `checksums`) and opens its snapshot.
  // `layout_recorded`: the options' layout is the one `metadata.json` records, not a guess.
  static Result<IndexStore> open_files(config::PipelineOptions options, const StorePaths& paths,
                                       const FileChecksums& checksums, OpenFor purpose,
                                       bool layout_recorded = false);
  // The store of loaded state: the lineage index, facts and relations derived from it (the
  // semantic states and aggregate left pending), without a snapshot. Given `relations` (opened
  // from their saved state), the relation store is that one rather than built from the documents.
  static Result<IndexStore> from_loaded_state(
      const config::PipelineOptions& options, const StorePaths& paths,
      pipeline::store::LoadedSemanticState loaded,
      std::optional<facts::semantic_relations::SemanticRelationStore> relations = std::nullopt);
  // The files of a checkpoint: after a check that the disk has room for all of them, the
  // payload's files written and flushed under temporary names; then `metadata.json`, listing the
  // payload's checksums beside the ones the files may still have; then the files put in place in
  // order (each narrows what the store knows of that file); then for a segmented index its
  // catalog cache and the sweep. A failure before the renames leaves the files as they were.
  // The files `staged` holds are taken as they are (and out of it).
  Status write_checkpoint_files(const PreparedCheckpoint* payload,
                                const segments::segmented::SegmentedMemoryIndex* written,
                                StagedCheckpoint* staged = nullptr) const;
  // prepare_checkpoint, staging the files into `staged` in the directory of `paths` when both
  // are given.
  Result<PreparedCheckpoint> prepare_checkpoint_into(const StorePaths* paths,
                                                     StagedCheckpoint* staged) const;
  // After the payload's records file was put in place: holds it open for the next checkpoint,
  // which then encodes only the records edited since the payload's.
  void remember_written_records(const PreparedCheckpoint& payload) const;
  // After the payload's lifecycle list was put in place: holds it open with the map it encodes,
  // for the next checkpoint to copy the entries that are still the ones written.
  void remember_written_lifecycle(const PreparedCheckpoint& payload) const;

  // Lets the segment sweep of this store's directory know that the current snapshot is alive.
  void register_segmented_snapshot();
  // Where the segments this store builds keep their full-text indexes: its directory's segment
  // lexical root, a build view's owner's, or none (in memory) for a store that keeps off the disk.
  std::optional<std::string> build_lexical_root() const;
  // The options and opening shared by at_path_for_reading and at_path_without_writing.
  static Result<IndexStore> open_for_report(const std::filesystem::path& root,
                                            config::PipelineOptions options);

  // One new record's chunks into the lifecycle and lineage index (`now_ms` its time stamp).
  void update_chunk_lifecycle(const records::DocRecord& record, const records::DocRecord* previous,
                              uint64_t now_ms);
  Result<std::vector<index::model::SearchResult>> run_query(
      const kelvarin::query::query_plan::PreparedQuery& prepared, uint64_t top_k,
      const FilterMap& filters, const kelvarin::query::DocIdSet* allowed_doc_ids,
      const std::shared_ptr<const kelvarin::query::DocIdSet>& shared_allowed = nullptr) const;

  DocumentMap& documents_for_edit();
  RecordMap& records_for_edit();
  records::ChunkLifecycleMap& lifecycle_for_edit();

  // A store made from a query index makes its documents, records and chunk lifecycle, and the
  // lineage index and temporal facts of those, from the index's records only when something
  // other than a query first needs them (`settled_` false until then): settle() is that one
  // place, and every reader of those members calls it first; they are mutable for that alone.
  // Copies share what one of them made.
  struct Unsettled;
  void settle() const;
  // The index an unsettled store was made from; null for a composition, which shares the maps
  // of the stores it joins until it settles.
  const index::model::MemoryIndex* unsettled_index() const;
  // Reads of an unsettled store that do not settle it.
  const records::DocRecord* unsettled_record(std::string_view doc_id) const;
  const records::source::SourceDocument* unsettled_document(std::string_view doc_id) const;
  size_t unsettled_document_count() const;
  // The documents a query reads: a composition's stores' maps in place, else the store's own
  // map (settled first when `read`; a query that reads none leaves an unsettled store as it is).
  facts::semantic_relations::DocumentParts query_documents(bool read) const;
  // A store opened over its segment images reads its records from them until it settles:
  // read_from_images makes it so (`read_records_file` reads the records file instead, should a
  // record of an image not decode).
  bool reads_images() const;
  void read_from_images(std::shared_ptr<const ImageDocuments> images,
                        records::ChunkLifecycleMap lifecycle,
                        std::function<Result<LoadedSemanticState>()> read_records_file);
  // Doc id to value of `key` from the filter bitmaps of the snapshot opened from the images; none
  // for a store not read from them.
  std::optional<std::map<std::string, std::string>> filter_values_in_images(
      std::string_view key) const;
  // Every doc id, in byte order for a settled store.
  std::vector<std::string> document_ids() const;
  // Lineage key to the current chunk of the lifecycle's entries (a later chunk id wins a tie).
  static std::unordered_map<std::string, std::string> lineage_index_of(
      const records::ChunkLifecycleMap& lifecycle);
  std::shared_ptr<Unsettled> unsettled_;
  // Threads that read one store at once may each be the one that settles it: the flag is set
  // after the members above are written, and read before they are.
  struct SettledFlag {
    SettledFlag() = default;
    SettledFlag(const SettledFlag& other) : value(other) {}
    SettledFlag& operator=(const SettledFlag& other) { return *this = static_cast<bool>(other); }
    SettledFlag& operator=(bool settled) {
      value.store(settled, std::memory_order_release);
      return *this;
    }
    operator bool() const { return value.load(std::memory_order_acquire); }  // NOLINT

    std::atomic<bool> value{true};
  };
  mutable SettledFlag settled_;

  config::PipelineOptions options_;
  mutable facts::temporal_fact::TemporalFactStore temporal_facts_;
  facts::semantic_relations::SemanticRelationStore relation_store_;
  StorePaths paths_;
  // A view's (path-less) record of the directory of the store it was taken from, so that the
  // snapshots it builds are known to that directory's segment sweep.
  std::optional<std::filesystem::path> registry_root_;
  // A build view's segment lexical root, its owner's (build_lexical_root).
  std::optional<std::string> view_lexical_root_;
  bool writes_disk_ = true;  // false once keep_off_disk() was called
  // Shared with copies of the store; copied before an edit while shared.
  mutable std::shared_ptr<const DocumentMap> documents_ = std::make_shared<const DocumentMap>();
  mutable std::shared_ptr<const RecordMap> records_ = std::make_shared<const RecordMap>();
  mutable std::shared_ptr<const records::ChunkLifecycleMap> chunk_lifecycle_ =
      std::make_shared<const records::ChunkLifecycleMap>();
  // Owned by this store alone.
  //
  // What the store derives from its records for edits: each document's semantic state and their
  // aggregate, from which the single layout builds its index (its refreshes and build views). A
  // store made from loaded state leaves them pending, so that a store that is only read never
  // derives them; every reader asks through semantic_state(), the one place where they are
  // derived. The segmented layouts build their segments from the records and keep none.
  struct SemanticState {
    std::unordered_map<std::string, index::model::SemanticDocState> doc_states;
    index::model::SemanticAggregate aggregate;
  };
  SemanticState& semantic_state();
  bool keeps_semantic_state() const {
    return options_.index_mode.kind == config::IndexMode::Kind::Single;
  }
  SemanticState semantic_state_;
  bool semantic_state_pending_ = false;  // semantic_state_ is still to be derived from records_
  mutable std::unordered_map<std::string, std::string> lineage_index_;
  std::set<std::string> dirty_docs_;              // every id names a stored document
  std::set<std::string> changed_since_snapshot_;  // rebuilt or removed since the snapshot
  std::set<std::string> tombstones_;              // removed and not stored again
  // Documents stored or removed since the relation store last read them.
  std::set<std::string> relation_edits_;
  bool relations_current_ = true;
  // A record that claimed something was removed or replaced since the temporal facts were last
  // replayed from all records, so appending the new ones is not enough.
  bool facts_need_replay_ = false;
  std::shared_ptr<const config::MemoryIndexSnapshot> snapshot_;
  uint64_t snapshot_revision_ = 0;    // never above store_revision_
  uint64_t checkpoint_revision_ = 0;  // highest snapshot revision known to be on disk
  uint64_t store_revision_ = 0;       // accepted edits, saturating
  bool dirty_ = false;                // the snapshot misses an edit
  bool persist_dirty_ = false;        // the files miss the snapshot
  // For each store file, the contents it may hold on disk now, as far as this store knows: from
  // the files read at open and the metadata found there, then from its own writes. A metadata
  // write lists these beside the new contents.
  mutable FileChecksums disk_checksums_;
  // What each segment image file on disk holds, as far as this store knows (the images it opened
  // its segments from, then the ones it wrote): a checkpoint leaves those its segments would
  // write alike in place. A file it does not know is written.
  mutable SegmentImagesOnDisk images_on_disk_;
  // The records file this store last wrote, held open, and every record edited since (or since
  // before it was written, until a checkpoint that includes the edit is written) with the number
  // of the edit: a checkpoint copies the other records' bytes from that file.
  mutable std::shared_ptr<const WrittenRecordsFile> written_records_;
  mutable std::unordered_map<std::string, uint64_t> records_edited_;
  uint64_t record_edits_ = 0;
  mutable uint64_t written_record_edits_ = 0;  // the edits the last file written includes
  void note_record_edit(const std::string& doc_id);
  // The lifecycle list this store last wrote, held open with the map it encodes.
  mutable std::shared_ptr<const WrittenLifecycleFile> written_lifecycle_;
  RecordsToCopy records_to_copy() const {
    return {written_records_, &records_edited_, written_lifecycle_};
  }

  // The ids of each group's documents (ascending), built on first need for the documents at one
  // revision, so that a conversational rerank does not walk every document per group. Searches
  // ask from many threads at once; copies and moves of the store start without one.
  struct GroupIndex {
    GroupIndex() = default;
    GroupIndex(const GroupIndex&) {}
    GroupIndex(GroupIndex&&) noexcept {}
    GroupIndex& operator=(const GroupIndex&) {
      clear();
      return *this;
    }
    GroupIndex& operator=(GroupIndex&&) noexcept {
      clear();
      return *this;
    }
    void clear() {
      std::lock_guard lock(mutex);
      documents = nullptr;
      members.clear();
    }

    std::mutex mutex;
    const DocumentMap* documents = nullptr;  // the map the members were read from
    uint64_t revision = 0;
    std::unordered_map<std::string_view, std::vector<const DocumentMap::value_type*>> members;
  };
  mutable GroupIndex group_index_;
};

// A store of the documents (IndexStore::with_documents) refreshed once, persisting; the
// refresh's error is returned.
Result<IndexStore> build_index_store(const std::vector<records::source::SourceDocument>& documents,
                                     const config::PipelineOptions& options);

}  // namespace kelvarin::pipeline::store
