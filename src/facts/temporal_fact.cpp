#include "facts/temporal_fact.hpp"

#include <algorithm>
#include <atomic>

#include "common/unicode.hpp"

namespace kelvarin::facts::temporal_fact {

namespace unicode = common::unicode;

namespace {

constexpr std::string_view kRecordedAtKey = "kelvarin_recorded_at";

// The records that claim something, in sort-key order. The others add nothing to the history,
// so they are left out before their keys are even read.
std::vector<const DocRecord*> claiming_sorted_by_key(std::span<const DocRecord* const> records) {
  std::vector<std::pair<RecordSortKey, const DocRecord*>> keyed;
  for (const DocRecord* record : records) {
    if (!record->top_claims.empty()) keyed.emplace_back(record_sort_key(*record), record);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const DocRecord*> out;
  out.reserve(keyed.size());
  for (const auto& [key, record] : keyed)
    out.push_back(record);
  return out;
}

std::vector<const DocRecord*> pointers(std::span<const DocRecord> records) {
  std::vector<const DocRecord*> out;
  out.reserve(records.size());
  for (const DocRecord& record : records)
    out.push_back(&record);
  return out;
}

}  // namespace

struct TemporalFactStore::State {
  std::vector<TemporalFact> facts;
  std::optional<RecordSortKey> watermark;
  SlotIndex slot_index;
  std::set<std::string> superseded_ids;

