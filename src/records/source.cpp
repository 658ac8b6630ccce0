/*
 * Gives key phrases and source documents their JSON forms, with one field list per type behind
 * text, pretty text and tree alike. write_json and read_json pass that list to the shared helpers,
 * and the member and list functions are thin entries that choose the input or output form. The one
 * function that computes anything is with_stable_doc_id_from_source, which fills in two derived
 * fields before a document is stored or written.
 */
#include "records/source.hpp"

#include "common/json_stream.hpp"
#include "common/json_tree.hpp"
#include "records/ids.hpp"

namespace kelvarin::records::source {

using common::json::MaybeConst;
using common::json::Presence;

// Each record's one field list, for the writer and the reader (see common/json.hpp).

template <MaybeConst<KeyPhrase> Self, typename Field>
void fields(Self& p, Field&& field) {
  // Both are required, and their order is that of the array form: ["billing", "semantic_tag"]
  // reads as text, then kind.
  field("text", p.text);
  field("kind", p.kind);
}

// In the array form `timestamp` and `author_agent` must be given (null when absent), although an
// object may leave them out; the other optional fields may be cut off at the end.
template <MaybeConst<SourceDocument> Self, typename Field>
void fields(Self& d, Field&& field) {
  // An object needs only doc_id, source, content, concept and doc_length. An array needs at least
  // ten values, because author_agent at index 9 may not be cut off; only filters, key_phrases and
  // the hash after it may be. A new field placed anywhere but at the end shifts the positions of
  // existing arrays.
  field("doc_id", d.doc_id);
  field("source", d.source);
  field("content", d.content);
  // The quoted key is what appears in JSON; the underscore belongs to the C++ member alone.
  field("concept", d.concept_);
  field("group_id", d.group_id, Presence::kDefault);
  field("headings", d.headings, Presence::kDefault);
  field("links", d.links, Presence::kDefault);
  field("timestamp", d.timestamp, Presence::kOptional);
  // Taken as given and not compared with content, so a document that is read and written again
  // keeps its producer's number.
  field("doc_length", d.doc_length);
  field("author_agent", d.author_agent, Presence::kOptional);
  field("filters", d.filters, Presence::kDefault);
  field("key_phrases", d.key_phrases, Presence::kDefault);
  field("key_phrase_extraction_hash", d.key_phrase_extraction_hash, Presence::kDefault);
}

void write_json(common::json::Writer& w, const KeyPhrase& phrase) {
  common::json::write_fields(w, phrase);
}

Status read_json(const common::json::Value& v, KeyPhrase& out) {
  return common::json::read_fields(v, "KeyPhrase", out);
}

// A second reader for input that arrives as a stream instead of a buffered Value. It uses the same
// field list and name, so a field change reaches both readers; SourceDocument has only the Value
// reader.
Status read_json(common::json::Stream& s, KeyPhrase& out) {
  return common::json_stream::read_fields(s, "KeyPhrase", out);
}

void write_json(common::json::Writer& w, const SourceDocument& document) {
  common::json::write_fields(w, document);
}

Status read_json(const common::json::Value& v, SourceDocument& out) {
  return common::json::read_fields(v, "SourceDocument", out);
}

// ---- key phrases
// ---------------------------------------------------------------------------------

std::string KeyPhrase::to_json() const {
  return common::json::to_text(*this);
}
std::string KeyPhrase::to_json_pretty() const {
  return common::json::to_text(*this, common::json::Style::kPretty);
}
// The tree sorts its keys, so kind comes before text here, while the text forms keep text first.
nlohmann::json KeyPhrase::to_json_tree() const {
  return common::json_tree::write_tree(*this);
}

Result<KeyPhrase> KeyPhrase::from_json(std::string_view text) {
  return common::json::from_text<KeyPhrase>(text);
}
Result<KeyPhrase> KeyPhrase::from_json_bytes(std::span<const std::uint8_t> bytes) {
  return common::json::from_bytes<KeyPhrase>(bytes);
}
Result<KeyPhrase> KeyPhrase::from_json_tree(const nlohmann::json& tree) {
  return common::json_tree::read_tree<KeyPhrase>(tree);
}

std::string to_json(const std::vector<KeyPhrase>& phrases) {
  return common::json::to_text(phrases);
}
std::string to_json_pretty(const std::vector<KeyPhrase>& phrases) {
  return common::json::to_text(phrases, common::json::Style::kPretty);
}
nlohmann::json to_json_tree(const std::vector<KeyPhrase>& phrases) {
  return common::json_tree::write_tree(phrases);
}
// The list readers return either the whole list or an error, so a caller gets no partial list when
// a late element is bad.
Result<std::vector<KeyPhrase>> key_phrases_from_json(std::string_view text) {
  return common::json::from_text<std::vector<KeyPhrase>>(text);
}
Result<std::vector<KeyPhrase>> key_phrases_from_json_bytes(std::span<const std::uint8_t> bytes) {
  return common::json::from_bytes<std::vector<KeyPhrase>>(bytes);
}
Result<std::vector<KeyPhrase>> key_phrases_from_json_tree(const nlohmann::json& tree) {
  return common::json_tree::read_tree<std::vector<KeyPhrase>>(tree);
}

// ---- documents
// -----------------------------------------------------------------------------------

SourceDocument SourceDocument::with_stable_doc_id_from_source(SourceDocument document) {
  // The id is derived from source alone and replaces any doc_id the caller set. Two documents with
  // the same source therefore get the same id, and editing content leaves it unchanged.
  document.doc_id = records::ids::stable_doc_id_from_source(document.source);
  // size() counts bytes, not characters: "café" in UTF-8 gives 5. Content changed after this call
  // leaves the length stale until it is set again.
  document.doc_length = document.content.size();
  return document;
}

std::string SourceDocument::to_json() const {
  return common::json::to_text(*this);
}
std::string SourceDocument::to_json_pretty() const {
  return common::json::to_text(*this, common::json::Style::kPretty);
}
// Key order differs from to_json: the tree starts with author_agent, the text with doc_id. Compare
// trees with trees and texts with texts.
nlohmann::json SourceDocument::to_json_tree() const {
  return common::json_tree::write_tree(*this);
}

Result<SourceDocument> SourceDocument::from_json(std::string_view text) {
  return common::json::from_text<SourceDocument>(text);
}
Result<SourceDocument> SourceDocument::from_json_tree(const nlohmann::json& tree) {
  return common::json_tree::read_tree<SourceDocument>(tree);
}

std::string to_json(const std::vector<SourceDocument>& documents) {
  return common::json::to_text(documents);
}
std::string to_json_pretty(const std::vector<SourceDocument>& documents) {
  return common::json::to_text(documents, common::json::Style::kPretty);
}
nlohmann::json to_json_tree(const std::vector<SourceDocument>& documents) {
  return common::json_tree::write_tree(documents);
}
// Documents in the list follow the same rules as a single one, so each may be an object or an
// array of values.
Result<std::vector<SourceDocument>> documents_from_json(std::string_view text) {
  return common::json::from_text<std::vector<SourceDocument>>(text);
}
Result<std::vector<SourceDocument>> documents_from_json_tree(const nlohmann::json& tree) {
  return common::json_tree::read_tree<std::vector<SourceDocument>>(tree);
}

}  // namespace kelvarin::records::source
