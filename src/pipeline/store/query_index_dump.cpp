// Stores whose documents and records are read where they are until something needs them joined:
// one around an already built (or opened) memory index, which its snapshot shares, one opened over
// its segment images, and the read-only composition of a project store with the shared provider
// store.
#include <fmt/format.h>
#include <roaring/roaring.hh>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
#include "pipeline/store/image_documents.hpp"
#include "pipeline/store/index_store.hpp"
#include "segments/segmented.hpp"

namespace kelvarin::pipeline::store {

namespace {

using index::model::MemoryIndex;
using records::DocRecord;

Error duplicate_id(std::string_view what, std::string_view id) {
  return Error(fmt::format("cannot compose stores with duplicate {} id: {}", what, id));
}

// Composed stores keep every id in one of them.
template <typename M>
Status no_shared_key(const M& first, const M& second, std::string_view what) {
  // The fewer keys are looked up among the more: a small store beside a large one costs little.
  const M& fewer = second.size() <= first.size() ? second : first;
  const M& more = &fewer == &second ? first : second;
  for (const auto& [key, value] : fewer) {
    if (more.contains(key)) return duplicate_id(what, key);
  }
  return {};
}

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

// ---- settling a store that is read in place
// ------------------------------------------------------

struct IndexStore::Unsettled {
  // What the store is made from: a query index; the segment images of a segmented store opened
  // over them; or the maps of the stores a composition joins (shared with those stores, not
  // copied; no id is in two of them), or such a store's own unsettled state.
  std::shared_ptr<const MemoryIndex> index;
  std::shared_ptr<const ImageDocuments> images;
  // Beside the images: the chunk lifecycle as read, and the records file to read should a record
  // of an image not decode.
  std::shared_ptr<const records::ChunkLifecycleMap> images_lifecycle;
  std::function<Result<LoadedSemanticState>()> read_records_file;
  struct Part {
    std::shared_ptr<const DocumentMap> documents;
    std::shared_ptr<const RecordMap> records;
    std::shared_ptr<const records::ChunkLifecycleMap> lifecycle;
    std::shared_ptr<Unsettled> unsettled;  // instead of the maps, until they are joined
  };
  std::vector<Part> parts;
  std::once_flag once;
  std::mutex adopting;  // a store's members are written by one of the threads settling it
  // What settling made, shared by every copy of the store.
  std::shared_ptr<const DocumentMap> documents;
  std::shared_ptr<const RecordMap> records;
  std::shared_ptr<const records::ChunkLifecycleMap> lifecycle;
  std::unordered_map<std::string, std::string> lineage;
  facts::temporal_fact::TemporalFactStore temporal_facts;

  const DocRecord* record(std::string_view doc_id) const {
    if (index) return index->docs().find(doc_id);
    if (images) return images->record(doc_id);
    const std::string key(doc_id);
    for (const Part& part : parts) {
      if (part.unsettled) {
        if (const DocRecord* found = part.unsettled->record(doc_id)) return found;
      } else if (auto found = part.records->find(key); found != part.records->end()) {
        return &found->second;
      }
    }
    return nullptr;
  }

  // Null for a store made from a query index, which settles instead.
  const records::source::SourceDocument* document(std::string_view doc_id) const {
    if (images) return images->find(doc_id);
    const std::string key(doc_id);
    for (const Part& part : parts) {
      if (part.unsettled) {
        if (const auto* found = part.unsettled->document(doc_id)) return found;
      } else if (auto found = part.documents->find(key); found != part.documents->end()) {
        return &found->second;
      }
    }
    return nullptr;
  }

  size_t count() const {
    if (index) return index->docs().size();
    if (images) return images->size();
    size_t count = 0;
    for (const Part& part : parts)
      count += part.unsettled ? part.unsettled->count() : part.documents->size();
    return count;
  }

  // The maps and sources a query reads the documents of a composition or an image store from.
  void documents_in_place(
      std::vector<const DocumentMap*>& maps,
      std::vector<const facts::semantic_relations::DocumentSource*>& sources) const {
    if (images) sources.push_back(images.get());
    for (const Part& part : parts) {
      if (part.unsettled) {
        part.unsettled->documents_in_place(maps, sources);
      } else {
        maps.push_back(part.documents.get());
      }
    }
  }

