// Small source documents for the relation store's tests, and printing of its records so that a
// failing comparison shows what differed.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "facts/semantic_relations/records.hpp"
#include "records/source.hpp"

namespace kelvarin::facts::semantic_relations {

// An aggregate whose later members have defaults, so a test writes only what it needs: Doc{"a",
// "text"} is an undated memory document without filters.
struct Doc {
  std::string id;
  std::string content;
  std::string source = "";  // empty: "kelvarin://memory/{id}"
  std::optional<std::string> timestamp = std::nullopt;
  std::map<std::string, std::string> filters = {};

  // Returns a new document on each call and leaves the Doc unchanged. Fields that Doc lacks, such
  // as group_id or headings, stay at their defaults until the caller sets them.
  records::source::SourceDocument make() const {
    records::source::SourceDocument d;
    d.doc_id = id;
    d.source = source.empty() ? "kelvarin://memory/" + id : source;
    d.content = content;
    d.timestamp = timestamp;
    d.filters = filters;
    // Counted in bytes and only here; changing the content of the built document later does not
    // update it.
    d.doc_length = content.size();
    return d;
  }
};

// These operators live in the namespace of the records, where GoogleTest finds them by
// argument-dependent lookup, and are inline because several test files include this header. A
// missing timestamp prints as "-".
inline std::ostream& operator<<(std::ostream& out, const SemanticClaim& c) {
  return out << "{" << c.id << " " << c.scope << " | " << c.subject << " | " << c.predicate << " | "
             << c.value << " | " << c.sentence << " | " << c.timestamp.value_or("-") << "}";
}

inline std::ostream& operator<<(std::ostream& out, const SemanticRelation& r) {
  out << "{" << r.id << " rule=" << r.rule << " conf=" << r.confidence << " scope=" << r.scope;
  for (const auto& e : r.evidence)
    out << " evidence=\"" << e << "\"";
  return out << "}";
}

// Unset fields are left out, so the state of an unknown document prints as just {none}.
inline std::ostream& operator<<(std::ostream& out, const DocumentSemanticState& s) {
  out << "{" << (s.status ? semantic_status_name(*s.status) : "none");
  if (s.superseded_by) out << " by=" << *s.superseded_by;
  if (s.relation_confidence) out << " conf=" << *s.relation_confidence;
  for (const auto& e : s.relation_evidence)
    out << " evidence=\"" << e << "\"";
  return out << "}";
}

inline std::ostream& operator<<(std::ostream& out, const ClaimKey& k) {
  return out << "(" << k.scope << ", " << k.subject << ", " << k.predicate << ")";
}

}  // namespace kelvarin::facts::semantic_relations
