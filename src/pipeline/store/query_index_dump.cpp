// A store around an already built memory index, made through an in-memory dump of the index's
// records and core: the same encodings a store directory holds, read back the way a directory
// load reads them, so the store cannot drift from what reopening a persisted one gives.
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "index/model/memory_index.hpp"
#include "pipeline/persistence.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/records.hpp"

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

}  // namespace

Result<IndexStore> IndexStore::from_query_index(const index::model::MemoryIndex& index,
                                                config::PipelineOptions options) {
  return from_query_index_with_dump_edit(index, std::move(options), nullptr);
}

Result<IndexStore> IndexStore::from_query_index_with_dump_edit(
    const index::model::MemoryIndex& index, config::PipelineOptions options, const DumpEdit& edit) {
  options.index_location = config::IndexLocation::in_memory();
  options.index_mode.kind = config::IndexMode::Kind::Single;

  // Write the dump: the records in document-table order, and the binary core.
  PersistedSemanticRecords dump;
  dump.records.reserve(index.doc_u32_to_id.size());
  for (const std::string& doc_id : index.doc_u32_to_id) {
    auto found = index.docs.find(doc_id);
    if (found != index.docs.end()) {
      dump.records.push_back(PersistedDocRecord::from_doc_record(found->second));
    }
  }
  if (edit) edit(dump);
  std::string records_json = dump.to_json();
  dump = PersistedSemanticRecords{};
  KELVARIN_ASSIGN_OR_RETURN(std::vector<uint8_t> core_bytes, index.to_bytes());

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

  KELVARIN_ASSIGN_OR_RETURN(auto decoded, index::model::PersistedMemoryCore::decode_core(
                                              std::span<const uint8_t>(core_bytes)));
  core_bytes = std::vector<uint8_t>();
  // The same text-rerank switches as a store's own load, so the round trip changes no ranking.
  KELVARIN_ASSIGN_OR_RETURN(
      index::model::MemoryIndex loaded_index,
      index::model::MemoryIndex::load_from_core_with_options(
          std::move(decoded.first), records, std::nullopt, options.conservative_claims,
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
