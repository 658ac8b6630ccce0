// The JSON exports of a memory index. The full export holds its records and its six maps; the
// redacted one, for showing an index to a person without its text, holds per document only its
// identity, source, time, length, group, topic and type guesses and provenance, and of the
// index's maps only the topic and document-type maps. Also the JSON forms of posting entries,
// posting maps and record maps that the full export is made of.
//
// Every map is written in byte order of its keys, so two exports of equal indexes are equal.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "index/model/memory_index.hpp"
#include "records/document.hpp"

namespace kelvarin::index::model {

// A document without text. JSON: these eight keys in this order, absent values as null.
struct RedactedDocRecord {
  std::string doc_id;
  std::string source;
  std::optional<std::string> timestamp;
  uint64_t doc_length = 0;
  std::optional<std::string> group_id;
  std::optional<std::string> probable_topic;
  std::optional<std::string> doc_type_guess;
  records::Provenance provenance;

  bool operator==(const RedactedDocRecord&) const = default;
};

// A redacted index. JSON: `docs`, `topic_to_docs`, `doc_type_to_docs`.
struct RedactedMemoryIndex {
  std::map<std::string, RedactedDocRecord> docs;
  std::map<std::string, std::vector<std::string>> topic_to_docs;
  std::map<std::string, std::vector<std::string>> doc_type_to_docs;

  bool operator==(const RedactedMemoryIndex&) const = default;

  // Pretty JSON (two-space indentation, no final newline).
  Result<std::string> to_json_pretty() const;
};

// {"doc_id": ..., "score": ...}, the score in its shortest 32-bit form.
void write_json(common::json::Writer& w, const TermPosting& posting);
void write_json(common::json::Writer& w, const EntityPosting& posting);
// Key to the array of its postings, in list order.
void write_posting_map(common::json::Writer& w, const TextMap<std::vector<TermPosting>>& map);
void write_posting_map(common::json::Writer& w, const TextMap<std::vector<EntityPosting>>& map);
// Doc id to the record's written form (without content).
void write_doc_map(common::json::Writer& w, const records::DocMap& docs);

// The full export: an object with exactly "docs" (write_doc_map), "entity_to_docs",
// "term_to_docs", "claim_to_docs" (posting maps), "topic_to_docs" and "doc_type_to_docs" (key to
// the list of doc ids), in this order.
void write_json(common::json::Writer& w, const MemoryIndex& index);
// The full export as pretty JSON (two-space indentation, no final newline).
Result<std::string> to_json_pretty(const MemoryIndex& index);

}  // namespace kelvarin::index::model
