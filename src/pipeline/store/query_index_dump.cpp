// Stores that never touch a store directory: one around an already built (or opened) memory
// index, which its snapshot shares, and the read-only composition of a project store with the
// shared provider store.
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "index/model/memory_index.hpp"
#include "pipeline/persistence.hpp"
#include "pipeline/store/index_store.hpp"
#include "segments/segmented.hpp"

namespace kelvarin::pipeline::store {

namespace {

using index::model::MemoryIndex;
using records::DocRecord;

// One "bootstrap" entry at version 1 for every chunk of every record.
records::ChunkLifecycleMap bootstrap_lifecycle(const RecordMap& records) {
  records::ChunkLifecycleMap lifecycle;
  const uint64_t now = common::clock::now_unix_millis_unsigned();
  for (const auto& [doc_id, record] : records) {
    for (const auto& chunk : record.section_chunks) {
      records::ChunkLifecycleMeta entry;
      entry.chunk_id = chunk.chunk_id;
      entry.doc_id = doc_id;
      entry.lineage_key = pipeline::store::chunk_lineage_key(doc_id, chunk);
      entry.version = 1;
      entry.is_latest = true;
      entry.updated_at_ms = now;
      entry.change_reason = "bootstrap";
      lifecycle.insert_or_assign(chunk.chunk_id, std::move(entry));
    }
  }
  return lifecycle;
}

// The index the store answers from: the given one, unless its build switches differ from the
// store's options; then the same records indexed under the options' switches.
std::shared_ptr<const MemoryIndex> index_under(std::shared_ptr<const MemoryIndex> index,
                                               const config::PipelineOptions& options) {
  if (index->index_claim_tokens() == options.conservative_claims &&
      index->text_rerank_ngram() == options.text_rerank_ngram &&
      index->text_rerank_lcs() == options.text_rerank_lcs) {
    return index;
  }
  std::vector<DocRecord> records;
  records.reserve(index->doc_u32_to_id().size());
  for (uint32_t n = 0; n < index->doc_u32_to_id().size(); ++n) {
    if (const DocRecord* record = index->record(n)) records.push_back(*record);
  }
  return std::make_shared<const MemoryIndex>(MemoryIndex::from_records_internal(
      std::move(records), {.index_claim_tokens = options.conservative_claims,
                           .text_rerank_ngram = options.text_rerank_ngram,
                           .text_rerank_lcs = options.text_rerank_lcs}));
}

}  // namespace

Result<facts::semantic_relations::SemanticRelationStore> relation_store_of(
    const MemoryIndex& index, const config::PipelineOptions& options) {
  facts::semantic_relations::DocumentMap documents;
  for (uint32_t n = 0; n < index.doc_u32_to_id().size(); ++n) {
    if (const DocRecord* record = index.record(n))
      documents.insert_or_assign(record->doc_id, persistence::source_document_from_record(*record));
  }
  return facts::semantic_relations::SemanticRelationStore::try_from_documents(
      documents, options.semantic_relations);
}

// ---- settling a store made from a query index ---------------------------------------------------

struct IndexStore::Unsettled {
  std::shared_ptr<const MemoryIndex> index;
  std::once_flag once;
  // What settling made, shared by every copy of the store.
  std::shared_ptr<const DocumentMap> documents;
  std::shared_ptr<const RecordMap> records;
  std::shared_ptr<const records::ChunkLifecycleMap> lifecycle;
  std::unordered_map<std::string, std::string> lineage;
  facts::temporal_fact::TemporalFactStore temporal_facts;
};

const MemoryIndex& IndexStore::unsettled_index() const {
  return *unsettled_->index;
}

void IndexStore::settle() const {
  if (settled_) return;
  Unsettled& unsettled = *unsettled_;
  std::call_once(unsettled.once, [&unsettled] {
    const MemoryIndex& index = *unsettled.index;
    RecordMap records;
    DocumentMap documents;
    for (uint32_t n = 0; n < index.doc_u32_to_id().size(); ++n) {
      const DocRecord* record = index.record(n);
      if (record == nullptr) continue;
      documents.insert_or_assign(record->doc_id, persistence::source_document_from_record(*record));
      records.insert_or_assign(record->doc_id, *record);
    }
    auto lifecycle =
        std::make_shared<const records::ChunkLifecycleMap>(bootstrap_lifecycle(records));
    auto held = std::make_shared<const RecordMap>(std::move(records));
    std::vector<const DocRecord*> record_ptrs;
    record_ptrs.reserve(held->size());
    for (const auto& [doc_id, record] : *held)
      record_ptrs.push_back(&record);
    unsettled.temporal_facts =
        facts::temporal_fact::TemporalFactStore::from_records(record_ptrs, *lifecycle);
    unsettled.lineage = lineage_index_of(*lifecycle);
    unsettled.documents = std::make_shared<const DocumentMap>(std::move(documents));
    unsettled.records = std::move(held);
    unsettled.lifecycle = std::move(lifecycle);
  });
  documents_ = unsettled.documents;
  records_ = unsettled.records;
  chunk_lifecycle_ = unsettled.lifecycle;
  lineage_index_ = unsettled.lineage;
  temporal_facts_ = unsettled.temporal_facts;
  settled_ = true;
}

Result<IndexStore> IndexStore::from_query_index(const MemoryIndex& index,
                                                config::PipelineOptions options) {
  return from_query_index(std::make_shared<const MemoryIndex>(index), std::move(options));
}

Result<IndexStore> IndexStore::from_query_index(
    std::shared_ptr<const MemoryIndex> index, config::PipelineOptions options,
    std::optional<facts::semantic_relations::SemanticRelationStore::QueryView> relations) {
  options.index_location = config::IndexLocation::in_memory();
  options.index_mode.kind = config::IndexMode::Kind::Single;
  index = index_under(std::move(index), options);

  IndexStore store;
  store.options_ = std::move(options);
  store.unsettled_ = std::make_shared<Unsettled>();
  store.unsettled_->index = index;
  store.settled_ = false;
  store.semantic_state_pending_ = true;
  if (relations) {
    store.relation_store_ =
        facts::semantic_relations::SemanticRelationStore::from_query_view(std::move(*relations));
  } else {
    KELVARIN_ASSIGN_OR_RETURN(store.relation_store_, relation_store_of(*index, store.options_));
  }
  store.snapshot_ = std::make_shared<const config::MemoryIndexSnapshot>(
      config::MemoryIndexSnapshot{config::MemoryIndexSnapshot::Single{std::move(index)}});
  store.snapshot_revision_ = 1;
  store.store_revision_ = 1;
  store.checkpoint_revision_ = 0;
  store.dirty_ = false;
  store.persist_dirty_ = false;
  return store;
}

}  // namespace kelvarin::pipeline::store

