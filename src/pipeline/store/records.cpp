/*
 * Converts document records and their envelope between memory and JSON. Each of the two types has
 * one field table, a `fields` template that hands key, member and reading rule to a callback, and
 * the writer, the tree reader and the stream reader all work from it. A document record comes in
 * through from_doc_record and goes back out through into_doc_record, both of which move its
 * strings and containers instead of copying them.
 */
#include "pipeline/store/records.hpp"

#include <utility>

#include "common/json.hpp"
#include "common/json_stream.hpp"

namespace kelvarin::pipeline::store {

namespace json = common::json;
namespace json_stream = common::json_stream;
using json::FiniteF32;
using json::MaybeConst;
using json::Presence;

// Self is const when writing and mutable when reading, so one list serves both directions. The
// order of the calls is part of the format: it gives the order of the keys and the position of
// each value in the array form, so moving a line changes what array input means.
template <MaybeConst<PersistedDocRecord> Self, typename Field>
void fields(Self& r, Field&& field) {
  field("doc_id", r.doc_id);
  field("source", r.source);
  field("content", r.content);
  field("timestamp", r.timestamp, Presence::kOptional);
  field("doc_length", r.doc_length, Presence::kRequired, json::kUsize);
  field("author_agent", r.author_agent, Presence::kOptional);
  field("group_id", r.group_id, Presence::kOptional);
  field("filters", r.filters, Presence::kDefault);
  field("probable_topic", r.probable_topic, Presence::kOptional);
  field("doc_type_guess", r.doc_type_guess, Presence::kOptional);
  field("headings", r.headings);
  field("doc_links", r.doc_links);
  field("temporal_terms", r.temporal_terms, Presence::kDefault);
  field("key_entities", r.key_entities);
  field("important_terms", r.important_terms);
  field("key_phrases", r.key_phrases, Presence::kDefault);
  field("key_phrase_extraction_hash", r.key_phrase_extraction_hash, Presence::kDefault);
  field("section_chunks", r.section_chunks);
  // JSON has no NaN, so the FiniteF32 argument supplies the number written in its place.
  field("embedding", r.embedding, Presence::kOptional, FiniteF32{0.0f});
  field("top_claims", r.top_claims);
  field("provenance", r.provenance);
  field("content_hash", r.content_hash, Presence::kDefault);
  field("semantic_tags", r.semantic_tags, Presence::kDefault);
  // `concept` is a C++20 keyword, so the member carries an underscore while the key does not.
  field("concept", r.concept_, Presence::kDefault, json::kOmitAbsent);
}

template <MaybeConst<PersistedSemanticRecords> Self, typename Field>
void fields(Self& r, Field&& field) {
  // Both versions are stored as read and not compared with the constants here, so a caller that
  // depends on them has to check.
  field("schema_version", r.schema_version);
  field("layout_version", r.layout_version);
  field("records", r.records);
  field("chunk_lifecycle", r.chunk_lifecycle, Presence::kDefault);
}

void write_json(json::Writer& w, const PersistedDocRecord& record) {
  json::write_fields(w, record);
}

Status read_json(const json::Value& v, PersistedDocRecord& out) {
  return json::read_fields(v, "PersistedDocRecord", out);
}

void write_json(json::Writer& w, const PersistedSemanticRecords& records) {
  json::write_fields(w, records);
}

Status read_json(const json::Value& v, PersistedSemanticRecords& out) {
  return json::read_fields(v, "PersistedSemanticRecords", out);
}

Status read_json(json::Stream& s, PersistedDocRecord& out) {
  return json_stream::read_fields(s, "PersistedDocRecord", out);
}

Status read_json(json::Stream& s, PersistedSemanticRecords& out) {
  return json_stream::read_fields(s, "PersistedSemanticRecords", out);
}

// Fields are matched by hand. One added to the struct but not here would keep its default value
// without a compile error, and so be lost from the stored record.
PersistedDocRecord PersistedDocRecord::from_doc_record(records::DocRecord r) {
  PersistedDocRecord p;
  p.doc_id = std::move(r.doc_id);
  p.source = std::move(r.source);
  p.content = std::move(r.content);
  p.timestamp = std::move(r.timestamp);
  p.doc_length = r.doc_length;
  p.author_agent = std::move(r.author_agent);
  p.group_id = std::move(r.group_id);
  p.filters = std::move(r.filters);
  p.probable_topic = std::move(r.probable_topic);
  p.doc_type_guess = std::move(r.doc_type_guess);
  p.headings = std::move(r.headings);
  p.doc_links = std::move(r.doc_links);
  p.temporal_terms = std::move(r.temporal_terms);
  p.key_entities = std::move(r.key_entities);
  p.important_terms = std::move(r.important_terms);
  p.key_phrases = std::move(r.key_phrases);
  p.key_phrase_extraction_hash = std::move(r.key_phrase_extraction_hash);
  p.section_chunks = std::move(r.section_chunks);
  p.embedding = std::move(r.embedding);
  p.top_claims = std::move(r.top_claims);
  p.provenance = std::move(r.provenance);
  p.content_hash = std::move(r.content_hash);
  p.semantic_tags = std::move(r.semantic_tags);
  p.concept_ = std::move(r.concept_);
  return p;
}

// Callable only on an rvalue, as in std::move(p).into_doc_record(), because it empties the record.
// The list has to mirror from_doc_record for a round trip to keep every field.
records::DocRecord PersistedDocRecord::into_doc_record() && {
  records::DocRecord r;
  r.doc_id = std::move(doc_id);
  r.source = std::move(source);
  r.content = std::move(content);
  r.timestamp = std::move(timestamp);
  r.doc_length = doc_length;
  r.author_agent = std::move(author_agent);
  r.group_id = std::move(group_id);
  r.filters = std::move(filters);
  r.probable_topic = std::move(probable_topic);
  r.doc_type_guess = std::move(doc_type_guess);
  r.headings = std::move(headings);
  r.doc_links = std::move(doc_links);
  r.temporal_terms = std::move(temporal_terms);
  r.key_entities = std::move(key_entities);
  r.important_terms = std::move(important_terms);
  r.key_phrases = std::move(key_phrases);
  r.key_phrase_extraction_hash = std::move(key_phrase_extraction_hash);
  r.section_chunks = std::move(section_chunks);
  r.embedding = std::move(embedding);
  r.top_claims = std::move(top_claims);
  r.provenance = std::move(provenance);
  r.content_hash = std::move(content_hash);
  r.semantic_tags = std::move(semantic_tags);
  r.concept_ = std::move(concept_);
  return r;
}

std::string PersistedDocRecord::to_json() const {
  return json::to_text(*this);
}

// Builds a tree, which for a single record stays small; the envelope grows with the store and is
// streamed instead.
Result<PersistedDocRecord> PersistedDocRecord::from_json(std::string_view text) {
  return json::from_text<PersistedDocRecord>(text);
}

std::string PersistedSemanticRecords::to_json() const {
  return json::to_text(*this);
}

Result<PersistedSemanticRecords> PersistedSemanticRecords::from_json(std::string_view text) {
  return json_stream::from_text_streamed<PersistedSemanticRecords>(text);
}

// The bytes are viewed as characters without a copy, so they must stay alive and unchanged during
// the call.
Result<PersistedSemanticRecords> PersistedSemanticRecords::from_json_bytes(
    std::span<const std::uint8_t> bytes) {
  return json_stream::from_text_streamed<PersistedSemanticRecords>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace kelvarin::pipeline::store
