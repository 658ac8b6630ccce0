#include "query/query_semantics/records.hpp"

#include <fmt/format.h>

#include <array>

#include "common/json.hpp"

namespace kelvarin::query::query_semantics {

namespace json = common::json;

namespace {

template <typename E, std::size_t N>
std::string_view name_of(E value, const std::array<std::string_view, N>& names) {
  return names[static_cast<std::size_t>(value)];
}

constexpr std::array<std::string_view, 10> kKindNames = {
    "HowMany", "HowMuch", "Who", "What", "When", "Where", "Which", "Why", "Statement", "Other"};
constexpr std::array<std::string_view, 7> kIntentNames = {
    "Lookup", "Aggregate",      "TemporalDiff",  "TemporalOrder",
    "Choose", "TemporalFilter", "SharedRelation"};
constexpr std::array<std::string_view, 8> kSpanKindNames = {"Entity",   "NounPhrase",  "VerbPhrase",
                                                            "Subject",  "Object",      "Temporal",
                                                            "Quantity", "QuestionWord"};
constexpr std::array<std::string_view, 4> kTimeHintNames = {"Past", "Present", "Ongoing", "Mixed"};
constexpr std::array<std::string_view, 3> kRoutingIntentNames = {"Count", "Sum", "Sequence"};
constexpr std::array<std::string_view, 2> kRelationNames = {"PersonalParticipation",
                                                            "PersonalAcquisition"};
constexpr std::array<std::string_view, 1> kOrderNames = {"EventDateAscending"};

// "Some(x)" or "None".
template <typename T, typename F>
std::string debug_optional(const std::optional<T>& value, F&& show) {
  return value ? fmt::format("Some({})", show(*value)) : "None";
}

}  // namespace

std::string_view debug_name(QueryKind value) {
  return name_of(value, kKindNames);
}
std::string_view debug_name(QueryIntent value) {
  return name_of(value, kIntentNames);
}
std::string_view debug_name(QuerySpanKind value) {
  return name_of(value, kSpanKindNames);
}
std::string_view debug_name(QueryTimeHint value) {
  return name_of(value, kTimeHintNames);
}
std::string_view debug_name(QueryRoutingIntent value) {
  return name_of(value, kRoutingIntentNames);
}
std::string_view debug_name(QueryEvidenceRelation value) {
  return name_of(value, kRelationNames);
}
std::string_view debug_name(QueryEvidenceOrder value) {
  return name_of(value, kOrderNames);
}

void write_json(json::Writer& w, QueryKind value) {
  w.string(debug_name(value));
}
void write_json(json::Writer& w, QueryIntent value) {
  w.string(debug_name(value));
}
void write_json(json::Writer& w, QuerySpanKind value) {
  w.string(debug_name(value));
}
void write_json(json::Writer& w, QueryTimeHint value) {
  w.string(debug_name(value));
}
void write_json(json::Writer& w, QueryRoutingIntent value) {
  w.string(debug_name(value));
}
void write_json(json::Writer& w, QueryEvidenceRelation value) {
  w.string(debug_name(value));
}
void write_json(json::Writer& w, QueryEvidenceOrder value) {
  w.string(debug_name(value));
}

void write_json(json::Writer& w, const QuerySpan& span) {
  w.begin_object();
  w.field("kind", span.kind);
  w.field("text", span.text);
  w.field("normalized", span.normalized);
  w.field("score", span.score);  // the shortest 32-bit form: 0.4, not 0.4000000059604645
  w.field("source", span.source);
  w.end_object();
}

void write_json(json::Writer& w, const QueryPosTag& tag) {
  w.begin_object();
  w.field("word", tag.word);
  w.field("label", tag.label);
  w.field("score", tag.score);
  w.end_object();
}

void write_json(json::Writer& w, const QueryTemporal& temporal) {
  w.begin_object();
  w.field("phrase", temporal.phrase);
  w.field("resolved_at", temporal.resolved_at);
  w.field("source", temporal.source);
  w.end_object();
}

void write_json(json::Writer& w, const QueryEvidenceRequirements& requirements) {
  w.begin_object();
  w.field("relation", requirements.relation);
  w.field("minimum_distinct_objects", requirements.minimum_distinct_objects);
  w.field("order", requirements.order);
  w.end_object();
}

void write_json(json::Writer& w, const QueryAnalysis& analysis) {
  w.begin_object();
  w.field("original_query", analysis.original_query);
  w.field("normalized_query", analysis.normalized_query);
  w.field("kind", analysis.kind);
  w.field("quantity_intent", analysis.quantity_intent);
  w.field("subject_hint", analysis.subject_hint);
  w.field("object_hint", analysis.object_hint);
  w.field("temporal", analysis.temporal);
  w.field("time_hint", analysis.time_hint);
  w.field("intent", analysis.intent);
  w.field("query_routing_intent", analysis.query_routing_intent);
  w.field("evidence_requirements", analysis.evidence_requirements);
  w.field("raw_pos_tags", analysis.raw_pos_tags);
  w.field("spans", analysis.spans);
  w.field("augmented_query", analysis.augmented_query);
  w.end_object();
}

std::string to_pretty_json(const QueryAnalysis& analysis) {
  return json::to_text(analysis, json::Style::kPretty);
}

std::string debug_string(const QueryEvidenceRequirements& requirements) {
  const auto name = [](auto value) { return debug_name(value); };
  return fmt::format(
      "QueryEvidenceRequirements {{ relation: {}, minimum_distinct_objects: {}, order: {} }}",
      debug_optional(requirements.relation, name),
      debug_optional(requirements.minimum_distinct_objects,
                     [](std::uint64_t n) { return std::to_string(n); }),
      debug_optional(requirements.order, name));
}

}  // namespace kelvarin::query::query_semantics
