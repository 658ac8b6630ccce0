// Read views, publication build views, their acceptance, checkpoints and snapshot invalidation.
#include <tbb/task_group.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/atomic_write.hpp"
#include "index/model/memory_index.hpp"
#include "pipeline/persistence.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/segment_sweep.hpp"
#include "segments/segmented.hpp"

namespace kelvarin::pipeline::store {

namespace {

// A broken invariant of the store, not reachable through its interface.
[[noreturn]] void publication_fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

// Writes the files of a checkpoint under temporary names in the store's directory while the
// publisher encodes the rest: the semantic files (most of the bytes) as soon as they are encoded,
// the records file on a thread of its own and the others beside it, and the rest of the files as
// they come, from any thread.
class CheckpointStager {
 public:
  CheckpointStager(const std::filesystem::path& root, StagedCheckpoint& staged) : staged_(staged) {
    paths_.root = root;
  }
  CheckpointStager(const CheckpointStager&) = delete;
  CheckpointStager& operator=(const CheckpointStager&) = delete;
  // The semantic files' bytes are read until the threads are done.
  ~CheckpointStager() {
    for (std::future<Status>& background : background_) {
      if (background.valid()) background.wait();
    }
  }

  // `state` must outlive this stager. A records file streamed while `state` was prepared comes
  // as `records`, written but not yet flushed.
  Status start(const PreparedSemanticState& state,
               std::optional<common::atomic_write::StagingFile> records_file) {
    const uint64_t records_size = records_file ? 0 : state.records_json.size();
    KELVARIN_TRY_STATUS(
        check_free_space(paths_, space_for_files({records_size, state.chunk_lifecycle_json.size(),
                                                  state.core_bin ? state.core_bin->size() : 0})));
    // The records file, by far the largest, on a thread of its own (its flush, when it was
    // written already); the lifecycle list and the core beside it.
    auto streamed =
        std::make_shared<std::optional<common::atomic_write::StagingFile>>(std::move(records_file));
    const auto records = [this, &state, streamed]() -> Status {
      if (!*streamed) return stage_unchecked(kRecordsFile, state.records_json);
      KELVARIN_ASSIGN_OR_RETURN(common::atomic_write::StagedFile file, (*streamed)->finish());
      std::lock_guard lock(mutex_);
      files_.emplace_back(std::string(kRecordsFile), std::move(file));
      return ok_status();
    };
    const auto rest = [this, &state]() -> Status {
      KELVARIN_TRY_STATUS(stage_unchecked(kChunkLifecycleFile, state.chunk_lifecycle_json));
      if (!state.core_bin) return ok_status();
      return stage_unchecked(kCoreFile,
                             std::string_view(reinterpret_cast<const char*>(state.core_bin->data()),
                                              state.core_bin->size()));
    };
    run_in_background(0, records);
    run_in_background(1, rest);
    return ok_status();
  }

  // Stages one file after a check that the disk has room for it; safe from any thread.
  Status stage(std::string_view name, std::string_view bytes) {
    KELVARIN_TRY_STATUS(check_free_space(paths_, space_for_files({bytes.size()})));
    return stage_unchecked(name, bytes);
  }

  // Waits for the semantic files and hands every staged file to `staged`; on a failure none
  // (their temporaries are removed).
  Status finish() {
    Status failed;
    for (size_t i = 0; i < background_.size(); ++i) {
      Status background =
          background_[i].valid() ? background_[i].get() : std::move(written_here_[i]);
      if (failed.ok() && !background.ok()) failed = std::move(background);
    }
    KELVARIN_TRY_STATUS(failed);
    std::lock_guard lock(mutex_);
    for (auto& [name, file] : files_)
      staged_.files.insert_or_assign(std::move(name), std::move(file));
    files_.clear();
    return ok_status();
  }

 private:
  Status stage_unchecked(std::string_view name, std::string_view bytes) {
    KELVARIN_ASSIGN_OR_RETURN(common::atomic_write::StagedFile file,
                              common::atomic_write::stage_file((*paths_.root / name).string(),
                                                               bytes, /*owner_only=*/true));
    std::lock_guard lock(mutex_);
    files_.emplace_back(std::string(name), std::move(file));
    return ok_status();
  }

