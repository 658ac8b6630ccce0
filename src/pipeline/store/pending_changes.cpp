// The first half of every refresh: pending edits become records, aggregate entries, chunk
// lifecycle entries, temporal facts and relations.
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_set>
#include <utility>

#include "common/clock.hpp"
#include "facts/semantic_relations/settings.hpp"
#include "index/semantic.hpp"
#include "pipeline/build.hpp"
#include "pipeline/store/files.hpp"
#include "pipeline/store/index_store.hpp"

namespace kelvarin::pipeline::store {

namespace {

using records::DocRecord;

// Stays at 4294967295 instead of wrapping to 0, which would make the newest chunk look like the
// oldest.
uint32_t next_version(uint32_t version) {
  return version == std::numeric_limits<uint32_t>::max() ? version : version + 1;
}

}  // namespace

// Runs in stages: drop the unchanged documents, build all new records, swap them in one at a time,
// clean up after removed documents, then update facts and relations. An error while the records
// are being built returns before any of them is stored, and their ids stay in dirty_docs_ for the
// next call.
Result<std::set<std::string>> IndexStore::prepare_pending_changes() {
  settle();
  // Refused settings fail before anything changes, so records and relations cannot drift apart.
  if (options_.semantic_relations.enabled) {
    KELVARIN_TRY_STATUS(facts::semantic_relations::validate(options_.semantic_relations));
  }

  // Documents whose stored record is current (same content hash) are not rebuilt.
  const std::vector<std::string> pending(dirty_docs_.begin(), dirty_docs_.end());
  std::vector<records::source::SourceDocument> rebuild;
  // Walks the copy because the body erases from dirty_docs_.
  for (const std::string& doc_id : pending) {
    auto document = documents_->find(doc_id);
    if (document == documents_->end()) {
      // Every id in dirty_docs_ must have its document in documents_, so code that removes a
      // document has to drop its dirty id as well.
      std::fprintf(stderr, "dirty doc should still exist in source docs\n");
      std::abort();
    }
    const std::string hash = build::doc_record_content_hash(document->second, options_);
    auto record = records_->find(doc_id);
    // An empty stored hash counts as unknown and forces a rebuild. The hash is computed from the
    // options too, not from the document alone.
    if (record != records_->end() && !record->second.content_hash.empty() &&
        record->second.content_hash == hash) {
      dirty_docs_.erase(doc_id);
      continue;
    }
    rebuild.push_back(document->second);
  }

  const std::vector<records::Tier1DocInput> inputs =
      build::source_documents_to_tier1_inputs(rebuild);
  std::vector<DocRecord> new_records;
  if (!inputs.empty()) {
    KELVARIN_ASSIGN_OR_RETURN(tier1::EntityMap entities,
                              build::rank_key_entities_batched(inputs, options_));
    new_records.reserve(inputs.size());
    // inputs[i] and rebuild[i] must be the same document, so the conversion above has to give one
    // input per document, in order. A document without ranked entities gets an empty list.
    for (size_t i = 0; i < inputs.size(); ++i) {
      auto found = entities.find(inputs[i].id);
      std::vector<records::Tier1Entity> doc_entities;
      if (found != entities.end()) doc_entities = std::move(found->second);
      new_records.push_back(build::build_doc_record_with_entities(
          rebuild[i], inputs[i], std::move(doc_entities), options_));
    }
    build::attach_tovrin_evidence_claims(new_records);
  }

  std::set<std::string> rebuilt;
  for (DocRecord& record : new_records) {
    // Copied, since `record` is moved into the map below while the id is still needed.
    const std::string doc_id = record.doc_id;
    const uint64_t now_ms = common::clock::now_unix_millis_unsigned();
    if (keeps_semantic_state()) {
      // Derived (when pending) before the first record changes.
      SemanticState& derived = semantic_state();
      // The document's old share leaves the aggregate before its new one enters, so a rebuilt
      // document is not counted twice.
      derived.aggregate.remove_doc(doc_id);
      index::model::SemanticDocState state =
          index::semantic::build_semantic_doc_state(record, options_.conservative_claims);
      derived.aggregate.insert_doc_state(state);
      derived.doc_states.insert_or_assign(doc_id, std::move(state));
    }

    RecordMap& records = records_for_edit();
    // The old record is taken out whole, since its chunks are compared with the new ones after the
    // replacement.
    std::optional<DocRecord> previous = records.take(doc_id);
    // Facts drawn from the old claims cannot be undone by appending, so replacing a record that
    // had claims calls for a full replay; a first-time document does not.
    if (previous && !previous->top_claims.empty()) facts_need_replay_ = true;
    const DocRecord& stored = records.insert_or_assign(doc_id, std::move(record)).first->second;
    note_record_edit(doc_id);
    update_chunk_lifecycle(stored, previous ? &*previous : nullptr, now_ms);

    dirty_docs_.erase(doc_id);
    rebuilt.insert(doc_id);
    changed_since_snapshot_.insert(doc_id);
  }

  // Removed documents leave no lifecycle entry and no lineage behind. Tombstones stay, so this
  // runs again at every refresh; the lifecycle is copied only when something is to go.
  if (!tombstones_.empty()) {
    // Ids are gathered first, because the map cannot be erased from while this loop walks it.
    std::vector<std::string> gone;
    for (const auto& [chunk_id, entry] : *chunk_lifecycle_) {
      if (tombstones_.count(entry.doc_id) != 0) gone.push_back(chunk_id);
    }
    if (!gone.empty()) {
      records::ChunkLifecycleMap& lifecycle = lifecycle_for_edit();
      for (const std::string& chunk_id : gone) {
        auto entry = lifecycle.find(chunk_id);
        auto lineage = lineage_index_.find(entry->second.lineage_key);
        // The lineage may already point to a newer chunk; only a link to this very chunk is
        // removed.
        if (lineage != lineage_index_.end() && lineage->second == chunk_id) {
          lineage_index_.erase(lineage);
        }
        lifecycle.erase(entry);
      }
    }
  }

  if (!rebuilt.empty() || facts_need_replay_) {
    bool appended = false;
    // Appending is the cheap path, tried only when no old claims were replaced. `rebuilt` is a
    // sorted set, so the fresh records go in by ascending id.
    if (!facts_need_replay_) {
      std::vector<const DocRecord*> fresh;
      fresh.reserve(rebuilt.size());
      for (const std::string& doc_id : rebuilt)
        fresh.push_back(&records_->at(doc_id));
      appended = temporal_facts_.append_records_if_ordered(fresh, *chunk_lifecycle_);
    }
    // Rebuilds the facts from every record, either because a replay was due or because the append
    // was declined. With the flag set no append is tried, so this is the one place that needs to
    // clear it.
    if (!appended) {
      std::vector<const DocRecord*> all;
      all.reserve(records_->size());
      for (const auto& [doc_id, record] : *records_)
        all.push_back(&record);
      temporal_facts_ =
          facts::temporal_fact::TemporalFactStore::from_records(all, *chunk_lifecycle_);
      facts_need_replay_ = false;
    }
  }

  // The relation store looks up what it needs in the store's own map: only the changed and
  // removed documents and those their relations name are read. A document it read since its last
  // edit (catch_up_relations) is not read again.
  std::vector<std::string> changed;
  for (const std::string& doc_id : rebuilt) {
    if (documents_->count(doc_id) != 0 && relation_edits_.count(doc_id) != 0)
      changed.push_back(doc_id);
  }
  // This is the full set of tombstones, including those passed at earlier refreshes.
  const std::vector<std::string> removed(tombstones_.begin(), tombstones_.end());
  KELVARIN_TRY_STATUS(
      relation_store_.update_documents(*documents_, changed, removed, options_.semantic_relations));
  relation_edits_.clear();
  // Holds only documents whose record was replaced, not those dropped as unchanged.
  return rebuilt;
}

// Works in two passes. The first records each chunk of the new record, linking it to the chunk
// that last held its lineage key: if key K pointed to chunk A at version 1 and now belongs to B,
// then A stops being latest, B gets version 2 and supersedes A, and K points to B. The second
// retires what the previous record had and the new one lacks.
void IndexStore::update_chunk_lifecycle(const DocRecord& record, const DocRecord* previous,
                                        uint64_t now_ms) {
  records::ChunkLifecycleMap& lifecycle = lifecycle_for_edit();
  const std::string& doc_id = record.doc_id;
  std::unordered_set<std::string> current_keys;
  std::unordered_set<std::string_view> current_chunks;
  for (const records::SectionChunk& chunk : record.section_chunks) {
    std::string key = pipeline::store::chunk_lineage_key(doc_id, chunk);
    current_keys.insert(key);
    current_chunks.insert(chunk.chunk_id);
    // A known chunk id keeps its version and its superseded link; only its owner, key, latest mark
    // and time are refreshed.
    if (records::ChunkLifecycleMeta* same = lifecycle.find_for_edit(chunk.chunk_id)) {
      records::ChunkLifecycleMeta& entry = *same;
      entry.doc_id = doc_id;
      entry.lineage_key = key;
      entry.is_latest = true;
      entry.updated_at_ms = now_ms;
      lineage_index_.insert_or_assign(std::move(key), chunk.chunk_id);
      continue;
    }
    records::ChunkLifecycleMeta entry;
    entry.chunk_id = chunk.chunk_id;
    entry.doc_id = doc_id;
    entry.lineage_key = key;
    entry.version = 1;
    // When the key is new, or its chunk has no lifecycle entry any more, the chunk stays at
    // version 1 and supersedes nothing.
    if (auto lineage = lineage_index_.find(key); lineage != lineage_index_.end()) {
      if (records::ChunkLifecycleMeta* prior = lifecycle.find_for_edit(lineage->second)) {
        prior->is_latest = false;
        prior->updated_at_ms = now_ms;
        entry.version = next_version(prior->version);
        entry.supersedes_chunk_id = lineage->second;
      }
    }
    entry.is_latest = true;
    entry.updated_at_ms = now_ms;
    entry.change_reason = "upsert";
    lifecycle.insert_or_assign(chunk.chunk_id, std::move(entry));
    lineage_index_.insert_or_assign(std::move(key), chunk.chunk_id);
  }
  if (previous == nullptr) return;
  for (const records::SectionChunk& chunk : previous->section_chunks) {
    const std::string key = pipeline::store::chunk_lineage_key(doc_id, chunk);
    // A key still in use was already passed on in the first pass.
    if (current_keys.count(key) != 0) continue;
    // A chunk id the new record still holds (under another lineage key) stays current.
    if (current_chunks.count(chunk.chunk_id) == 0) {
      if (records::ChunkLifecycleMeta* old = lifecycle.find_for_edit(chunk.chunk_id)) {
        old->is_latest = false;
        old->updated_at_ms = now_ms;
      }
    }
    // The key goes even when its chunk lives on under another one. Should the key return later
    // with a new chunk id, that chunk starts again at version 1.
    lineage_index_.erase(key);
  }
}

}  // namespace kelvarin::pipeline::store
