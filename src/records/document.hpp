// The indexed records of a document, shared by text analysis, the memory index and the store:
// the document record, its section chunks and its claims.
//
// Every record has one JSON form, shared by the store's records file, the query cache, the full
// JSON form of an index and the HTTP API. Writers put keys in field order (compact, or pretty
// with two-space indentation); the tree form keeps keys sorted by name. Readers take an object
// (keys in any order, unknown keys skipped, a repeated known key refused with "duplicate field
// `x`", required keys checked after the whole object in field order with "missing field `x`") or
// an array of the values in field order ("invalid length N, expected struct X with M elements"
// when it ends early, "trailing characters" when it is too long). Errors from text carry the line
// and column of the fault; the first error fails the whole read.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/shared_map.hpp"
#include "records/source.hpp"
#include "records/tier1.hpp"

namespace kelvarin::common::json {
class Writer;
class Value;
class Stream;
}  // namespace kelvarin::common::json

namespace kelvarin::records {

// One passage of an indexed document: the unit the index numbers and answers with line ranges.
//
// JSON: all eight keys in field order, an absent timestamp as null. `chunk_id`, `heading`,
// `content`, `key_entities` and `important_terms` are required; the line numbers default to 0 and
// the timestamp to absent (also in a short array, which still fails at the two lists).
struct SectionChunk {
  std::string chunk_id;  // "chunk:" and 16 hexadecimal digits
  std::string heading;   // section title, "(document)", or the label of a line window or piece
  std::string content;
  uint64_t start_line = 0;  // first line of the chunk in the document, from 1
  uint64_t end_line = 0;    // last line of the chunk
  std::optional<std::string> timestamp;
  std::vector<std::string> key_entities;     // document entities found in the content, sorted
  std::vector<std::string> important_terms;  // document terms found in the content, sorted

  bool operator==(const SectionChunk&) const = default;

  std::string to_json() const;
  std::string to_json_pretty() const;
  nlohmann::json to_json_tree() const;

  static Result<SectionChunk> from_json(std::string_view text);
  static Result<SectionChunk> from_json_bytes(std::span<const std::uint8_t> bytes);
};

// The state of a claim's stated action, in sort order. JSON: "planned", "ongoing", "completed",
// "negated". The reader also takes a one-key object such as {"completed": null}, which no writer
// produces.
enum class ClaimStatus : std::uint8_t { kPlanned, kOngoing, kCompleted, kNegated };

std::string_view claim_status_name(ClaimStatus status);

// Where a claim was found. JSON: `source_document_id`, `source`, `source_turn_id`,
// `source_chunk_id`, `text`, `start_byte`, `end_byte`; absent values are left out. The array form
// holds five to seven values (null for an absent turn or chunk id).
struct ClaimEvidence {
  std::string source_document_id;              // doc_id of the record the claim was found in
  std::string source;                          // that record's source
  std::optional<std::string> source_turn_id;   // the record's "turn_id" filter, if any
  std::optional<std::string> source_chunk_id;  // when the evidence is a whole chunk
  std::string text;
  // Byte span of `text` in the record's content, end exclusive.
  std::optional<uint64_t> start_byte;
  std::optional<uint64_t> end_byte;

  bool operator==(const ClaimEvidence&) const = default;

  std::string to_json() const;
  std::string to_json_pretty() const;
  nlohmann::json to_json_tree() const;

  static Result<ClaimEvidence> from_json(std::string_view text);
  static Result<ClaimEvidence> from_json_bytes(std::span<const std::uint8_t> bytes);
};

// One statement found in a document.
//
// JSON: `subject`, `predicate`, `object`, `confidence`, then `status`, `event_time` and `evidence`
// only when present (never null). The array form holds four to seven values. The confidence is
// never written as null, so every written claim reads back: ±infinity is written as
// ±3.4028235e38 and NaN as 0.1 (the index's floor); a number beyond the 32-bit range reads as
// ±3.4028235e38.
struct Claim {
  std::string subject;
  std::string predicate;  // a short snake-case relation; any text is accepted
  std::string object;
  float confidence = 0.0f;  // 0 to 1 by convention, not enforced
  std::optional<ClaimStatus> status;
  std::optional<std::string> event_time;  // as the producer gives it
  std::optional<ClaimEvidence> evidence;

  bool operator==(const Claim&) const = default;

  std::string to_json() const;
  std::string to_json_pretty() const;
  nlohmann::json to_json_tree() const;

  static Result<Claim> from_json(std::string_view text);
  static Result<Claim> from_json_bytes(std::span<const std::uint8_t> bytes);
};

// How a record was made. JSON: the five keys in field order, an absent timestamp as null; every
// field but the timestamp is required, and the array form needs all five.
struct Provenance {
  std::string source;
  std::optional<std::string> timestamp;
  std::string ner_provider;
  std::string term_ranker;
  std::string index_version;  // "v1-memory-hybrid"

  bool operator==(const Provenance&) const = default;