namespace kelvarin::pipeline::store {

namespace {

// The map of a store the composition takes: moved out when the store is its only holder.
template <typename M>
M take_map(std::shared_ptr<const M>& ptr) {
  if (ptr.use_count() == 1) return std::move(const_cast<M&>(*ptr));
  return *ptr;
}

template <typename M>
Status insert_all(M& target, const M& source, std::string_view what) {
  for (const auto& [key, value] : source) {
    if (!target.emplace(key, value).second) {
      return Error(fmt::format("cannot compose stores with duplicate {} id: {}", what, key));
    }
  }
  return {};
}

const segments::segmented::SegmentedMemoryIndex* segmented_of(
    const std::shared_ptr<const config::MemoryIndexSnapshot>& snapshot) {
  if (!snapshot) return nullptr;
  const auto* segmented = std::get_if<config::MemoryIndexSnapshot::Segmented>(&snapshot->layout);
  return segmented == nullptr ? nullptr : segmented->index.get();
}

}  // namespace

Result<IndexStore> IndexStore::compose_segmented(IndexStore project,
                                                 std::optional<IndexStore> provider) {
  using Kind = config::IndexMode::Kind;
  using segments::segmented::SegmentedMemoryIndex;
  if (project.options_.index_mode.kind == Kind::Single) {
    return Error("composed stores require a segmented memory index layout");
  }
  if (provider && provider->options_.index_mode.kind == Kind::Single) {
    return Error("provider memory must use a segmented memory index layout");
  }
  if (project.snapshot_ && segmented_of(project.snapshot_) == nullptr) {
    return Error("composed stores require segmented snapshots");
  }
  if (provider && provider->snapshot_ && segmented_of(provider->snapshot_) == nullptr) {
    return Error("provider memory must use a segmented snapshot");
  }

  std::shared_ptr<const config::MemoryIndexSnapshot> snapshot;
  {
    std::optional<SegmentedMemoryIndex> empty;
    const SegmentedMemoryIndex* workspace = segmented_of(project.snapshot_);
    if (workspace == nullptr) {
      KELVARIN_ASSIGN_OR_RETURN(
          SegmentedMemoryIndex none,
          SegmentedMemoryIndex::from_segments_with_generation_and_lexical_root({}, 0,
                                                                               std::nullopt));
      empty.emplace(std::move(none));
      workspace = &*empty;
    }
    const SegmentedMemoryIndex* provided = provider ? segmented_of(provider->snapshot_) : nullptr;
    if (!workspace->segments.empty() || (provided != nullptr && !provided->segments.empty())) {
      KELVARIN_ASSIGN_OR_RETURN(SegmentedMemoryIndex composed,
                                SegmentedMemoryIndex::compose(*workspace, provided, 1));
      snapshot = std::make_shared<const config::MemoryIndexSnapshot>(
          config::MemoryIndexSnapshot{config::MemoryIndexSnapshot::Segmented{
              std::make_shared<const SegmentedMemoryIndex>(std::move(composed))}});
    }
  }

  project.settle();
  if (provider) provider->settle();
  pipeline::store::LoadedSemanticState joined;
  joined.source_documents = take_map(project.documents_);
  joined.records = take_map(project.records_);
  joined.chunk_lifecycle = take_map(project.chunk_lifecycle_);
  if (provider) {
    KELVARIN_TRY_STATUS(
        insert_all(joined.source_documents, *provider->documents_, "source document"));
    KELVARIN_TRY_STATUS(insert_all(joined.records, *provider->records_, "record"));
    KELVARIN_TRY_STATUS(
        insert_all(joined.chunk_lifecycle, *provider->chunk_lifecycle_, "chunk lifecycle"));
  }

  config::PipelineOptions options = project.options_;
  options.index_location = config::IndexLocation::in_memory();
  KELVARIN_ASSIGN_OR_RETURN(IndexStore store,
                            from_loaded_state(options, StorePaths{}, std::move(joined)));
  const uint64_t revision = snapshot ? 1 : 0;
  store.snapshot_ = std::move(snapshot);
  store.snapshot_revision_ = revision;
  store.store_revision_ = revision;
  store.checkpoint_revision_ = 0;
  store.dirty_ = false;
  store.persist_dirty_ = false;
  return store;
}

}  // namespace kelvarin::pipeline::store
