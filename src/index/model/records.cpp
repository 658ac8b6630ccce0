/*
 * Converts document records and the types nested in them to JSON and back. Each type has a
 * write_json and a read_json overload, a document record's overloads reach those of its parts, and
 * the text, tree and parsing members are thin wrappers generated by one macro on top of them. Key
 * names are repeated in the writer and the reader of a type, so renaming one means renaming both.
 * The round trip is not exact: the ordinary form of a document record leaves out its content, and
 * a NaN is replaced by a number.
 */
#include "index/model/records.hpp"

#include <array>

#include "common/json.hpp"
#include "common/json_tree.hpp"

namespace kelvarin::index::model {

namespace json = common::json;
namespace json_tree = common::json_tree;
using json::field;
using json::field_with;
using json::Presence;

namespace {

// Indexed by the numeric value of ClaimStatus when writing and turned back into it when reading,
// so the order must follow the enum. Swapping two names would still compile but would change the
// meaning of JSON already written.
constexpr std::array<std::string_view, 4> kStatusNames = {"planned", "ongoing", "completed",
                                                          "negated"};

// The match is exact, including case: "completed" gives the value 2, while "Completed" gives
// nothing and leaves the error to the caller.
std::optional<ClaimStatus> status_named(std::string_view name) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == name) return static_cast<ClaimStatus>(i);
  }
  return std::nullopt;
}

// Floor of a claim's confidence in the index, written in place of a NaN.
constexpr float kConfidenceForNan = 0.1f;

// Shared by both written forms of a document record, which differ only in the `content` key. A key
// added here appears in both, and needs a matching entry in read_json to survive a round trip.
void write_record(json::Writer& w, const DocRecord& r, bool with_content) {
  w.begin_object();
  w.field("doc_id", r.doc_id).field("source", r.source);
  if (with_content) w.field("content", r.content);
  w.field("timestamp", r.timestamp)
      .field("doc_length", r.doc_length)
      .field("author_agent", r.author_agent)
      .field("group_id", r.group_id)
      .field("filters", r.filters)
      .field("probable_topic", r.probable_topic)
      .field("doc_type_guess", r.doc_type_guess)
      .field("headings", r.headings)
      .field("doc_links", r.doc_links)
      .field("temporal_terms", r.temporal_terms)
      .field("key_entities", r.key_entities)
      .field("important_terms", r.important_terms)
      .field("section_chunks", r.section_chunks)
      .field("key_phrases", r.key_phrases)
      .field("key_phrase_extraction_hash", r.key_phrase_extraction_hash);
  // An absent embedding is written as null and an empty one as [], so the two stay distinct. JSON
  // has no NaN, so 0.0 stands in for one; that keeps the array as long as the vector and the later
  // values at their positions.
  w.key("embedding");
  if (r.embedding) {
    w.begin_array();
    for (float value : *r.embedding)
      w.f32_finite(value, 0.0f);
    w.end_array();
  } else {
    w.null();
  }
  w.field("top_claims", r.top_claims)
      .field("provenance", r.provenance)
      .field("content_hash", r.content_hash)
      .field("semantic_tags", r.semantic_tags);
  w.end_object();
}

}  // namespace

// ---- section chunk
// -----------------------------------------------------------------------------

void write_json(json::Writer& w, const SectionChunk& c) {
  // A chunk writes its own text in full, so a document record written without `content` still
  // carries the text of its sections.
  w.begin_object();
  w.field("chunk_id", c.chunk_id)
      .field("heading", c.heading)
      .field("content", c.content)
      .field("start_line", c.start_line)
      .field("end_line", c.end_line)
      .field("timestamp", c.timestamp)
      .field("key_entities", c.key_entities)
      .field("important_terms", c.important_terms);
  w.end_object();
}

Status read_json(const json::Value& v, SectionChunk& out) {
  return json::read_struct(
      v, "SectionChunk", field("chunk_id", out.chunk_id), field("heading", out.heading),
      field("content", out.content), field("start_line", out.start_line, Presence::kDefault),
      field("end_line", out.end_line, Presence::kDefault),
      field("timestamp", out.timestamp, Presence::kDefault),
      field("key_entities", out.key_entities), field("important_terms", out.important_terms));
}

// ---- claim status
// ------------------------------------------------------------------------------

std::string_view claim_status_name(ClaimStatus status) {
  // The index is not checked, so `status` must be one of the four named values; a number cast to
  // ClaimStatus has to be checked beforehand, as the record decoder does.
  return kStatusNames[static_cast<std::size_t>(status)];
}

void write_json(json::Writer& w, ClaimStatus status) {
  w.string(claim_status_name(status));
}

