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
#include "index/model/doc_table.hpp"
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
  // What the store is made from: a query index, or the maps of the stores a composition joins
  // (shared with those stores, not copied; no id is in two of them).
  std::shared_ptr<const MemoryIndex> index;
  struct Part {
    std::shared_ptr<const DocumentMap> documents;
    std::shared_ptr<const RecordMap> records;
    std::shared_ptr<const records::ChunkLifecycleMap> lifecycle;
  };
  std::vector<Part> parts;
  std::once_flag once;
  // What settling made, shared by every copy of the store.
  std::shared_ptr<const DocumentMap> documents;
  std::shared_ptr<const RecordMap> records;
  std::shared_ptr<const records::ChunkLifecycleMap> lifecycle;
  std::unordered_map<std::string, std::string> lineage;
  facts::temporal_fact::TemporalFactStore temporal_facts;
};

const MemoryIndex* IndexStore::unsettled_index() const {
  return unsettled_->index.get();
}

const DocRecord* IndexStore::unsettled_record(std::string_view doc_id) const {
  if (unsettled_->index) return unsettled_->index->docs().find(doc_id);
  const std::string key(doc_id);
  for (const Unsettled::Part& part : unsettled_->parts) {
    if (auto found = part.records->find(key); found != part.records->end()) return &found->second;
  }
  return nullptr;
}

const records::source::SourceDocument* IndexStore::unsettled_document(
    std::string_view doc_id) const {
  const std::string key(doc_id);
  for (const Unsettled::Part& part : unsettled_->parts) {
    if (auto found = part.documents->find(key); found != part.documents->end()) {
      return &found->second;
    }
  }
  return nullptr;
}

facts::semantic_relations::DocumentParts IndexStore::query_documents(bool read) const {
  // A composition's documents are read in place: joining them (settle) copies every map, a cost
  // that would come back with the first query after every publication.
  if (!settled_ && !unsettled_->index) {
    std::vector<const DocumentMap*> parts;
    parts.reserve(unsettled_->parts.size());
    for (const Unsettled::Part& part : unsettled_->parts)
      parts.push_back(part.documents.get());
    return facts::semantic_relations::DocumentParts(std::move(parts));
  }
  if (read) settle();
  return facts::semantic_relations::DocumentParts(*documents_);
}

size_t IndexStore::unsettled_document_count() const {
  if (unsettled_->index) return unsettled_->index->docs().size();
  size_t count = 0;
  for (const Unsettled::Part& part : unsettled_->parts)
    count += part.documents->size();
  return count;
}