  // Makes the maps, facts and lineage once, whoever asks first.
  void settle_once();

  // "cannot compose stores with duplicate {source document|record|chunk lifecycle} id: {id}" for
  // the first id of `second` that `first` holds too.
  static Status no_shared_ids(const Part& first, const Part& second);
};

void IndexStore::Unsettled::settle_once() {
  std::call_once(once, [this] {
    RecordMap joined_records;
    DocumentMap joined_documents;
    std::shared_ptr<const records::ChunkLifecycleMap> joined_lifecycle;
    std::shared_ptr<const RecordMap> held;
    if (index) {
      for (uint32_t n = 0; n < index->doc_u32_to_id().size(); ++n) {
        const DocRecord* record = index->record(n);
        if (record == nullptr) continue;
        joined_documents.insert_or_assign(record->doc_id,
                                          persistence::source_document_from_record(*record));
        joined_records.insert_or_assign(record->doc_id, *record);
      }
      joined_lifecycle =
          std::make_shared<const records::ChunkLifecycleMap>(bootstrap_lifecycle(joined_records));
    } else if (images) {
      if (std::optional<std::vector<RecordsPart>> decoded = images->decode_all(8)) {
        for (RecordsPart& part : *decoded) {
          for (size_t i = 0; i < part.records.size(); ++i) {
            std::string doc_id = part.records[i].doc_id;
            joined_documents.try_emplace(doc_id, std::move(part.documents[i]));
            joined_records.try_emplace(doc_id, std::move(part.records[i]));
          }
          part = RecordsPart{};
        }
        joined_lifecycle = images_lifecycle;
      } else {
        // The images were whole when the store opened, so this is not damage on disk: the
        // records file, which they were written from, holds the same records.
        std::fprintf(stderr,
                     "warning: a record of a segment image does not decode; reading the "
                     "records file\n");
        Result<LoadedSemanticState> loaded = read_records_file();
        if (!loaded.ok()) {
          // Going on without the records would let the next checkpoint write the store empty.
          std::fprintf(stderr, "fatal: the store's records cannot be read: %s\n",
                       loaded.error().to_string().c_str());
          std::abort();
        }
        joined_documents = std::move(loaded->source_documents);
        joined_records = std::move(loaded->records);
        joined_lifecycle =
            std::make_shared<const records::ChunkLifecycleMap>(std::move(loaded->chunk_lifecycle));
      }
      if (joined_lifecycle->empty()) {
        joined_lifecycle =
            std::make_shared<const records::ChunkLifecycleMap>(bootstrap_lifecycle(joined_records));
      }
    } else {
      // The parts as maps: a store read from its images settles first (its copies share that).
      std::vector<Part> joined = parts;
      for (Part& part : joined) {
        if (!part.unsettled) continue;
        part.unsettled->settle_once();
        part = {part.unsettled->documents, part.unsettled->records, part.unsettled->lifecycle,
                nullptr};
      }
      // A composition of which one store holds anything shares that store's maps.
      const Part* only = nullptr;
      size_t holding = 0;
      for (const Part& part : joined) {
        if (part.documents->empty() && part.records->empty() && part.lifecycle->empty()) continue;
        only = &part;
        ++holding;
      }
      if (holding == 1) {
        held = only->records;
        joined_lifecycle = only->lifecycle;
        documents = only->documents;
      } else {
        records::ChunkLifecycleMap entries;
        for (const Part& part : joined) {
          // The first part to hold an id keeps it.
          for (const auto& [doc_id, document] : *part.documents)
            joined_documents.try_emplace(doc_id, document);
          for (const auto& [doc_id, record] : *part.records)
            joined_records.try_emplace(doc_id, record);
          for (const auto& [chunk_id, entry] : *part.lifecycle)
            entries.try_emplace(chunk_id, entry);
        }
        joined_lifecycle = std::make_shared<const records::ChunkLifecycleMap>(std::move(entries));
      }
    }
    if (!held) held = std::make_shared<const RecordMap>(std::move(joined_records));
    std::vector<const DocRecord*> record_ptrs;
    record_ptrs.reserve(held->size());
    for (const auto& [doc_id, record] : *held)
      record_ptrs.push_back(&record);
    temporal_facts =
        facts::temporal_fact::TemporalFactStore::from_records(record_ptrs, *joined_lifecycle);
    lineage = lineage_index_of(*joined_lifecycle);
    if (!documents) documents = std::make_shared<const DocumentMap>(std::move(joined_documents));
    records = std::move(held);
    lifecycle = std::move(joined_lifecycle);
  });
}

Status IndexStore::Unsettled::no_shared_ids(const Part& first, const Part& second) {
  // A store read from its images holds a record and a document for each of its ids.
  if (!first.unsettled && !second.unsettled) {
    KELVARIN_TRY_STATUS(no_shared_key(*first.documents, *second.documents, "source document"));
    KELVARIN_TRY_STATUS(no_shared_key(*first.records, *second.records, "record"));
  } else {
    const auto holds = [](const Part& part, std::string_view id) {
      return part.unsettled ? part.unsettled->images->contains(id)
                            : part.documents->contains(std::string(id));
    };
    const auto count = [](const Part& part) {
      return part.unsettled ? part.unsettled->images->size() : part.documents->size();
    };
    // The fewer ids are looked up among the more.
    const Part& fewer = count(second) <= count(first) ? second : first;
    const Part& more = &fewer == &second ? first : second;
    if (fewer.unsettled) {
      for (std::string_view id : fewer.unsettled->images->ids()) {
        if (holds(more, id)) return duplicate_id("source document", id);
      }
    } else {
      for (const auto& [id, document] : *fewer.documents) {
        if (holds(more, id)) return duplicate_id("source document", id);
      }
    }
  }
  const auto lifecycle_of = [](const Part& part) -> const records::ChunkLifecycleMap& {
    return part.unsettled ? *part.unsettled->images_lifecycle : *part.lifecycle;
  };
  return no_shared_key(lifecycle_of(first), lifecycle_of(second), "chunk lifecycle");
}

std::vector<std::string> IndexStore::document_ids() const {
  std::vector<std::string> ids;
  if (reads_images()) {
    const std::vector<std::string_view> held = unsettled_->images->ids();
    ids.assign(held.begin(), held.end());
    return ids;
  }
  settle();
  ids.reserve(documents_->size());
  for (const auto& [doc_id, document] : *documents_)
    ids.push_back(doc_id);
  return ids;
}

const MemoryIndex* IndexStore::unsettled_index() const {
  return unsettled_->index.get();
}

const DocRecord* IndexStore::unsettled_record(std::string_view doc_id) const {
  return unsettled_->record(doc_id);
}

const records::source::SourceDocument* IndexStore::unsettled_document(
    std::string_view doc_id) const {
  return unsettled_->document(doc_id);
}

facts::semantic_relations::DocumentParts IndexStore::query_documents(bool read) const {
  // A composition's documents, and those of a store opened over its segment images, are read in
  // place: joining them (settle) copies or decodes every one, a cost that would come back with the
  // first query after every publication (or open).
  if (!settled_ && !unsettled_->index) {
    std::vector<const DocumentMap*> maps;
    std::vector<const facts::semantic_relations::DocumentSource*> sources;
    unsettled_->documents_in_place(maps, sources);
    return facts::semantic_relations::DocumentParts(std::move(maps), std::move(sources));
  }
  if (read) settle();
  return facts::semantic_relations::DocumentParts(*documents_);
}

size_t IndexStore::unsettled_document_count() const {
  return unsettled_->count();
}

void IndexStore::settle() const {
  if (settled_) return;
  unsettled_->settle_once();
  std::lock_guard lock(unsettled_->adopting);
  if (settled_) return;
  documents_ = unsettled_->documents;
  records_ = unsettled_->records;
  chunk_lifecycle_ = unsettled_->lifecycle;
  lineage_index_ = unsettled_->lineage;
  temporal_facts_ = unsettled_->temporal_facts;
  settled_ = true;
}

bool IndexStore::reads_images() const {
  return !settled_ && unsettled_->images != nullptr;
}

void IndexStore::read_from_images(std::shared_ptr<const ImageDocuments> images,
                                  records::ChunkLifecycleMap lifecycle,
                                  std::function<Result<LoadedSemanticState>()> read_records_file) {
  unsettled_ = std::make_shared<Unsettled>();
  unsettled_->images = std::move(images);
  unsettled_->images_lifecycle =
      std::make_shared<const records::ChunkLifecycleMap>(std::move(lifecycle));
  unsettled_->read_records_file = std::move(read_records_file);
  settled_ = false;
  semantic_state_pending_ = true;
}

std::optional<std::map<std::string, std::string>> IndexStore::filter_values_in_images(
    std::string_view key) const {
  // Until it settles, such a store answers from the snapshot opened from its images: a newer
  // one comes only with an edit, which settles it.
  const auto* segmented =
      std::get_if<config::MemoryIndexSnapshot::Segmented>(snapshot_ ? &snapshot_->layout : nullptr);
  if (!reads_images() || segmented == nullptr) return std::nullopt;
  // Gathered and sorted first: the map is then made in order, each entry at its end.
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (const segments::model::MemoryIndexSegment& segment : segmented->index->segments) {
    const MemoryIndex& index = *segment.index;
    auto values = index.filter_bitmaps().find(key);
    if (values == index.filter_bitmaps().end()) continue;
    for (const auto& [value, bitmap] : values->second) {
      for (const uint32_t n : bitmap) {
        if (n < index.doc_u32_to_id().size()) pairs.emplace_back(index.doc_u32_to_id()[n], value);
      }
    }
  }
  std::sort(pairs.begin(), pairs.end());
  std::map<std::string, std::string> out;
  for (const auto& [doc_id, value] : pairs)
    out.emplace_hint(out.end(), doc_id, value);
  return out;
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

Result<IndexStore> IndexStore::compose_segmented(
    IndexStore project, std::optional<IndexStore> provider, bool relations_current,
    const std::shared_ptr<const config::MemoryIndexSnapshot>& previous) {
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
      KELVARIN_ASSIGN_OR_RETURN(
          SegmentedMemoryIndex composed,
          SegmentedMemoryIndex::compose(*workspace, provided, 1, segmented_of(previous)));
      snapshot = std::make_shared<const config::MemoryIndexSnapshot>(
          config::MemoryIndexSnapshot{config::MemoryIndexSnapshot::Segmented{
              std::make_shared<const SegmentedMemoryIndex>(std::move(composed))}});
    }
  }

