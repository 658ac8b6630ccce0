#include "records/document.hpp"

#include <array>

#include "common/json.hpp"
#include "common/json_stream.hpp"
#include "common/json_tree.hpp"

namespace kelvarin::records {

namespace json = common::json;
namespace json_stream = common::json_stream;
namespace json_tree = common::json_tree;
using json::FiniteF32;
using json::kOmitAbsent;
using json::MaybeConst;
using json::Presence;

namespace {

constexpr std::array<std::string_view, 4> kStatusNames = {"planned", "ongoing", "completed",
                                                          "negated"};

std::optional<ClaimStatus> status_named(std::string_view name) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == name) return static_cast<ClaimStatus>(i);
  }
  return std::nullopt;
}

// Floor of a claim's confidence in the index, written in place of a NaN.
constexpr float kConfidenceForNan = 0.1f;

}  // namespace

// Each record's one field list, for the writer and the reader (see common/json.hpp); outside the
// unnamed namespace, where argument-dependent lookup finds them.

template <MaybeConst<SectionChunk> Self, typename Field>
void fields(Self& c, Field&& field) {
  field("chunk_id", c.chunk_id);
  field("heading", c.heading);
  field("content", c.content);
  field("start_line", c.start_line, Presence::kDefault);
  field("end_line", c.end_line, Presence::kDefault);
  field("timestamp", c.timestamp, Presence::kDefault);
  field("key_entities", c.key_entities);
  field("important_terms", c.important_terms);
}

template <MaybeConst<ClaimEvidence> Self, typename Field>
void fields(Self& e, Field&& field) {
  field("source_document_id", e.source_document_id);
  field("source", e.source);
  field("source_turn_id", e.source_turn_id, Presence::kOptional, kOmitAbsent);
  field("source_chunk_id", e.source_chunk_id, Presence::kOptional, kOmitAbsent);
  field("text", e.text);
  field("start_byte", e.start_byte, Presence::kDefault, kOmitAbsent);
  field("end_byte", e.end_byte, Presence::kDefault, kOmitAbsent);
}

template <MaybeConst<Claim> Self, typename Field>
void fields(Self& c, Field&& field) {
  field("subject", c.subject);
  field("predicate", c.predicate);
  field("object", c.object);
  field("confidence", c.confidence, Presence::kRequired, FiniteF32{kConfidenceForNan});
  field("status", c.status, Presence::kDefault, kOmitAbsent);
  field("event_time", c.event_time, Presence::kDefault, kOmitAbsent);
  field("evidence", c.evidence, Presence::kDefault, kOmitAbsent);
}

template <MaybeConst<Provenance> Self, typename Field>
void fields(Self& p, Field&& field) {
  field("source", p.source);
  field("timestamp", p.timestamp, Presence::kOptional);
  field("ner_provider", p.ner_provider);
  field("term_ranker", p.term_ranker);
  field("index_version", p.index_version);
}

// The written form leaves `content` out unless asked for it; the reader takes a record without
// it as one with empty content, so written records read back.
template <MaybeConst<DocRecord> Self, typename Field>
void fields(Self& r, Field&& field, bool with_content = true) {
  field("doc_id", r.doc_id);
  field("source", r.source);
  if (with_content) field("content", r.content, Presence::kOptional);
  field("timestamp", r.timestamp, Presence::kOptional);
  field("doc_length", r.doc_length);
  field("author_agent", r.author_agent, Presence::kOptional);
  field("group_id", r.group_id, Presence::kOptional);
  field("filters", r.filters, Presence::kDefault);
  field("probable_topic", r.probable_topic, Presence::kOptional);
  field("doc_type_guess", r.doc_type_guess, Presence::kOptional);
  field("headings", r.headings);
  field("doc_links", r.doc_links, Presence::kDefault);
  field("temporal_terms", r.temporal_terms, Presence::kDefault);
  field("key_entities", r.key_entities);
  field("important_terms", r.important_terms);
  field("section_chunks", r.section_chunks);
  field("key_phrases", r.key_phrases, Presence::kDefault);
  field("key_phrase_extraction_hash", r.key_phrase_extraction_hash, Presence::kDefault);
  field("embedding", r.embedding, Presence::kOptional, FiniteF32{0.0f});
  field("top_claims", r.top_claims);
  field("provenance", r.provenance);
  field("content_hash", r.content_hash, Presence::kDefault);
  field("semantic_tags", r.semantic_tags, Presence::kDefault);
}

namespace {

void write_record(json::Writer& w, const DocRecord& r, bool with_content) {
  w.begin_object();
  fields(r, json::FieldWriter(w), with_content);
  w.end_object();
}

}  // namespace

// ---- section chunk
// -----------------------------------------------------------------------------

void write_json(json::Writer& w, const SectionChunk& c) {
  json::write_fields(w, c);
}

Status read_json(const json::Value& v, SectionChunk& out) {
  return json::read_fields(v, "SectionChunk", out);
}

Status read_json(json::Stream& s, SectionChunk& out) {
  return json_stream::read_fields(s, "SectionChunk", out);
}

// ---- claim status
// ------------------------------------------------------------------------------

std::string_view claim_status_name(ClaimStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}

