// The time-ordered history of the facts the indexed records claim. Records are replayed in order
// of their date (then doc id); every claim becomes a fact in a slot (subject, predicate and the
// record's group). A newer fact with another value closes the slot's current fact at its own
// start; one with the same value takes the current fact's place unless it is dated earlier.
//
//   auto facts = facts::temporal_fact::TemporalFactStore::from_records(records, lifecycle);
//   if (!facts.append_records_if_ordered(new_records, lifecycle))
//     facts = facts::temporal_fact::TemporalFactStore::from_records(all_records, lifecycle);
//
// Copies are cheap: a copy shares the facts with the original until one of them changes, which
// then copies them once (so every read view can hold its own copy for a reference count).
// Quirks kept on purpose: a fact's `valid_until` may lie before its `valid_from`, a same-value
// fact replaces the older one in place, and fact ids can repeat, so nothing may rely on them
// being unique. A store has one owner that changes it; copies may be read on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/chunk_lifecycle.hpp"
#include "records/document.hpp"
#include "text/temporal/dates.hpp"

namespace kelvarin::facts::temporal_fact {

using records::ChunkLifecycleMap;
using records::Claim;
using records::DocRecord;

struct TemporalFact {
  // sanitize_id_component of doc id, source id, subject, predicate, object and group, joined
  // by "::": "doc 1::c:1::user::acquired::new bike::_".
  std::string id;
  std::string subject;    // trimmed of white space
  std::string predicate;  // trimmed of white space
  std::string doc_id;
  std::string source_id;                   // the record's source chunk id, else its doc id
  std::optional<std::string> object;       // trimmed; absent when that left nothing
  std::optional<std::string> scope;        // the record's group id
  std::optional<std::string> valid_from;   // the source chunk's timestamp, else the record's
  std::optional<std::string> valid_until;  // set when another value superseded the fact
  std::optional<std::string> recorded_at;  // the record's "kelvarin_recorded_at" filter
  uint32_t chunk_version = 1;              // the source chunk's lifecycle version
  float confidence = 0.0f;
  bool is_current = true;

  bool operator==(const TemporalFact&) const = default;

  // normalize_component of the object (empty when absent) followed by "::::": "blue car::::".
  std::string semantic_value_key() const;
};

// (date, doc id): the date of the record's timestamp (absent when missing or unreadable, and then
// before every date), then the doc id by bytes.
using RecordSortKey = std::pair<std::optional<text::temporal::Date>, std::string>;
RecordSortKey record_sort_key(const DocRecord& record);

// The chunk whose time stands for the whole record.
struct SourceChunk {
  std::optional<std::string> chunk_id;  // absent for a record without chunks
  uint32_t version = 1;
  std::optional<std::string> timestamp;
  bool operator==(const SourceChunk&) const = default;
};

// The first chunk with a timestamp (a blank one counts), else the first chunk; its lifecycle
// version (1 when the lifecycle does not hold it) and its timestamp, else the record's. Without
// chunks: no chunk, version 1, the record's timestamp.
SourceChunk best_source_chunk(const DocRecord& record, const ChunkLifecycleMap& lifecycle);

// The words (split at Unicode white space), lower-cased, joined by single blanks.
std::string normalize_component(std::string_view text);
// normalize_component, with "_" for an empty result and every "::" replaced by "_".
std::string sanitize_id_component(std::string_view text);

class TemporalFactStore {
 public:
  // Position in facts() of the latest fact of each slot ("subject::predicate::scope", each
  // normalized).
  using SlotIndex = std::map<std::string, size_t>;

  TemporalFactStore();

  // Every record (any order) replayed in sort-key order. The watermark is the last key of a
  // record that claims something: the others add nothing, so they need no place in the order.
  static TemporalFactStore from_records(std::span<const DocRecord> records,
                                        const ChunkLifecycleMap& lifecycle);
  static TemporalFactStore from_records(std::span<const DocRecord* const> records,
                                        const ChunkLifecycleMap& lifecycle);

  // Replays the records when every one of them that claims something sorts after the watermark
  // (true, also when none does); otherwise changes nothing and returns false, and the caller
  // rebuilds.
  bool append_records_if_ordered(std::span<const DocRecord> records,
                                 const ChunkLifecycleMap& lifecycle);
  bool append_records_if_ordered(std::span<const DocRecord* const> records,
                                 const ChunkLifecycleMap& lifecycle);

  // One claim of `record` as a fact from its source chunk (status, event time and evidence are not
  // used), handed to ingest_fact.
  void ingest_claim(const DocRecord& record, const Claim& claim, const SourceChunk& source);
  // Puts a fact into its slot as described at the top of this file.
  void ingest_fact(TemporalFact fact);

  // Every fact kept, in ingestion order; superseded facts stay.
  const std::vector<TemporalFact>& facts() const;
  const std::optional<RecordSortKey>& watermark() const;
  const SlotIndex& slot_index() const;
  // Ids of the facts that received a valid_until.
  const std::set<std::string>& superseded_ids() const;

  bool operator==(const TemporalFactStore& other) const;

 private:
  struct State;

  void ingest_sorted(std::span<const DocRecord* const> sorted, const ChunkLifecycleMap& lifecycle);
  // The state, copied first when another store shares it.
  State& mutable_state();

  std::shared_ptr<State> state_;  // never null; shared between copies until one changes
};

}  // namespace kelvarin::facts::temporal_fact