  // The composition shares the stores' maps, or reads a store opened over its segment images as
  // that store does; it joins them only when a read needs them joined (settle), which a query
  // without an allow-list or superseded documents never does.
  const auto part_of = [](const IndexStore& store) -> Unsettled::Part {
    if (store.reads_images()) return {nullptr, nullptr, nullptr, store.unsettled_};
    store.settle();
    return {store.documents_, store.records_, store.chunk_lifecycle_, nullptr};
  };
  auto unsettled = std::make_shared<Unsettled>();
  unsettled->parts.push_back(part_of(project));
  if (provider) {
    unsettled->parts.push_back(part_of(*provider));
    KELVARIN_TRY_STATUS(Unsettled::no_shared_ids(unsettled->parts[0], unsettled->parts[1]));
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
  std::vector<const DocumentMap*> maps;
  std::vector<const facts::semantic_relations::DocumentSource*> sources;
  unsettled->documents_in_place(maps, sources);
  const facts::semantic_relations::DocumentParts documents(std::move(maps), std::move(sources));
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
          both_built
              ? project.document_count() >= provider->document_count()
              : content_bytes(project.document_map()) >= content_bytes(provider->document_map());
      base = project_larger ? &project : &*provider;
      added = project_larger ? &*provider : &project;
    }
  }
  if (base != nullptr && base->relation_store_.built()) {
    // The relation store's own update: equal to a build from all the documents.
    store.relation_store_ = base->relation_store_;
    std::vector<std::string> ids;
    if (added != nullptr) ids = added->document_ids();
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