// Accepts either a plain name, "completed", or an object with that name as its one key and null as
// its value. `out` is set only when a name matches.
Status read_json(const json::Value& v, ClaimStatus& out) {
  if (v.is_string()) {
    std::optional<ClaimStatus> status = status_named(v.as_string());
    // An unknown name gets an error built with the list of accepted names, while a value of the
    // wrong shape gets the general error at the end.
    if (!status) return json::unknown_variant(v, v.as_string(), kStatusNames);
    out = *status;
    return {};
  }
  // The long form of a unit variant: {"completed": null}.
  if (v.is_object() && v.size() == 1 && v.members()[0].value.is_null()) {
    // The tests above ensure that there is exactly one member to look at. An unknown key, as in
    // {"done": null}, falls through to the general error below.
    if (std::optional<ClaimStatus> status = status_named(v.members()[0].key())) {
      out = *status;
      return {};
    }
  }
  return json::syntax_error_at(v, "expected value");
}

// ---- claim evidence
// ----------------------------------------------------------------------------

void write_json(json::Writer& w, const ClaimEvidence& e) {
  w.begin_object();
  w.field("source_document_id", e.source_document_id).field("source", e.source);
  // An absent id or offset is left out together with its key. The tests ask whether a value is
  // present, not what it is, so a start_byte of 0 is still written.
  if (e.source_turn_id) w.field("source_turn_id", *e.source_turn_id);
  if (e.source_chunk_id) w.field("source_chunk_id", *e.source_chunk_id);
  w.field("text", e.text);
  if (e.start_byte) w.field("start_byte", *e.start_byte);
  if (e.end_byte) w.field("end_byte", *e.end_byte);
  w.end_object();
}

Status read_json(const json::Value& v, ClaimEvidence& out) {
  // The four keys that write_json may leave out are marked kOptional or kDefault here; a field
  // that becomes optional in the writer needs the same change in this list.
  return json::read_struct(
      v, "ClaimEvidence", field("source_document_id", out.source_document_id),
      field("source", out.source), field("source_turn_id", out.source_turn_id, Presence::kOptional),
      field("source_chunk_id", out.source_chunk_id, Presence::kOptional), field("text", out.text),
      field("start_byte", out.start_byte, Presence::kDefault),
      field("end_byte", out.end_byte, Presence::kDefault));
}

// ---- claim
// -------------------------------------------------------------------------------------

void write_json(json::Writer& w, const Claim& c) {
  w.begin_object();
  w.field("subject", c.subject).field("predicate", c.predicate).field("object", c.object);
  // A NaN confidence is written as 0.1, so it comes back from JSON as an ordinary low confidence.
  // The binary record codec keeps the NaN instead.
  w.key("confidence").f32_finite(c.confidence, kConfidenceForNan);
  // Status, event time and evidence are left out when absent, and the reader marks the same three
  // as kDefault.
  if (c.status) w.field("status", *c.status);
  if (c.event_time) w.field("event_time", *c.event_time);
  if (c.evidence) w.field("evidence", *c.evidence);
  w.end_object();
}

Status read_json(const json::Value& v, Claim& out) {
  return json::read_struct(v, "Claim", field("subject", out.subject),
                           field("predicate", out.predicate), field("object", out.object),
                           field_with("confidence", Presence::kRequired,
                                      [&out](const json::Value& c) {
                                        // Confidence goes through field_with to choose its number
                                        // reader explicitly; it is the same one the embedding
                                        // values use.
                                        return json::read_f32_clamped(c, out.confidence);
                                      }),
                           field("status", out.status, Presence::kDefault),
                           field("event_time", out.event_time, Presence::kDefault),
                           field("evidence", out.evidence, Presence::kDefault));
}

// ---- provenance
// --------------------------------------------------------------------------------

void write_json(json::Writer& w, const Provenance& p) {
  w.begin_object();
  w.field("source", p.source)
      .field("timestamp", p.timestamp)
      .field("ner_provider", p.ner_provider)
      .field("term_ranker", p.term_ranker)
      .field("index_version", p.index_version);
  w.end_object();
}

Status read_json(const json::Value& v, Provenance& out) {
  return json::read_struct(v, "Provenance", field("source", out.source),
                           field("timestamp", out.timestamp, Presence::kOptional),
                           field("ner_provider", out.ner_provider),
                           field("term_ranker", out.term_ranker),
                           field("index_version", out.index_version));
}

// ---- document record
// ---------------------------------------------------------------------------

void write_json(json::Writer& w, const DocRecord& record) {
  // This is the overload that generic code finds for a DocRecord, so content is left out unless a
  // caller picks one of the functions named with_content.
  write_record(w, record, false);
}