  template <typename Work>
  void run_in_background(size_t slot, const Work& work) {
    try {
      background_[slot] = std::async(std::launch::async, work);
    } catch (const std::system_error&) {
      written_here_[slot] = work();  // no thread to spare: written here
    }
  }

  StorePaths paths_;
  StagedCheckpoint& staged_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, common::atomic_write::StagedFile>> files_;
  std::array<std::future<Status>, 2> background_;
  std::array<Status, 2> written_here_;
};

}  // namespace

IndexStore IndexStore::published_read_view() const {
  // A store read from its segment images hands its view the same images.
  const bool images = reads_images();
  if (!images) settle();
  IndexStore view;
  if (images) {
    view.unsettled_ = unsettled_;
    view.settled_ = false;
    view.semantic_state_pending_ = true;
  }
  view.options_ = options_;
  view.options_.index_location = config::IndexLocation::in_memory();
  view.temporal_facts_ = temporal_facts_;
  view.relation_store_ = relation_store_;
  if (!images && !relation_edits_.empty()) {
    // The view's relations are those of its documents: the documents edited since the relation
    // store last read them are read now, as the next refresh will read them for the store.
    std::vector<std::string> changed;
    std::vector<std::string> removed;
    for (const std::string& id : relation_edits_)
      (documents_->contains(id) ? changed : removed).push_back(id);
    view.relations_current_ =
        view.relation_store_
            .update_documents(*documents_, changed, removed, options_.semantic_relations)
            .ok();
  }
  view.documents_ = documents_;
  view.records_ = records_;
  view.chunk_lifecycle_ = chunk_lifecycle_;
  view.snapshot_ = snapshot_;
  view.registry_root_ = paths_.root ? paths_.root : registry_root_;
  view.writes_disk_ = writes_disk_;
  view.snapshot_revision_ = snapshot_revision_;
  view.checkpoint_revision_ = checkpoint_revision_;
  view.store_revision_ = snapshot_revision_;
  // What the images on disk hold, so that the view's checkpoint encodes only the changed ones.
  view.images_on_disk_ = images_on_disk_;
  return view;
}

void IndexStore::catch_up_relations() {
  if (reads_images()) return;
  settle();
  if (relation_edits_.empty()) return;
  std::vector<std::string> changed;
  std::vector<std::string> removed;
  for (const std::string& id : relation_edits_)
    (documents_->contains(id) ? changed : removed).push_back(id);
  facts::semantic_relations::SemanticRelationStore updated = relation_store_;
  if (!updated.update_documents(*documents_, changed, removed, options_.semantic_relations).ok()) {
    return;
  }
  relation_store_ = std::move(updated);
  relation_edits_.clear();
}

Result<IndexStore> IndexStore::publication_build_view() {
  if (dirty_ || !snapshot_) {
    settle();
    KELVARIN_TRY_STATUS(prepare_pending_changes());
    changed_since_snapshot_.insert(tombstones_.begin(), tombstones_.end());
  }
  IndexStore view = published_read_view();
  view.store_revision_ = store_revision_;
  view.changed_since_snapshot_ = changed_since_snapshot_;
  // What its checkpoint may copy from the records file and the lifecycle list last written.
  view.written_records_ = written_records_;
  view.written_lifecycle_ = written_lifecycle_;
  view.records_edited_ = records_edited_;
  view.record_edits_ = record_edits_;
  if (options_.index_mode.kind == config::IndexMode::Kind::Single) {
    // A store that has not derived its aggregate yet shares its records with the view unchanged,
    // so the view derives the same aggregate itself if its build needs it.
    if (semantic_state_pending_) {
      view.semantic_state_pending_ = true;
    } else {
      view.semantic_state_.aggregate = semantic_state_.aggregate.clone();
    }
  } else {
    // The segments the view rebuilds go where the store's own refresh puts them: held in memory,
    // they would stay there until the next open built them again.
    view.view_lexical_root_ = build_lexical_root();
  }
  view.dirty_ = dirty_;
  return view;
}

bool IndexStore::accept_publication_view(const IndexStore& view,
                                         const std::set<std::string>& covered_ids) {
  // A newer view means edits, which settled the store, unless it still reads its images.
  if (!reads_images()) settle();
  // A store without snapshot (invalidated) takes a view built at its own revision too;
  // otherwise a publication with no edit since the invalidation could never restore one.
  const bool newer =
      view.snapshot_revision_ > snapshot_revision_ ||
      (!snapshot_ && view.snapshot_ && view.snapshot_revision_ == snapshot_revision_);
  if (!newer) return false;
  if (view.snapshot_revision_ > store_revision_) {
    publication_fatal("assertion failed: view.snapshot_revision <= self.store_revision");
  }
  snapshot_ = view.snapshot_;
  register_segmented_snapshot();
  snapshot_revision_ = view.snapshot_revision_;
  for (const std::string& id : covered_ids)
    changed_since_snapshot_.erase(id);
  dirty_ = snapshot_revision_ != store_revision_;
  persist_dirty_ = checkpoint_revision_ < snapshot_revision_;
  return true;
}

FileChecksums PreparedCheckpoint::checksums() const {
  FileChecksums all = semantic_state.checksums;
  if (segments_checksum) {
    all.insert_or_assign(std::string(pipeline::store::kSegmentManifestFile),
                         std::vector<FileChecksum>{*segments_checksum});
  }
  for (const SegmentImageFile& image : segment_images)
    all.insert_or_assign(image.file, std::vector<FileChecksum>{image.checksum});
  if (relation_state) {
    all.insert_or_assign(std::string(kRelationStateFile),
                         std::vector<FileChecksum>{relation_state->checksum});
  }
  return all;
}

Result<PreparedCheckpoint> IndexStore::prepare_checkpoint() const {
  return prepare_checkpoint_into(nullptr, nullptr);
}

Result<PreparedCheckpoint> IndexStore::prepare_checkpoint(const StorePaths& paths,
                                                          StagedCheckpoint& staged) const {
  return prepare_checkpoint_into(&paths, &staged);
}

Result<PreparedCheckpoint> IndexStore::prepare_checkpoint_into(const StorePaths* paths,
                                                               StagedCheckpoint* staged) const {
  settle();
  if (!snapshot_) return Error("checkpoint has no snapshot");
  const auto* segmented = std::get_if<config::MemoryIndexSnapshot::Segmented>(&snapshot_->layout);
  PreparedCheckpoint payload;
  std::optional<CheckpointStager> stager;
  // The relation state depends on the records file only through its checksum: its body is
  // encoded while the records are, then tied to their file and staged.
  std::promise<std::optional<FileChecksum>> records_checksum;
  auto relation_work = [&, known = records_checksum.get_future()]() mutable -> Status {
    RelationStateBody body =
        encode_relation_state_body(relation_store_, options_.semantic_relations);
    const std::optional<FileChecksum> records = known.get();
    if (!records) return ok_status();
    payload.relation_state = tie_relation_state(body, *records);
    if (!stager) return ok_status();
    return stager->stage(kRelationStateFile, payload.relation_state->bytes);
  };
  std::future<Status> relation;
  try {
    relation = std::async(std::launch::async, std::move(relation_work));
  } catch (const std::system_error&) {
    relation = std::async(std::launch::deferred, std::move(relation_work));
  }
  // Staged, the records file is written while it is put together, sized up front by the file
  // last written (the disk's room for the rest is checked when they are staged).
  std::optional<common::atomic_write::StagingFile> records_out;
  const bool staging = paths != nullptr && staged != nullptr && paths->root.has_value();
  if (staging) {
    StorePaths root_only;
    root_only.root = paths->root;
    const std::shared_ptr<const WrittenRecordsFile> last = written_records_;
    const uint64_t expected =
        last && !last->spans.empty() ? last->spans.back().offset + last->spans.back().length : 0;
    Status room = check_free_space(root_only, space_for_files({expected}));
    Result<common::atomic_write::StagingFile> begun =
        room.ok() ? common::atomic_write::begin_staging((*paths->root / kRecordsFile).string(),
                                                        /*owner_only=*/true)
                  : Result<common::atomic_write::StagingFile>(std::move(room).error());
    if (!begun.ok()) {
      records_checksum.set_value(std::nullopt);
      (void)relation.get();
      return std::move(begun).error();
    }
    records_out.emplace(std::move(begun).value());
  }
  Result<PreparedSemanticState> semantic_state =
      segmented ? pipeline::store::prepare_semantic_state(nullptr, *records_, *chunk_lifecycle_,
                                                          records_to_copy(),
                                                          records_out ? &*records_out : nullptr)
                : pipeline::store::prepare_semantic_state(
                      std::get<config::MemoryIndexSnapshot::Single>(snapshot_->layout).index.get(),
                      *records_, *chunk_lifecycle_, records_to_copy(),
                      records_out ? &*records_out : nullptr);
  const segments::segmented::SegmentedMemoryIndex* index =
      segmented ? segmented->index.get() : nullptr;
  // The records file, by far the largest, is written while the rest is encoded; so are the
  // routing catalog's cache and the relation state.
  Status staged_rest;
  tbb::task_group catalog;
  std::optional<FileChecksum> records_file;
  if (semantic_state.ok()) {
    payload.semantic_state = std::move(semantic_state).value();
    payload.record_edits = record_edits_;
    payload.lifecycle = chunk_lifecycle_;
    if (staging) {
      stager.emplace(*paths->root, *staged);
      staged_rest = stager->start(payload.semantic_state, std::move(records_out));
      if (staged_rest.ok() && index != nullptr) {
        catalog.run([&] { pipeline::store::persist_segment_catalog(*paths, *index); });
        staged->catalog_cache_written = true;
      }
    }
    const auto* listed = listed_checksums(payload.semantic_state.checksums, kRecordsFile);
    if (listed != nullptr && listed->size() == 1) records_file = listed->front();
  }
  records_checksum.set_value(records_file);
  if (!semantic_state.ok()) {
    (void)relation.get();
    return std::move(semantic_state).error();
  }
  if (index != nullptr) {
    // Each entry carries the digest of its segment's records, which ties its image.
    segments::model::SegmentManifest manifest = index->manifest();
    pipeline::store::add_records_digests(manifest, payload.semantic_state);
    payload.segments_json = manifest.to_json_pretty();
    payload.segments_checksum = FileChecksum::of(*payload.segments_json);
    if (manifest.records_file) {
      std::set<std::string> chunkless;
      for (const auto& [doc_id, record] : *records_) {
        if (record.section_chunks.empty()) chunkless.insert(doc_id);
      }
      payload.segment_images =
          pipeline::store::encode_segment_images(*index, manifest, chunkless, images_on_disk_);
    }
    if (stager && staged_rest.ok()) {
      staged_rest = stager->stage(kSegmentManifestFile, *payload.segments_json);
      for (const SegmentImageFile& image : payload.segment_images) {
        if (image.kept || !staged_rest.ok()) continue;
        staged_rest = stager->stage(
            image.file, std::string_view(reinterpret_cast<const char*>(image.bytes.data()),
                                         image.bytes.size()));
      }
    }
  }
  catalog.wait();
  const Status relation_staged = relation.get();
  if (stager) {
    KELVARIN_TRY_STATUS(staged_rest);
    KELVARIN_TRY_STATUS(relation_staged);
    KELVARIN_TRY_STATUS(stager->finish());
  }
  return payload;
}

Status IndexStore::checkpoint_publication_view(const IndexStore& view,
                                               const std::optional<PreparedCheckpoint>& payload,
                                               StagedCheckpoint* staged) const {
  settle();
  if (!writes_disk_) {
    return Error(ErrorCode::kInvalidArgument,
                 "checkpoint refused: the store writes nothing to disk");
  }
  if (view.snapshot_revision_ < checkpoint_revision_) {
    return Error("checkpoint revision would regress");
  }
  // The view has no paths of its own: the files always go to the store's directory.
  const segments::segmented::SegmentedMemoryIndex* written = nullptr;
  if (view.snapshot_) {
    if (const auto* segmented =
            std::get_if<config::MemoryIndexSnapshot::Segmented>(&view.snapshot_->layout)) {
      written = segmented->index.get();
    }
  }
  return write_checkpoint_files(payload ? &*payload : nullptr, written, staged);
}

void IndexStore::invalidate_snapshot() {
  settle();
  snapshot_.reset();
  dirty_ = true;
}

}  // namespace kelvarin::pipeline::store
