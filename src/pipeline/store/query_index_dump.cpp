// A store around an already built memory index, made through an in-memory dump of the index's
// records and core: the same encodings a store directory holds, read back the way a directory
// load reads them, so the store cannot drift from what reopening a persisted one gives.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "index/core_file.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/persisted_core.hpp"
#include "index/model/sorted_entries.hpp"
#include "pipeline/persistence.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/records.hpp"
#include "segments/segmented.hpp"

namespace kelvarin::pipeline::store {

namespace {

using index::model::DocRecord;

uint64_t now_millis() {
  const int64_t ms = common::clock::now_unix_millis();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// One "bootstrap" entry at version 1 for every chunk of every record.
ChunkLifecycleMap bootstrap_lifecycle(const RecordMap& records) {
  ChunkLifecycleMap lifecycle;
  const uint64_t now = now_millis();
  for (const auto& [doc_id, record] : records) {
    for (const auto& chunk : record.section_chunks) {
      ChunkLifecycleMeta entry;
      entry.chunk_id = chunk.chunk_id;
      entry.doc_id = doc_id;
      entry.lineage_key = persistence::chunk_lineage_key(doc_id, chunk);
      entry.version = 1;
      entry.is_latest = true;
      entry.updated_at_ms = now;
      entry.change_reason = "bootstrap";
      lifecycle.insert_or_assign(chunk.chunk_id, std::move(entry));
    }
  }
  return lifecycle;
}

// ---- the binary core, copied in memory --------------------------------------------------------
// Encoding the core and decoding it again only copies its tables: numbers and scores keep their
// bits, texts their bytes, and a posting keeps its document number when the document table names
// every document both ways (the decoder numbers a posting's id through that table). The copy
// below gives those same values without the byte buffer, and builds each map the way the decoder
// does (the same reservation, keys inserted in byte order), so that even the maps' iteration
// order matches. A core the copy cannot vouch for (a text that is not valid UTF-8, which the
// decoder refuses; postings of ids outside the document table, which the decoder numbers in its
// own order) is left to the encoded round trip.

using index::model::ChunkMeta;
using index::model::ChunkPosting;
using index::model::NumberedPosting;
using index::model::PersistedMemoryCore;
using index::model::PostingList;
using index::model::TextMap;

bool valid_text(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && p[i] < 0x80)
    ++i;
  return i == n || index::core_file::utf8_valid_prefix(s).first == n;
}

// What a copied value may refer to: the number of documents postings may name.
struct CopyBounds {
  size_t docs = 0;
};

bool copy_value(const CopyBounds&, uint32_t v, uint32_t& out) {
  out = v;
  return true;
}
bool copy_value(const CopyBounds&, const std::string& s, std::string& out) {
  if (!valid_text(s)) return false;
  out = s;
  return true;
}
bool copy_value(const CopyBounds&, const ChunkPosting& p, ChunkPosting& out) {
  out = p;
  return true;
}
bool copy_value(const CopyBounds&, const ChunkMeta& c, ChunkMeta& out) {
  out.doc_index = c.doc_index;
  out.start_line = c.start_line;
  out.end_line = c.end_line;
  return copy_value(CopyBounds{}, c.chunk_id, out.chunk_id);
}

template <typename T>
bool copy_value(const CopyBounds& bounds, const std::vector<T>& list, std::vector<T>& out) {
  out.clear();
  out.reserve(list.size());
  for (const T& v : list) {
    if (!copy_value(bounds, v, out.emplace_back())) return false;
  }
  return true;
}

// A posting list, or the document list of a topic or type: numbers of documents the table names.
bool copy_postings(const CopyBounds& bounds, const PostingList& list, PostingList& out) {
  for (const NumberedPosting& p : list) {
    if (p.doc >= bounds.docs) return false;
  }
  out = list;
  return true;
}
bool copy_postings(const CopyBounds& bounds, const std::vector<uint32_t>& list,
                   std::vector<uint32_t>& out) {
  for (const uint32_t n : list) {
    if (n >= bounds.docs) return false;
  }
  out = list;
  return true;
}

// The maps in byte order of their keys. A posting table (`postings`) the decoder reserves in
// full; the other maps as much as the decoder's cap allows.
template <typename V>
bool copy_map(const CopyBounds& bounds, const TextMap<V>& map, TextMap<V>& out, bool postings) {
  const auto entries = index::model::sorted_entries(map);
  out.clear();
  out.reserve(postings ? entries.size()
                       : index::core_file::capped_reservation(
                             entries.size(), sizeof(typename TextMap<V>::value_type)));
  for (const auto* entry : entries) {
    if (!valid_text(entry->first)) return false;
    V v{};
    bool copied = false;
    if constexpr (std::is_same_v<V, PostingList>) {
      copied = copy_postings(bounds, entry->second, v);
    } else if constexpr (std::is_same_v<V, std::vector<uint32_t>>) {
      copied =
          postings ? copy_postings(bounds, entry->second, v) : copy_value(bounds, entry->second, v);
    } else {
      copied = copy_value(bounds, entry->second, v);
    }
    if (!copied) return false;
    out.insert_or_assign(entry->first, std::move(v));
  }
  return true;
}

// The core's tables as a decode of its encoding gives them, or nullopt when the copy cannot
// vouch for that.
std::optional<PersistedMemoryCore> copy_core(const PersistedMemoryCore& in) {
  if (!in.unnumbered_ids.empty()) return std::nullopt;
  for (size_t n = 0; n < in.doc_u32_to_id.size(); ++n) {
    auto found = in.doc_id_to_u32.find(in.doc_u32_to_id[n]);
    if (found == in.doc_id_to_u32.end() || found->second != n) return std::nullopt;
  }
  const CopyBounds bounds{in.doc_u32_to_id.size()};
  PersistedMemoryCore out;
  const bool ok = copy_map(bounds, in.entity_to_docs, out.entity_to_docs, true) &&
                  copy_map(bounds, in.term_to_docs, out.term_to_docs, true) &&
                  copy_map(bounds, in.claim_to_docs, out.claim_to_docs, true) &&
                  copy_map(bounds, in.topic_to_docs, out.topic_to_docs, true) &&
                  copy_map(bounds, in.doc_type_to_docs, out.doc_type_to_docs, true) &&
                  copy_map(bounds, in.doc_id_to_u32, out.doc_id_to_u32, false) &&
                  copy_value(bounds, in.doc_u32_to_id, out.doc_u32_to_id) &&
                  copy_map(bounds, in.chunk_id_to_u32, out.chunk_id_to_u32, false) &&
                  copy_value(bounds, in.chunks, out.chunks) &&
                  copy_value(bounds, in.doc_to_chunks, out.doc_to_chunks) &&
                  copy_map(bounds, in.term_lexicon, out.term_lexicon, false) &&
                  copy_map(bounds, in.entity_lexicon, out.entity_lexicon, false) &&
                  copy_value(bounds, in.term_postings_chunk, out.term_postings_chunk) &&
                  copy_value(bounds, in.entity_postings_chunk, out.entity_postings_chunk) &&
                  copy_value(bounds, in.chunk_terms, out.chunk_terms) &&
                  copy_value(bounds, in.chunk_entities, out.chunk_entities);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

Result<IndexStore> IndexStore::from_query_index(const index::model::MemoryIndex& index,
                                                config::PipelineOptions options) {
  return from_query_index_with_dump_edit(index, std::move(options), nullptr);
}

Result<IndexStore> IndexStore::from_query_index_with_dump_edit(
    const index::model::MemoryIndex& index, config::PipelineOptions options, const DumpEdit& edit) {
  options.index_location = config::IndexLocation::in_memory();
  options.index_mode.kind = config::IndexMode::Kind::Single;

  // Write the dump: the records in document-table order, and the binary core (copied in memory,
  // or encoded when only its decoder can tell why it is refused).
  PersistedSemanticRecords dump;
  dump.records.reserve(index.doc_u32_to_id.size());
  for (const std::string& doc_id : index.doc_u32_to_id) {
    if (const DocRecord* found = index.docs.find(doc_id)) {
      dump.records.push_back(PersistedDocRecord::from_doc_record(*found));
    }
  }
  if (edit) edit(dump);
  std::string records_json = dump.to_json();
  dump = PersistedSemanticRecords{};
  std::optional<PersistedMemoryCore> copied = copy_core(index);
  std::vector<uint8_t> core_bytes;
  if (!copied) {
    KELVARIN_ASSIGN_OR_RETURN(core_bytes, index.to_bytes());
  }

  // Read it back.
  KELVARIN_ASSIGN_OR_RETURN(PersistedSemanticRecords file,
                            PersistedSemanticRecords::from_json(records_json));
  records_json.clear();
  if (file.schema_version != kPersistedSchemaVersion) {
    return Error(ErrorCode::kFormatVersion,
                 fmt::format("index dump schema mismatch: found {}, expected {}",
                             file.schema_version, kPersistedSchemaVersion));
  }
  if (file.layout_version != kPersistedLayoutVersion) {
    return Error(ErrorCode::kFormatVersion,
                 fmt::format("index dump layout mismatch: found {}, expected {}",
                             file.layout_version, kPersistedLayoutVersion));
  }
  std::vector<DocRecord> records;
  records.reserve(file.records.size());
  for (PersistedDocRecord& persisted : file.records)
    records.push_back(std::move(persisted).into_doc_record());
  file.records.clear();

  if (!copied) {
    KELVARIN_ASSIGN_OR_RETURN(auto decoded, index::model::PersistedMemoryCore::decode_core(
                                                std::span<const uint8_t>(core_bytes)));
    copied.emplace(std::move(decoded.first));
  }
  core_bytes = std::vector<uint8_t>();
  // The same text-rerank switches as a store's own load, so the round trip changes no ranking.
  KELVARIN_ASSIGN_OR_RETURN(
      index::model::MemoryIndex loaded_index,
      index::model::MemoryIndex::load_from_core_with_options(
          std::move(*copied), records, std::nullopt, options.conservative_claims,
          options.text_rerank_ngram, options.text_rerank_lcs));

  persistence::LoadedSemanticState loaded;
  loaded.index = std::make_shared<const index::model::MemoryIndex>(std::move(loaded_index));
  for (DocRecord& record : records) {
    std::string doc_id = record.doc_id;
    loaded.source_documents.insert_or_assign(doc_id,
                                             persistence::source_document_from_record(record));
    loaded.records.insert_or_assign(std::move(doc_id), std::move(record));
  }
  for (ChunkLifecycleMeta& entry : file.chunk_lifecycle) {
    std::string chunk_id = entry.chunk_id;
    loaded.chunk_lifecycle.insert_or_assign(std::move(chunk_id), std::move(entry));
  }
  if (loaded.chunk_lifecycle.empty()) loaded.chunk_lifecycle = bootstrap_lifecycle(loaded.records);

  KELVARIN_ASSIGN_OR_RETURN(IndexStore store,
                            from_loaded_state(options, StorePaths{}, std::move(loaded)));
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

  persistence::LoadedSemanticState joined;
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
                            from_loaded_state(options, StorePaths{}, std::move(joined), false));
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
