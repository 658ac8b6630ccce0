/*
 * Maps ranked entities and terms to JSON and back, and writes the per-document groups that hold
 * them. One field list per record drives the writer, the buffered reader and the stream reader,
 * and the text and tree functions build on those. The two score fields deliberately differ: an
 * entity's score may be absent or null, a term's is always a number. The document groups are
 * written only.
 */
#include "records/tier1.hpp"

#include "common/json.hpp"
#include "common/json_stream.hpp"
#include "common/json_tree.hpp"

namespace kelvarin::records {

namespace json = common::json;
namespace json_stream = common::json_stream;
namespace json_tree = common::json_tree;
using json::FiniteF32;
using json::MaybeConst;
using json::Presence;

// Each record's one field list, for the writer and the reader (see common/json.hpp).

template <MaybeConst<Tier1Entity> Self, typename Field>
void fields(Self& e, Field&& field) {
  // The array form needs all six values, with null standing for an absent score: ["x", "y", 0, 1,
  // null, "z"]. An object may leave score out. Start and end are read as given, with no check of
  // one against the other.
  field("text", e.text);
  field("label", e.label);
  field("start", e.start);
  field("end", e.end);
  field("score", e.score, Presence::kOptional);  // absent or not finite: null
  field("source", e.source);
}

template <MaybeConst<RankedTerm> Self, typename Field>
void fields(Self& t, Field&& field) {
  field("term", t.term);
  // The 0.0f is what NaN turns into; infinities become the largest finite float of their sign. A
  // score of 1e39 thus reads as 3.4028235e38, where an entity's score would read as infinite and
  // be written as null. kRequired is spelled out only because the number rule is the argument
  // after it.
  field("score", t.score, Presence::kRequired, FiniteF32{0.0f});
  field("source", t.source);
}

template <MaybeConst<Tier1DocEntities> Self, typename Field>
void fields(Self& d, Field&& field) {
  field("id", d.id);
  field("source", d.source);
  // Each element is written by the entity's own rules, so a score that is not finite shows as null
  // inside the group too.
  field("key_entities", d.key_entities);
}

template <MaybeConst<Tier1DocTerms> Self, typename Field>
void fields(Self& d, Field&& field) {
  field("id", d.id);
  field("source", d.source);
  // Terms keep their own rule here as well, so no score in this list is null.
  field("important_terms", d.important_terms);
}

void write_json(json::Writer& w, const Tier1DocEntities& d) {
  json::write_fields(w, d);
}

void write_json(json::Writer& w, const Tier1DocTerms& d) {
  json::write_fields(w, d);
}

void write_json(json::Writer& w, const Tier1Entity& e) {
  json::write_fields(w, e);
}

Status read_json(const json::Value& v, Tier1Entity& out) {
  return json::read_fields(v, "Tier1Entity", out);
}

// Shares the field list with the Value reader above, so both accept the same keys and positions;
// only the source of the input differs.
Status read_json(json::Stream& s, Tier1Entity& out) {
  return json_stream::read_fields(s, "Tier1Entity", out);
}

void write_json(json::Writer& w, const RankedTerm& t) {
  json::write_fields(w, t);
}

Status read_json(const json::Value& v, RankedTerm& out) {
  return json::read_fields(v, "RankedTerm", out);
}

Status read_json(json::Stream& s, RankedTerm& out) {
  return json_stream::read_fields(s, "RankedTerm", out);
}

// ---- text and tree forms
// -----------------------------------------------------------------------

std::string Tier1Entity::to_json() const {
  return json::to_text(*this);
}
std::string Tier1Entity::to_json_pretty() const {
  return json::to_text(*this, json::Style::kPretty);
}
// A tree sorts its keys, so "end" comes first here and "text" last, the reverse of their places in
// the text form.
nlohmann::json Tier1Entity::to_json_tree() const {
  return json_tree::write_tree(*this);
}
Result<Tier1Entity> Tier1Entity::from_json(std::string_view text) {
  return json::from_text<Tier1Entity>(text);
}
Result<Tier1Entity> Tier1Entity::from_json_bytes(std::span<const std::uint8_t> bytes) {
  return json::from_bytes<Tier1Entity>(bytes);
}

// A NaN or infinite score does not survive a round trip unchanged: the text holds the finite
// substitute, and that is what from_json returns.
std::string RankedTerm::to_json() const {
  return json::to_text(*this);
}
std::string RankedTerm::to_json_pretty() const {
  return json::to_text(*this, json::Style::kPretty);
}
nlohmann::json RankedTerm::to_json_tree() const {
  return json_tree::write_tree(*this);
}
Result<RankedTerm> RankedTerm::from_json(std::string_view text) {
  return json::from_text<RankedTerm>(text);
}
Result<RankedTerm> RankedTerm::from_json_bytes(std::span<const std::uint8_t> bytes) {
  return json::from_bytes<RankedTerm>(bytes);
}

std::string to_json(const std::vector<Tier1Entity>& entities) {
  return json::to_text(entities);
}
std::string to_json_pretty(const std::vector<Tier1Entity>& entities) {
  return json::to_text(entities, json::Style::kPretty);
}
nlohmann::json to_json_tree(const std::vector<Tier1Entity>& entities) {
  return json_tree::write_tree(entities);
}
// Fails as a whole at the first bad element, so the result never holds only the entities before
// it.
Result<std::vector<Tier1Entity>> entities_from_json(std::string_view text) {
  return json::from_text<std::vector<Tier1Entity>>(text);
}

std::string to_json(const std::vector<RankedTerm>& terms) {
  return json::to_text(terms);
}
std::string to_json_pretty(const std::vector<RankedTerm>& terms) {
  return json::to_text(terms, json::Style::kPretty);
}
nlohmann::json to_json_tree(const std::vector<RankedTerm>& terms) {
  return json_tree::write_tree(terms);
}
Result<std::vector<RankedTerm>> terms_from_json(std::string_view text) {
  return json::from_text<std::vector<RankedTerm>>(text);
}

// Only the pretty form exists for the document groups. A document without entities still shows its
// key_entities key, with an empty array.
std::string to_json_pretty(const std::vector<Tier1DocEntities>& docs) {
  return json::to_text(docs, json::Style::kPretty);
}
std::string to_json_pretty(const std::vector<Tier1DocTerms>& docs) {
  return json::to_text(docs, json::Style::kPretty);
}

}  // namespace kelvarin::records