  bool operator==(const State&) const = default;
};

std::string TemporalFact::semantic_value_key() const {
  return normalize_component(object.value_or("")) + "::::";
}

RecordSortKey record_sort_key(const DocRecord& record) {
  return {text::temporal::parse_date(record.timestamp), record.doc_id};
}

SourceChunk best_source_chunk(const DocRecord& record, const ChunkLifecycleMap& lifecycle) {
  SourceChunk source;
  if (record.section_chunks.empty()) {
    source.timestamp = record.timestamp;
    return source;
  }
  const auto dated = std::find_if(record.section_chunks.begin(), record.section_chunks.end(),
                                  [](const auto& chunk) { return chunk.timestamp.has_value(); });
  const records::SectionChunk& chunk =
      dated != record.section_chunks.end() ? *dated : record.section_chunks.front();
  source.chunk_id = chunk.chunk_id;
  if (const auto entry = lifecycle.find(chunk.chunk_id); entry != lifecycle.end())
    source.version = entry->second.version;
  source.timestamp = chunk.timestamp ? chunk.timestamp : record.timestamp;
  return source;
}

std::string normalize_component(std::string_view text) {
  // Lower-casing never makes or removes white space, so the whole text can go through at once.
  return unicode::collapse_white_space(unicode::to_lower(text));
}

std::string sanitize_id_component(std::string_view text) {
  std::string normalized = normalize_component(text);
  if (normalized.empty()) return "_";
  std::string out;
  out.reserve(normalized.size());
  for (size_t i = 0; i < normalized.size(); ++i) {
    if (normalized[i] == ':' && i + 1 < normalized.size() && normalized[i + 1] == ':') {
      out += '_';
      ++i;
    } else {
      out += normalized[i];
    }
  }
  return out;
}

TemporalFactStore::TemporalFactStore() : state_(std::make_shared<State>()) {}

TemporalFactStore::State& TemporalFactStore::mutable_state() {
  if (state_.use_count() != 1) {
    state_ = std::make_shared<State>(*state_);
  } else {
    // The last other owner may have just let go on another thread; its reads of the state must
    // be over before this store writes to it.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *state_;
}

const std::vector<TemporalFact>& TemporalFactStore::facts() const {
  return state_->facts;
}
const std::optional<RecordSortKey>& TemporalFactStore::watermark() const {
  return state_->watermark;
}
const TemporalFactStore::SlotIndex& TemporalFactStore::slot_index() const {
  return state_->slot_index;
}
const std::set<std::string>& TemporalFactStore::superseded_ids() const {
  return state_->superseded_ids;
}

bool TemporalFactStore::operator==(const TemporalFactStore& other) const {
  return state_ == other.state_ || *state_ == *other.state_;
}

TemporalFactStore TemporalFactStore::from_records(std::span<const DocRecord> records,
                                                  const ChunkLifecycleMap& lifecycle) {
  const std::vector<const DocRecord*> all = pointers(records);
  return from_records(std::span<const DocRecord* const>(all), lifecycle);
}

TemporalFactStore TemporalFactStore::from_records(std::span<const DocRecord* const> records,
                                                  const ChunkLifecycleMap& lifecycle) {
  TemporalFactStore store;
  store.ingest_sorted(claiming_sorted_by_key(records), lifecycle);
  return store;
}

bool TemporalFactStore::append_records_if_ordered(std::span<const DocRecord> records,
                                                  const ChunkLifecycleMap& lifecycle) {
  const std::vector<const DocRecord*> all = pointers(records);
  return append_records_if_ordered(std::span<const DocRecord* const>(all), lifecycle);
}

bool TemporalFactStore::append_records_if_ordered(std::span<const DocRecord* const> records,
                                                  const ChunkLifecycleMap& lifecycle) {
  const std::vector<const DocRecord*> sorted = claiming_sorted_by_key(records);
  if (sorted.empty()) return true;
  if (state_->watermark && !(*state_->watermark < record_sort_key(*sorted.front()))) return false;
  ingest_sorted(sorted, lifecycle);
  return true;
}

void TemporalFactStore::ingest_sorted(std::span<const DocRecord* const> sorted,
                                      const ChunkLifecycleMap& lifecycle) {
  for (const DocRecord* record : sorted) {
    mutable_state().watermark = record_sort_key(*record);
    const SourceChunk source = best_source_chunk(*record, lifecycle);
    for (const Claim& claim : record->top_claims)
      ingest_claim(*record, claim, source);
  }
}

void TemporalFactStore::ingest_claim(const DocRecord& record, const Claim& claim,
                                     const SourceChunk& source) {
  const std::string& source_id = source.chunk_id ? *source.chunk_id : record.doc_id;
  TemporalFact fact;
  // A view of the group itself: value_or would make a temporary that dies before the loop.
  const std::string_view group = record.group_id ? std::string_view(*record.group_id) : "";
  const std::string_view components[] = {record.doc_id,   source_id,    claim.subject,
                                         claim.predicate, claim.object, group};
  for (std::string_view component : components) {
    if (!fact.id.empty()) fact.id += "::";
    fact.id += sanitize_id_component(component);
  }
  fact.subject = std::string(unicode::trim_white_space(claim.subject));
  fact.predicate = std::string(unicode::trim_white_space(claim.predicate));
  fact.doc_id = record.doc_id;
  fact.source_id = source_id;
  if (std::string object(unicode::trim_white_space(claim.object)); !object.empty())
    fact.object = std::move(object);
  fact.scope = record.group_id;
  fact.valid_from = source.timestamp;
  if (const auto recorded = record.filters.find(std::string(kRecordedAtKey));
      recorded != record.filters.end())
    fact.recorded_at = recorded->second;
  fact.chunk_version = source.version;
  fact.confidence = claim.confidence;
  fact.is_current = true;
  ingest_fact(std::move(fact));
}

void TemporalFactStore::ingest_fact(TemporalFact fact) {
  fact.subject = std::string(unicode::trim_white_space(fact.subject));
  fact.predicate = std::string(unicode::trim_white_space(fact.predicate));
  if (fact.object) fact.object = std::string(unicode::trim_white_space(*fact.object));

  const std::string slot = normalize_component(fact.subject) +
                           "::" + normalize_component(fact.predicate) +
                           "::" + normalize_component(fact.scope.value_or(""));
  State& state = mutable_state();
  const auto found = state.slot_index.find(slot);
  if (found == state.slot_index.end()) {
    state.facts.push_back(std::move(fact));
    state.slot_index.emplace(slot, state.facts.size() - 1);
    return;
  }

  TemporalFact& old = state.facts[found->second];
  if (old.semantic_value_key() == fact.semantic_value_key()) {
    const std::optional<text::temporal::Date> new_date =
        text::temporal::parse_date(fact.valid_from);
    const std::optional<text::temporal::Date> old_date = text::temporal::parse_date(old.valid_from);
    if (new_date && old_date && *new_date < *old_date) return;
    fact.is_current = true;
    old = std::move(fact);
    return;
  }
  if (!old.valid_until) {
    old.valid_until = fact.valid_from;
    if (old.valid_until) state.superseded_ids.insert(old.id);
  }
  old.is_current = false;
  state.facts.push_back(std::move(fact));
  found->second = state.facts.size() - 1;
}

}  // namespace kelvarin::facts::temporal_fact