void IndexStore::settle() const {
  if (settled_) return;
  Unsettled& unsettled = *unsettled_;
  std::call_once(unsettled.once, [&unsettled] {
    RecordMap records;
    DocumentMap documents;
    std::shared_ptr<const records::ChunkLifecycleMap> lifecycle;
    std::shared_ptr<const RecordMap> held;
    // A composition of which one store holds anything shares that store's maps.
    const Unsettled::Part* only = nullptr;
    size_t holding = 0;
    for (const Unsettled::Part& part : unsettled.parts) {
      if (part.documents->empty() && part.records->empty() && part.lifecycle->empty()) continue;
      only = &part;
      ++holding;
    }
    if (!unsettled.index && holding == 1) {
      held = only->records;
      lifecycle = only->lifecycle;
      if (!unsettled.documents) unsettled.documents = only->documents;
    } else if (unsettled.index) {
      const MemoryIndex& index = *unsettled.index;
      for (uint32_t n = 0; n < index.doc_u32_to_id().size(); ++n) {
        const DocRecord* record = index.record(n);
        if (record == nullptr) continue;
        documents.insert_or_assign(record->doc_id,
                                   persistence::source_document_from_record(*record));
        records.insert_or_assign(record->doc_id, *record);
      }
      lifecycle = std::make_shared<const records::ChunkLifecycleMap>(bootstrap_lifecycle(records));
    } else {
      records::ChunkLifecycleMap joined;
      for (const Unsettled::Part& part : unsettled.parts) {
        if (!unsettled.documents) documents.insert(part.documents->begin(), part.documents->end());
        records.insert(part.records->begin(), part.records->end());
        joined.insert(part.lifecycle->begin(), part.lifecycle->end());
      }
      lifecycle = std::make_shared<const records::ChunkLifecycleMap>(std::move(joined));
    }
    if (!held) held = std::make_shared<const RecordMap>(std::move(records));
    std::vector<const DocRecord*> record_ptrs;
    record_ptrs.reserve(held->size());
    for (const auto& [doc_id, record] : *held)
      record_ptrs.push_back(&record);
    unsettled.temporal_facts =
        facts::temporal_fact::TemporalFactStore::from_records(record_ptrs, *lifecycle);
    unsettled.lineage = lineage_index_of(*lifecycle);
    if (!unsettled.documents) {
      unsettled.documents = std::make_shared<const DocumentMap>(std::move(documents));
    }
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

// Composed stores keep every id in one of them.
template <typename M>
Status no_shared_key(const M& first, const M& second, std::string_view what) {
  for (const auto& [key, value] : second) {
    if (first.contains(key)) {
      return Error(fmt::format("cannot compose stores with duplicate {} id: {}", what, key));
    }
  }
  return {};
}

size_t content_bytes(const DocumentMap& documents) {
  size_t bytes = 0;
  for (const auto& [doc_id, document] : documents)
    bytes += document.content.size();
  return bytes;
}

const segments::segmented::SegmentedMemoryIndex* segmented_of(
    const std::shared_ptr<const config::MemoryIndexSnapshot>& snapshot) {
  if (!snapshot) return nullptr;
  const auto* segmented = std::get_if<config::MemoryIndexSnapshot::Segmented>(&snapshot->layout);
  return segmented == nullptr ? nullptr : segmented->index.get();
}

}  // namespace

Result<IndexStore> IndexStore::compose_segmented(IndexStore project,
                                                 std::optional<IndexStore> provider,
                                                 bool relations_current) {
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
  // The composition shares the stores' maps; it joins them only when a read needs them joined
  // (settle), which a query without an allow-list or superseded documents never does.
  auto unsettled = std::make_shared<Unsettled>();
  unsettled->parts.push_back({project.documents_, project.records_, project.chunk_lifecycle_});
  if (provider) {
    KELVARIN_TRY_STATUS(
        no_shared_key(*project.documents_, *provider->documents_, "source document"));
    KELVARIN_TRY_STATUS(no_shared_key(*project.records_, *provider->records_, "record"));
    KELVARIN_TRY_STATUS(
        no_shared_key(*project.chunk_lifecycle_, *provider->chunk_lifecycle_, "chunk lifecycle"));
    unsettled->parts.push_back(
        {provider->documents_, provider->records_, provider->chunk_lifecycle_});
  }

  IndexStore store;
  store.options_ = project.options_;
  store.options_.index_location = config::IndexLocation::in_memory();
  store.semantic_state_pending_ = true;
  // The relations of the joined documents: a claim or "supersedes_id" of one store may bear on a
  // document of the other, so they are not the two stores' relations side by side.
  const facts::semantic_relations::SemanticRelationSettings& settings =
      store.options_.semantic_relations;
  // Read in place: the joined map is made only when a read needs it (settle).
  std::vector<const DocumentMap*> parts = {project.documents_.get()};
  if (provider) parts.push_back(provider->documents_.get());
  const facts::semantic_relations::DocumentParts documents(std::move(parts));
  // The store whose relations the joined ones start from, and the other one. When both hold
  // their relations the other's claims are taken as it read them and only its documents' states
  // are worked out again: the one with more documents is the base. Otherwise the other's
  // documents are read again: the one with more text is the base, so that the least is read.
  const IndexStore* base = nullptr;
  const IndexStore* added = nullptr;
  if (relations_current && settings.enabled) {
    if (!provider) {
      base = &project;
    } else if (provider->options_.semantic_relations == settings) {
      const bool both_built = project.relation_store_.built() && provider->relation_store_.built();
      const bool project_larger =
          both_built ? project.documents_->size() >= provider->documents_->size()
                     : content_bytes(*project.documents_) >= content_bytes(*provider->documents_);
      base = project_larger ? &project : &*provider;
      added = project_larger ? &*provider : &project;
    }
  }
  if (base != nullptr && base->relation_store_.built()) {
    // The relation store's own update: equal to a build from all the documents.
    store.relation_store_ = base->relation_store_;
    std::vector<std::string> ids;
    if (added != nullptr) {
      ids.reserve(added->documents_->size());
      for (const auto& [doc_id, document] : *added->documents_)
        ids.push_back(doc_id);
    }
    // No ids: nothing changes. The other store's claims are taken as it read them.
    KELVARIN_TRY_STATUS(added != nullptr
                            ? store.relation_store_.add_documents_of(
                                  documents, ids, added->relation_store_, settings)
                            : store.relation_store_.update_documents(documents, ids, {}, settings));
  } else {
    KELVARIN_ASSIGN_OR_RETURN(
        store.relation_store_,
        facts::semantic_relations::SemanticRelationStore::try_from_documents(documents, settings));
  }
  store.unsettled_ = std::move(unsettled);
  store.settled_ = false;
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