void write_json(json::Writer& w, ClaimStatus status) {
  w.string(claim_status_name(status));
}

Status read_json(const json::Value& v, ClaimStatus& out) {
  if (v.is_string()) {
    std::optional<ClaimStatus> status = status_named(v.as_string());
    if (!status) return json::unknown_variant(v, v.as_string(), kStatusNames);
    out = *status;
    return {};
  }
  // The long form of a unit variant: {"completed": null}.
  if (v.is_object() && v.size() == 1 && v.members()[0].value.is_null()) {
    if (std::optional<ClaimStatus> status = status_named(v.members()[0].key())) {
      out = *status;
      return {};
    }
  }
  return json::syntax_error_at(v, "expected value");
}

Status read_json(json::Stream& s, ClaimStatus& out) {
  // Names and the long form of a unit variant ({"completed": null}) go to the status's own reader.
  json::Value v;
  if (s.at_object() || s.at_array()) {
    KELVARIN_ASSIGN_OR_RETURN(v, s.whole_value());
  } else {
    KELVARIN_ASSIGN_OR_RETURN(v, s.scalar_or_stand_in());
  }
  return read_json(v, out);
}

// ---- claim evidence
// ----------------------------------------------------------------------------

void write_json(json::Writer& w, const ClaimEvidence& e) {
  json::write_fields(w, e);
}

Status read_json(const json::Value& v, ClaimEvidence& out) {
  return json::read_fields(v, "ClaimEvidence", out);
}

Status read_json(json::Stream& s, ClaimEvidence& out) {
  return json_stream::read_fields(s, "ClaimEvidence", out);
}

// ---- claim
// -------------------------------------------------------------------------------------

void write_json(json::Writer& w, const Claim& c) {
  json::write_fields(w, c);
}

Status read_json(const json::Value& v, Claim& out) {
  return json::read_fields(v, "Claim", out);
}

Status read_json(json::Stream& s, Claim& out) {
  return json_stream::read_fields(s, "Claim", out);
}

// ---- provenance
// --------------------------------------------------------------------------------

void write_json(json::Writer& w, const Provenance& p) {
  json::write_fields(w, p);
}

Status read_json(const json::Value& v, Provenance& out) {
  return json::read_fields(v, "Provenance", out);
}

Status read_json(json::Stream& s, Provenance& out) {
  return json_stream::read_fields(s, "Provenance", out);
}

// ---- document record
// ---------------------------------------------------------------------------

void write_json(json::Writer& w, const DocRecord& record) {
  write_record(w, record, false);
}

void write_json_with_content(json::Writer& w, const DocRecord& record) {
  write_record(w, record, true);
}

void write_json_with_content(json::Writer& w, const std::vector<DocRecord>& records) {
  w.begin_array();
  for (const DocRecord& record : records)
    write_record(w, record, true);
  w.end_array();
}

Status read_json(const json::Value& v, DocRecord& out) {
  return json::read_fields(v, "DocRecord", out);
}

// ---- text and tree forms
// -----------------------------------------------------------------------

#define KELVARIN_RECORD_FORMS(Type)                                         \
  std::string Type::to_json() const {                                       \
    return json::to_text(*this);                                            \
  }                                                                         \
  std::string Type::to_json_pretty() const {                                \
    return json::to_text(*this, json::Style::kPretty);                      \
  }                                                                         \
  nlohmann::json Type::to_json_tree() const {                               \
    return json_tree::write_tree(*this);                                    \
  }                                                                         \
  Result<Type> Type::from_json(std::string_view text) {                     \
    return json::from_text<Type>(text);                                     \
  }                                                                         \
  Result<Type> Type::from_json_bytes(std::span<const std::uint8_t> bytes) { \
    return json::from_bytes<Type>(bytes);                                   \
  }

KELVARIN_RECORD_FORMS(SectionChunk)
KELVARIN_RECORD_FORMS(ClaimEvidence)
KELVARIN_RECORD_FORMS(Claim)
KELVARIN_RECORD_FORMS(Provenance)
KELVARIN_RECORD_FORMS(DocRecord)

#undef KELVARIN_RECORD_FORMS

std::string DocRecord::to_json_with_content() const {
  std::string out;
  json::Writer w(out);
  write_json_with_content(w, *this);
  return out;
}

std::string to_json(const std::vector<DocRecord>& records) {
  return json::to_text(records);
}
std::string to_json_pretty(const std::vector<DocRecord>& records) {
  return json::to_text(records, json::Style::kPretty);
}
nlohmann::json to_json_tree(const std::vector<DocRecord>& records) {
  return json_tree::write_tree(records);
}
std::string to_json_with_content(const std::vector<DocRecord>& records) {
  std::string out;
  json::Writer w(out);
  write_json_with_content(w, records);
  return out;
}
Result<std::vector<DocRecord>> records_from_json(std::string_view text) {
  return json::from_text<std::vector<DocRecord>>(text);
}
Result<std::vector<DocRecord>> records_from_json_bytes(std::span<const std::uint8_t> bytes) {
  return json::from_bytes<std::vector<DocRecord>>(bytes);
}

}  // namespace kelvarin::records
