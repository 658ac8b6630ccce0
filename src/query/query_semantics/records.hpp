// The records that hold the analysis of one natural-language query, and the working records the
// analysis passes between its steps.
//
// A QueryAnalysis is written as pretty JSON (the query output's "analysis"); it is never read
// back. Every key is always written, in declaration order; an absent value is `null`, an empty
// list `[]`, an enumeration its variant name:
//
//   std::string out;
//   common::json::Writer w(out, common::json::Style::kPretty);
//   query::query_semantics::write_json(w, analysis);
//
// The text form of the diagnostics prints an enumeration as its variant name and the evidence
// requirements as
//   QueryEvidenceRequirements { relation: Some(PersonalParticipation), minimum_distinct_objects:
//   Some(3), order: None }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::common::json {
class Writer;
}

namespace kelvarin::query::query_semantics {

// ---- enumerations (the JSON form and the text form of each variant is its name) ---------------

enum class QueryKind : std::uint8_t {
  HowMany,
  HowMuch,
  Who,
  What,
  When,
  Where,
  Which,
  Why,
  Statement,
  Other
};

enum class QueryIntent : std::uint8_t {
  Lookup,
  Aggregate,
  TemporalDiff,
  TemporalOrder,
  Choose,
  TemporalFilter,
  SharedRelation
};

enum class QuerySpanKind : std::uint8_t {
  Entity,
  NounPhrase,
  VerbPhrase,
  Subject,
  Object,
  Temporal,
  Quantity,
  QuestionWord
};

enum class QueryTimeHint : std::uint8_t { Past, Present, Ongoing, Mixed };

enum class QueryRoutingIntent : std::uint8_t { Count, Sum, Sequence };

enum class QueryEvidenceRelation : std::uint8_t { PersonalParticipation, PersonalAcquisition };

enum class QueryEvidenceOrder : std::uint8_t { EventDateAscending };

std::string_view debug_name(QueryKind value);
std::string_view debug_name(QueryIntent value);
std::string_view debug_name(QuerySpanKind value);
std::string_view debug_name(QueryTimeHint value);
std::string_view debug_name(QueryRoutingIntent value);
std::string_view debug_name(QueryEvidenceRelation value);
std::string_view debug_name(QueryEvidenceOrder value);

// ---- the analysis -----------------------------------------------------------------------------

// A typed piece of the query.
struct QuerySpan {
  QuerySpanKind kind = QuerySpanKind::Entity;
  std::string text;        // as taken from the query (or the lower-case question word)
  std::string normalized;  // the key form of `text`
  float score = 0;         // the fixed confidence of the kind
  std::string source;      // "heuristic", "pos", or the source of the temporal record
  bool operator==(const QuerySpan&) const = default;
};

// The part-of-speech label of one query word.
struct QueryPosTag {
  std::string word;   // as written, leading and trailing ASCII punctuation removed
  std::string label;  // a Penn-style label: "NN", "VB", "WRB", ...
  double score = 0;
  bool operator==(const QueryPosTag&) const = default;
};

// The one time phrase chosen for the query.
struct QueryTemporal {
  std::string phrase;                      // as written in the query
  std::optional<std::string> resolved_at;  // "%Y-%m-%d", for the source "session-anchor"
  std::string source;                      // "fuzzydate", "question-word" or "session-anchor"
  bool operator==(const QueryTemporal&) const = default;
};

// What evidence a sufficient answer needs; all three absent means nothing special.
struct QueryEvidenceRequirements {
  std::optional<QueryEvidenceRelation> relation;
  std::optional<std::uint64_t> minimum_distinct_objects;
  std::optional<QueryEvidenceOrder> order;
  bool operator==(const QueryEvidenceRequirements&) const = default;
};

struct QueryAnalysis {
  std::string original_query;
  std::string normalized_query;
  QueryKind kind = QueryKind::Statement;
  std::optional<std::string> quantity_intent;  // "count" or "sum"
  std::optional<std::string> subject_hint;
  std::optional<std::string> object_hint;
  std::optional<QueryTemporal> temporal;
  std::optional<QueryTimeHint> time_hint;
  QueryIntent intent = QueryIntent::Lookup;
  std::optional<QueryRoutingIntent> query_routing_intent;
  QueryEvidenceRequirements evidence_requirements;
  std::vector<QueryPosTag> raw_pos_tags;
  std::vector<QuerySpan> spans;
  std::string augmented_query;
  bool operator==(const QueryAnalysis&) const = default;
};

// ---- working records (in memory only) ---------------------------------------------------------

// The tagger's output for one word; copied field by field into a QueryPosTag.
struct POSTag {
  std::string word;
  std::string label;
  double score = 0;
  bool operator==(const POSTag&) const = default;
};

// A run of words; start and end are word positions, end exclusive.
struct NounPhrase {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const NounPhrase&) const = default;
};

// One match of a time pattern: byte offsets in the lower-cased text, and the matched part of the
// text as written.
struct PhraseMatch {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const PhraseMatch&) const = default;
};

// ---- JSON and text forms ----------------------------------------------------------------------

void write_json(common::json::Writer& w, QueryKind value);
void write_json(common::json::Writer& w, QueryIntent value);
void write_json(common::json::Writer& w, QuerySpanKind value);
void write_json(common::json::Writer& w, QueryTimeHint value);
void write_json(common::json::Writer& w, QueryRoutingIntent value);
void write_json(common::json::Writer& w, QueryEvidenceRelation value);
void write_json(common::json::Writer& w, QueryEvidenceOrder value);
void write_json(common::json::Writer& w, const QuerySpan& span);
void write_json(common::json::Writer& w, const QueryPosTag& tag);
void write_json(common::json::Writer& w, const QueryTemporal& temporal);
void write_json(common::json::Writer& w, const QueryEvidenceRequirements& requirements);
void write_json(common::json::Writer& w, const QueryAnalysis& analysis);

// The analysis as pretty JSON (two-space indent, no final newline).
std::string to_pretty_json(const QueryAnalysis& analysis);

// "QueryEvidenceRequirements { relation: Some(PersonalParticipation), minimum_distinct_objects:
// Some(3), order: None }" (on one line).
std::string debug_string(const QueryEvidenceRequirements& requirements);

}  // namespace kelvarin::query::query_semantics