  std::string to_json() const;
  std::string to_json_pretty() const;
  nlohmann::json to_json_tree() const;

  static Result<Provenance> from_json(std::string_view text);
  static Result<Provenance> from_json_bytes(std::span<const std::uint8_t> bytes);
};

// The indexed form of one document. The record enforces no relation between its fields; the
// producers are responsible for them.
//
// JSON: the 22 keys other than `content`, always all of them, in field order; absent optional
// values as null, `filters` in byte order of its keys, embedding values never null (±infinity as
// ±3.4028235e38, NaN as 0). The reader takes a record without `content` as one with empty
// content, so written records read back; `write_json_with_content` adds `content` (third, as in
// field order) for the readers that need the text back, such as the query cache. The array form
// holds the 23 values in field order; it may end early only where every missing field takes a
// default (`filters`, `doc_links`, `temporal_terms`, `key_phrases`,
// `key_phrase_extraction_hash`, `content_hash`, `semantic_tags`). `concept_` is not part of the
// JSON form: the store keeps it beside the record (pipeline/store/records.hpp).
struct DocRecord {
  std::string doc_id;
  std::string source;
  std::string content;
  std::optional<std::string> timestamp;
  uint64_t doc_length = 0;
  std::optional<std::string> author_agent;
  std::optional<std::string> group_id;
  std::map<std::string, std::string> filters;  // byte order of keys
  std::optional<std::string> probable_topic;
  std::optional<std::string> doc_type_guess;
  std::vector<std::string> headings;
  std::vector<std::string> doc_links;
  std::vector<std::string> temporal_terms;
  std::vector<records::Tier1Entity> key_entities;
  std::vector<records::RankedTerm> important_terms;
  std::vector<SectionChunk> section_chunks;
  std::vector<records::source::KeyPhrase> key_phrases;
  std::string key_phrase_extraction_hash;  // empty when none
  std::optional<std::vector<float>> embedding;
  std::vector<Claim> top_claims;
  Provenance provenance;
  std::string content_hash;  // empty when none
  std::vector<std::string> semantic_tags;
  // The concept of the source document the record was made from, so that the document can be
  // rebuilt whole; absent in records made before it was kept (the rebuild then derives one).
  std::optional<std::string> concept_;

  bool operator==(const DocRecord&) const = default;

  std::string to_json() const;
  std::string to_json_pretty() const;
  nlohmann::json to_json_tree() const;  // without content, keys sorted by name
  // The written form with `content` included (compact).
  std::string to_json_with_content() const;

  static Result<DocRecord> from_json(std::string_view text);
  static Result<DocRecord> from_json_bytes(std::span<const std::uint8_t> bytes);
};

// A store's records by doc id; copies share entries until changed (common/shared_map.hpp).
using RecordMap = common::SharedMap<std::string, DocRecord>;

// Lists of records: a JSON array of record objects, `[]` when empty; reading fails as a whole at
// the first bad element.
std::string to_json(const std::vector<DocRecord>& records);
std::string to_json_pretty(const std::vector<DocRecord>& records);
nlohmann::json to_json_tree(const std::vector<DocRecord>& records);
std::string to_json_with_content(const std::vector<DocRecord>& records);
Result<std::vector<DocRecord>> records_from_json(std::string_view text);
Result<std::vector<DocRecord>> records_from_json_bytes(std::span<const std::uint8_t> bytes);

// The JSON form for records that embed these types (see common/json.hpp). The status reader takes
// null as absent through the optional it is read into; a bare status never reads null.
void write_json(common::json::Writer& w, const SectionChunk& chunk);
Status read_json(const common::json::Value& v, SectionChunk& out);
Status read_json(common::json::Stream& s, SectionChunk& out);
void write_json(common::json::Writer& w, ClaimStatus status);
Status read_json(const common::json::Value& v, ClaimStatus& out);
Status read_json(common::json::Stream& s, ClaimStatus& out);
void write_json(common::json::Writer& w, const ClaimEvidence& evidence);
Status read_json(const common::json::Value& v, ClaimEvidence& out);
Status read_json(common::json::Stream& s, ClaimEvidence& out);
void write_json(common::json::Writer& w, const Claim& claim);
Status read_json(const common::json::Value& v, Claim& out);
Status read_json(common::json::Stream& s, Claim& out);
void write_json(common::json::Writer& w, const Provenance& provenance);
Status read_json(const common::json::Value& v, Provenance& out);
Status read_json(common::json::Stream& s, Provenance& out);
void write_json(common::json::Writer& w, const DocRecord& record);
void write_json_with_content(common::json::Writer& w, const DocRecord& record);
void write_json_with_content(common::json::Writer& w, const std::vector<DocRecord>& records);
Status read_json(const common::json::Value& v, DocRecord& out);

// Document id to record. A plain hash map: the full-text build takes exactly this type.
using DocMap = std::unordered_map<std::string, DocRecord>;

}  // namespace kelvarin::records
