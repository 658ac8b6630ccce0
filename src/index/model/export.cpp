/*
 * Turns a memory index into JSON, in a full and a redacted form. The full export streams straight
 * from the index, resolving document numbers to ids as it writes. The redacted one first copies
 * the permitted fields into a separate value, which then writes itself without needing the index.
 * Both rest on small helpers that each write one complete JSON value after the caller has written
 * its key.
 */
#include "index/model/export.hpp"

#include <algorithm>

#include "common/json.hpp"
#include "index/model/doc_table.hpp"
#include "index/model/sorted_entries.hpp"

namespace kelvarin::index::model {

namespace {

// An absent value still has to write null: the caller has already written the key, and a key
// without a value would break the object.
void write_optional(common::json::Writer& w, const std::optional<std::string>& value) {
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

// std::map already iterates in byte order of its keys, so no sorting step is needed; the ids keep
// their list order.
void write_id_lists(common::json::Writer& w,
                    const std::map<std::string, std::vector<std::string>>& map) {
  w.begin_object();
  for (const auto& [key, ids] : map) {
    w.key(key).begin_array();
    for (const auto& id : ids)
      w.string(id);
    w.end_array();
  }
  w.end_object();
}

// The one place where the shape of a posting is set; typed and numbered postings both end here, so
// their JSON cannot drift apart.
void write_posting(common::json::Writer& w, std::string_view doc_id, float score) {
  w.begin_object();
  w.key("doc_id").string(doc_id);
  w.key("score").f32(score);
  w.end_object();
}

template <typename P>
void write_posting(common::json::Writer& w, const P& posting) {
  write_posting(w, posting.doc_id, posting.score);
}

// Sorts the keys first so that the output does not depend on the map's own iteration order. Only
// keys are sorted; postings stay in list order, which carries meaning of its own.
template <typename P>
void write_postings(common::json::Writer& w, const TextMap<std::vector<P>>& map) {
  w.begin_object();
  for (const auto* entry : sorted_entries(map)) {
    w.key(entry->first).begin_array();
    for (const P& posting : entry->second)
      write_posting(w, posting);
    w.end_array();
  }
  w.end_object();
}

// An index's posting map, its numbers written as the ids they stand for.
void write_numbered_postings(common::json::Writer& w, const MemoryIndex& index,
                             const TextMap<PostingList>& map) {
  w.begin_object();
  for (const auto* entry : sorted_entries(map)) {
    w.key(entry->first).begin_array();
    for (const NumberedPosting& posting : entry->second)
      write_posting(w, index.posting_id(posting.doc), posting.score);
    w.end_array();
  }
  w.end_object();
}

// Like write_numbered_postings, but the rows are bare document numbers, so each becomes a plain id
// string instead of an object with a score.
void write_numbered_ids(common::json::Writer& w, const MemoryIndex& index,
                        const TextMap<std::vector<uint32_t>>& map) {
  w.begin_object();
  for (const auto* entry : sorted_entries(map)) {
    w.key(entry->first).begin_array();
    for (const uint32_t n : entry->second)
      w.string(index.posting_id(n));
    w.end_array();
  }
  w.end_object();
}

}  // namespace

// Copies field by field, so a field later added to the record stays out of the redacted export
// until it is named here. The initialiser is positional and must follow the member order of
// RedactedDocRecord: swapping neighbours such as group_id and probable_topic, both optional
// strings there, could compile unnoticed. Walking docs().map() makes a table over a source read
// every record.
RedactedMemoryIndex MemoryIndex::redacted_for_export() const {
  RedactedMemoryIndex out;
  for (const auto& [id, record] : docs().map()) {
    out.docs.emplace(
        id, RedactedDocRecord{record.doc_id, record.source, record.timestamp, record.doc_length,
                              record.group_id, record.probable_topic, record.doc_type_guess,
                              record.provenance});
  }
  for (const auto& [key, numbers] : topic_to_docs())
    out.topic_to_docs.emplace(key, ids_of(numbers));
  for (const auto& [key, numbers] : doc_type_to_docs())
    out.doc_type_to_docs.emplace(key, ids_of(numbers));
  return out;
}

// Keys are written by hand in a fixed order, so a new member of RedactedDocRecord or
// RedactedMemoryIndex also needs a line here to appear in the JSON.
Result<std::string> RedactedMemoryIndex::to_json_pretty() const {
  std::string out;
  out.reserve(128);
  common::json::Writer w(out, common::json::Style::kPretty);
  w.begin_object();
  w.key("docs").begin_object();
  for (const auto& [key, doc] : docs) {
    w.key(key).begin_object();
    w.key("doc_id").string(doc.doc_id);
    w.key("source").string(doc.source);
    w.key("timestamp");
    write_optional(w, doc.timestamp);
    w.key("doc_length").u64(doc.doc_length);
    w.key("group_id");
    write_optional(w, doc.group_id);
    w.key("probable_topic");
    write_optional(w, doc.probable_topic);
    w.key("doc_type_guess");
    write_optional(w, doc.doc_type_guess);
    w.key("provenance");
    write_json(w, doc.provenance);
    w.end_object();
  }
  w.end_object();
  w.key("topic_to_docs");
  write_id_lists(w, topic_to_docs);
  w.key("doc_type_to_docs");
  write_id_lists(w, doc_type_to_docs);
  w.end_object();
  return out;
}

void write_json(common::json::Writer& w, const TermPosting& posting) {
  write_posting(w, posting);
}
void write_json(common::json::Writer& w, const EntityPosting& posting) {
  write_posting(w, posting);
}

void write_posting_map(common::json::Writer& w, const TextMap<std::vector<TermPosting>>& map) {
  write_postings(w, map);
}
void write_posting_map(common::json::Writer& w, const TextMap<std::vector<EntityPosting>>& map) {
  write_postings(w, map);
}

// The record map is sorted by id here, and each record then writes itself through its own
// write_json.
void write_doc_map(common::json::Writer& w, const records::DocMap& docs) {
  w.begin_object();
  for (const auto* entry : sorted_entries(docs)) {
    w.key(entry->first);
    write_json(w, entry->second);
  }
  w.end_object();
}

// Layout, pretty or not, is left to the writer passed in. The order of these calls is the order of
// the keys in the output, and each key must be followed by exactly one value. The index goes along
// to the numbered helpers because only it can turn a number back into an id.
void write_json(common::json::Writer& w, const MemoryIndex& index) {
  w.begin_object();
  w.key("docs");
  write_doc_map(w, index.docs().map());
  w.key("entity_to_docs");
  write_numbered_postings(w, index, index.entity_to_docs());
  w.key("term_to_docs");
  write_numbered_postings(w, index, index.term_to_docs());
  w.key("claim_to_docs");
  write_numbered_postings(w, index, index.claim_to_docs());
  w.key("topic_to_docs");
  write_numbered_ids(w, index, index.topic_to_docs());
  w.key("doc_type_to_docs");
  write_numbered_ids(w, index, index.doc_type_to_docs());
  w.end_object();
}

Result<std::string> to_json_pretty(const MemoryIndex& index) {
  std::string out;
  common::json::Writer w(out, common::json::Style::kPretty);
  write_json(w, index);
  return out;
}

}  // namespace kelvarin::index::model
