// The stored forms of the store's derived records: `semantic/records.json` holds one
// PersistedSemanticRecords (every document record and the chunk lifecycle), and an index dump
// carries the same envelope in a byte buffer.
//
//   PersistedSemanticRecords file{.records = to_persisted(records), .chunk_lifecycle = entries};
//   std::string text = file.to_json();                   // compact, no trailing newline
//   auto back = PersistedSemanticRecords::from_json(text);
//
// Reading: one JSON value, white space after it allowed; unknown keys skipped; a missing
// required key, a repeated key or a value of the wrong kind fails the whole read with the
// reader's message, which names the field or the expected record ("struct PersistedDocRecord",
// ...) and gives line and column. The envelope is read as a stream (common/json_stream.hpp), so a
// store's records go from the text into their records without a tree of the whole file; value and
// error are those of the tree reader (the read_json overloads over a Value, kept for the other
// readers of the record).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "records/chunk_lifecycle.hpp"
#include "records/document.hpp"

namespace kelvarin::common::json {
class Stream;
}  // namespace kelvarin::common::json

namespace kelvarin::pipeline::store {

// One stored document record: the 24 fields of records::DocRecord, converted one to one.
//
// JSON: the keys in field order. Optional fields are written null when absent and read as absent
// from null or a missing key, except `concept` (the source document's, last), whose key is left
// out when absent, so records without one are written as before it was kept. `filters`,
// `temporal_terms`, `key_phrases`, `key_phrase_extraction_hash`, `content_hash` and
// `semantic_tags` read as empty when missing, but null is a type error for them. Every other
// key, `content` among them, is required. The array of the values in field order is read as well.
// Embedding values are never written null: ±infinity as ±3.4028235e38 and NaN as 0, as the
// document record writes them.
struct PersistedDocRecord {
  std::string doc_id;
  std::string source;
  std::string content;
  std::optional<std::string> timestamp;
  uint64_t doc_length = 0;
  std::optional<std::string> author_agent;
  std::optional<std::string> group_id;
  std::map<std::string, std::string> filters;
  std::optional<std::string> probable_topic;
  std::optional<std::string> doc_type_guess;
  std::vector<std::string> headings;
  std::vector<std::string> doc_links;
  std::vector<std::string> temporal_terms;
  std::vector<records::Tier1Entity> key_entities;
  std::vector<records::RankedTerm> important_terms;
  std::vector<records::source::KeyPhrase> key_phrases;
  std::string key_phrase_extraction_hash;
  std::vector<records::SectionChunk> section_chunks;
  std::optional<std::vector<float>> embedding;
  std::vector<records::Claim> top_claims;
  records::Provenance provenance;
  std::string content_hash;
  std::vector<std::string> semantic_tags;
  std::optional<std::string> concept_;

  bool operator==(const PersistedDocRecord&) const = default;

  // Every field moved across unchanged.
  static PersistedDocRecord from_doc_record(records::DocRecord record);
  records::DocRecord into_doc_record() &&;

  std::string to_json() const;
  static Result<PersistedDocRecord> from_json(std::string_view text);
};

inline constexpr uint32_t kPersistedSchemaVersion = 1;
inline constexpr std::string_view kPersistedLayoutVersion = "index-store-v1";

// The content of `records.json`. JSON: `schema_version`, `layout_version`, `records` (required)
// and `chunk_lifecycle` (empty when missing), in this order. Written compact.
struct PersistedSemanticRecords {
  uint32_t schema_version = kPersistedSchemaVersion;
  std::string layout_version{kPersistedLayoutVersion};
  std::vector<PersistedDocRecord> records;
  std::vector<records::ChunkLifecycleMeta> chunk_lifecycle;

  bool operator==(const PersistedSemanticRecords&) const = default;

  std::string to_json() const;
  static Result<PersistedSemanticRecords> from_json(std::string_view text);
  static Result<PersistedSemanticRecords> from_json_bytes(std::span<const std::uint8_t> bytes);
};

void write_json(common::json::Writer& w, const PersistedDocRecord& record);
Status read_json(const common::json::Value& v, PersistedDocRecord& out);
void write_json(common::json::Writer& w, const PersistedSemanticRecords& records);
Status read_json(const common::json::Value& v, PersistedSemanticRecords& out);
Status read_json(common::json::Stream& s, PersistedDocRecord& out);
Status read_json(common::json::Stream& s, PersistedSemanticRecords& out);

}  // namespace kelvarin::pipeline::store