void write_json_with_content(json::Writer& w, const DocRecord& record) {
  write_record(w, record, true);
}

// The list needs its own function because writing it through the generic path would use write_json
// for each element and lose the content. An empty list gives [].
void write_json_with_content(json::Writer& w, const std::vector<DocRecord>& records) {
  w.begin_array();
  for (const DocRecord& record : records)
    write_record(w, record, true);
  w.end_array();
}

// A record without `content` reads with empty content: the written form never carries it.
Status read_json(const json::Value& v, DocRecord& out) {
  // Text from to_json therefore reads back as a record that differs from the original in
  // `content`; use to_json_with_content where the content must survive. doc_length is marked
  // kRequired, so it is not filled in from the content.
  return json::read_struct(
      v, "DocRecord", field("doc_id", out.doc_id), field("source", out.source),
      field("content", out.content, Presence::kOptional),
      field("timestamp", out.timestamp, Presence::kOptional),
      field("doc_length", out.doc_length, Presence::kRequired),
      field("author_agent", out.author_agent, Presence::kOptional),
      field("group_id", out.group_id, Presence::kOptional),
      field("filters", out.filters, Presence::kDefault),
      field("probable_topic", out.probable_topic, Presence::kOptional),
      field("doc_type_guess", out.doc_type_guess, Presence::kOptional),
      field("headings", out.headings), field("doc_links", out.doc_links, Presence::kDefault),
      field("temporal_terms", out.temporal_terms, Presence::kDefault),
      field("key_entities", out.key_entities), field("important_terms", out.important_terms),
      field("section_chunks", out.section_chunks),
      field("key_phrases", out.key_phrases, Presence::kDefault),
      field("key_phrase_extraction_hash", out.key_phrase_extraction_hash, Presence::kDefault),
      field_with("embedding", Presence::kOptional,
                 [&out](const json::Value& e) {
                   // The outer call deals with the null that the writer emits for a missing
                   // embedding, and the inner function reads the list itself, number by number.
                   return json::read_optional(
                       e, out.embedding, [](const json::Value& list, std::vector<float>& to) {
                         return json::read_list(list, to, json::read_f32_clamped);
                       });
                 }),
      field("top_claims", out.top_claims), field("provenance", out.provenance),
      field("content_hash", out.content_hash, Presence::kDefault),
      field("semantic_tags", out.semantic_tags, Presence::kDefault));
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
    return json_tree::write_tree(*this);                                         \
  }                                                                         \
  Result<Type> Type::from_json(std::string_view text) {                     \
    return json::from_text<Type>(text);                                     \
  }                                                                         \
  Result<Type> Type::from_json_bytes(std::span<const std::uint8_t> bytes) { \
    return json::from_bytes<Type>(bytes);                                   \
  }

// Each line defines five members of one type. A type added here must declare all five and have
// both a write_json and a read_json overload, since the templates inside the macro depend on them.
KELVARIN_RECORD_FORMS(SectionChunk)
KELVARIN_RECORD_FORMS(ClaimEvidence)
KELVARIN_RECORD_FORMS(Claim)
KELVARIN_RECORD_FORMS(Provenance)
KELVARIN_RECORD_FORMS(DocRecord)

#undef KELVARIN_RECORD_FORMS

std::string DocRecord::to_json_with_content() const {
  // Drives the writer directly because json::to_text would go through write_json and drop the
  // content.
  std::string out;
  json::Writer w(out);
  write_json_with_content(w, *this);
  return out;
}

std::string to_json(const std::vector<DocRecord>& records) {
  // Elements are written in the ordinary form, without `content`, as in DocRecord::to_json.
  return json::to_text(records);
}
std::string to_json_pretty(const std::vector<DocRecord>& records) {
  return json::to_text(records, json::Style::kPretty);
}
nlohmann::json to_json_tree(const std::vector<DocRecord>& records) {
  return json_tree::write_tree(records);
}
std::string to_json_with_content(const std::vector<DocRecord>& records) {
  // Uses the list overload of write_json_with_content, so every element keeps its content.
  std::string out;
  json::Writer w(out);
  write_json_with_content(w, records);
  return out;
}
Result<std::vector<DocRecord>> records_from_json(std::string_view text) {
  // Reads the output of both to_json and to_json_with_content for a list; from the former, the
  // records come back with empty content.
  return json::from_text<std::vector<DocRecord>>(text);
}
Result<std::vector<DocRecord>> records_from_json_bytes(std::span<const std::uint8_t> bytes) {
  return json::from_bytes<std::vector<DocRecord>>(bytes);
}

}  // namespace kelvarin::index::model
