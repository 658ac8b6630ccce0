// Read views, publication build views, their acceptance, checkpoints and snapshot invalidation.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>
#include <variant>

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

Result<IndexStore> IndexStore::publication_build_view() {
  if (dirty_ || !snapshot_) {
    settle();
    KELVARIN_TRY_STATUS(prepare_pending_changes());
    changed_since_snapshot_.insert(tombstones_.begin(), tombstones_.end());
  }
  IndexStore view = published_read_view();
  view.store_revision_ = store_revision_;
  view.changed_since_snapshot_ = changed_since_snapshot_;
  // What its checkpoint may copy from the records file last written.
  view.written_records_ = written_records_;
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
  settle();
  if (!snapshot_) return Error("checkpoint has no snapshot");
  if (const auto* segmented =
          std::get_if<config::MemoryIndexSnapshot::Segmented>(&snapshot_->layout)) {
    PreparedCheckpoint payload;
    KELVARIN_ASSIGN_OR_RETURN(payload.semantic_state,
                              pipeline::store::prepare_semantic_state(
                                  nullptr, *records_, *chunk_lifecycle_, records_to_copy()));
    payload.record_edits = record_edits_;
    if (segmented->index) {
      // Each entry carries the digest of its segment's records, which ties its image.
      segments::model::SegmentManifest manifest = segmented->index->manifest();
      pipeline::store::add_records_digests(manifest, payload.semantic_state);
      payload.segments_json = manifest.to_json_pretty();
      payload.segments_checksum = FileChecksum::of(*payload.segments_json);
      if (manifest.records_file) {
        std::set<std::string> chunkless;
        for (const auto& [doc_id, record] : *records_) {
          if (record.section_chunks.empty()) chunkless.insert(doc_id);
        }
        payload.segment_images = pipeline::store::encode_segment_images(*segmented->index, manifest,
                                                                        chunkless, images_on_disk_);
      }
    }
    add_relation_state(payload);
    return payload;
  }
  const auto& single = std::get<config::MemoryIndexSnapshot::Single>(snapshot_->layout);
  KELVARIN_ASSIGN_OR_RETURN(
      pipeline::store::PreparedSemanticState state,
      pipeline::store::prepare_semantic_state(single.index.get(), *records_, *chunk_lifecycle_,
                                              records_to_copy()));
  PreparedCheckpoint payload{std::move(state), std::nullopt, std::nullopt, {}, std::nullopt};
  payload.record_edits = record_edits_;
  add_relation_state(payload);
  return payload;
}

void IndexStore::add_relation_state(PreparedCheckpoint& payload) const {
  const auto records = payload.semantic_state.checksums.find(std::string(kRecordsFile));
  if (records == payload.semantic_state.checksums.end() || records->second.size() != 1) return;
  payload.relation_state = pipeline::store::encode_relation_state(
      relation_store_, options_.semantic_relations, records->second.front());
}

Status IndexStore::checkpoint_publication_view(
    const IndexStore& view, const std::optional<PreparedCheckpoint>& payload) const {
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
  return write_checkpoint_files(payload ? &*payload : nullptr, written);
}

void IndexStore::invalidate_snapshot() {
  settle();
  snapshot_.reset();
  dirty_ = true;
}

}  // namespace kelvarin::pipeline::store
