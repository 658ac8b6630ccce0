/*
 * Sends an analysed fact question to a lookup in the relation index and turns the result into
 * answer hits. query_structured tests the directed form, several persons, a time window, a place
 * and an activity in that order, and the first that applies decides alone: when its lookup finds
 * nothing, the later ones are not tried. Object lists pass through relation_answers and document
 * lists through the two hit builders and nonempty, so an empty list becomes nothing.
 */
#include "segments/relations/structured.hpp"

#include <unordered_set>

namespace kelvarin::segments::relations {

namespace {

// One hit per document not used yet, walking the objects and their evidence in order.
std::optional<std::vector<StructuredHit>> relation_answers(
    std::string_view label, const std::optional<std::vector<SharedObject>>& objects) {
  if (!objects) return std::nullopt;
  std::vector<StructuredHit> hits;
  std::unordered_set<std::string_view> used;
  for (const SharedObject& object : *objects) {
    for (const SharedEvidence& evidence : object.evidence) {
      // A document that supports several objects answers only for the first: beach with d1 and d2,
      // then park with d2 and d3, gives beach for d1 and d2 and park for d3. The set holds views
      // into `objects`, which outlives it.
      if (!used.insert(evidence.doc_id).second) continue;
      // The confidence is the object's raw score and the score is the same plus 1000, so 1.8 gives
      // 1001.8 and 1.8.
      hits.push_back({evidence.doc_id, std::string(label) + ": " + object.object,
                      object.score + 1000.0f, object.score});
    }
  }
  if (hits.empty()) return std::nullopt;
  return hits;
}

std::optional<std::vector<StructuredHit>> nonempty(std::vector<StructuredHit> hits) {
  if (hits.empty()) return std::nullopt;
  return hits;
}

}  // namespace

std::vector<StructuredHit> place_seeking_hits(std::string_view person, std::string_view verb,
                                              std::span<const std::string> docs,
                                              std::span<const std::string> keywords) {
  std::string text = "place-seeking: ";
  text.append(person).append(" ").append(verb);
  if (!keywords.empty()) {
    text += " answers: ";
    for (size_t i = 0; i < keywords.size(); ++i) {
      if (i > 0) text += ", ";
      text += keywords[i];
    }
  }
  std::vector<StructuredHit> hits;
  hits.reserve(docs.size());
  for (const std::string& doc : docs)
    hits.push_back({doc, text, 1000.0f, 1.0f});
  return hits;
}

std::vector<StructuredHit> activity_seeking_hits(std::string_view person,
                                                 std::span<const std::string> docs) {
  const std::string text = "activity-seeking: " + std::string(person);
  std::vector<StructuredHit> hits;
  hits.reserve(docs.size());
  for (const std::string& doc : docs)
    hits.push_back({doc, text, 1000.0f, 1.0f});
  return hits;
}

std::optional<std::vector<StructuredHit>> query_structured(
    const RelationIndex& index, const kelvarin::query::fact_question::FactQuestion& fact,
    const kelvarin::query::classification::QueryClassification& classification) {
  const kelvarin::query::fact_question::StructuredFactQuery& a = fact.analysis;

  if (a.directed) {
    return index.query_directed(a.directed->speaker, a.directed->recipient,
                                a.directed->topic_keywords);
  }
  if (a.persons.size() >= 2) {
    return relation_answers("shared relation",
                            index.query_shared(a.persons, a.family, a.expect_place));
  }
  // Questions with two or more persons have returned by now, and the analysis never leaves the
  // list empty, so this is the only person.
  const std::string& person = a.persons.front();
  if (a.time_window) {
    const auto& [first, last] = *a.time_window;
    std::optional<std::vector<SharedObject>> objects;
    // The activity test comes before the family test, so an activity question ignores its family
    // and its place intent here.
    if (classification.activity_seeking) {
      objects = index.query_temporal_span_activity(person, first, last, classification.focus_terms);
    } else if (a.family == PredicateFamily::Any) {
      objects = index.query_temporal_span_general(person, first, last, classification.focus_terms);
    } else {
      objects = index.query_temporal_span(person, a.family, first, last, a.expect_place);
    }
    return relation_answers("temporal relation", objects);
  }
  if (a.expect_place) {
    const std::optional<std::string>& verb = fact.activity_verb;
    if (!verb) return std::nullopt;
    const std::vector<std::string> docs = index.docs_for_activity(person, *verb);
    if (docs.empty()) return std::nullopt;
    // The keywords may be empty although documents were found; the hits then carry the text
    // without the " answers: " part.
    const std::vector<std::string> keywords = index.keywords_for_question(person, *verb);
    return nonempty(place_seeking_hits(person, *verb, docs, keywords));
  }
  if (classification.activity_seeking) {
    return nonempty(activity_seeking_hits(person, index.docs_for_person_activities(person)));
  }
  return std::nullopt;
}

}  // namespace kelvarin::segments::relations
