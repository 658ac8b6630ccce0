// Structured fact answers: a question answered from a relation index without text retrieval. The
// question's analysis (query/fact_question.hpp) and classification send it to one of five
// queries: time-bounded facts about one person, objects several persons share, what one person
// told another, where a person did an activity, and what a person does. Each supporting document
// gives one answer hit.
//
//   const std::string_view q = "Where did Nadia go camping?";
//   auto hits = query_structured(index, *query::fact_question::fact_question(q),
//                                query::classification::classify(q));
//   // {doc_id "d1", text "place-seeking: Nadia go answers: beach, park", 1000, 1}
//
// Nothing means no structured answer: the question is not a fact question or nothing was found.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/classification.hpp"
#include "query/fact_question.hpp"
#include "segments/relations/index.hpp"

namespace kelvarin::segments::relations {

// The answer hits for the fact question, best first; never an empty list. `classification` is the
// same question's (a prepared query's classification()): a time-bounded question matches
// relations on its focus terms, and its activity-seeking rule picks the activity answers.
std::optional<std::vector<StructuredHit>> query_structured(
    const RelationIndex& index, const kelvarin::query::fact_question::FactQuestion& fact,
    const kelvarin::query::classification::QueryClassification& classification);

// Place-seeking hits: one per document, in order, with the text "place-seeking: {person} {verb}"
// followed by " answers: " and the keywords joined with ", " when there are keywords; weights
// 1000 and 1.
std::vector<StructuredHit> place_seeking_hits(std::string_view person, std::string_view verb,
                                              std::span<const std::string> docs,
                                              std::span<const std::string> keywords);
// Activity-seeking hits: one per document, in order, with the text "activity-seeking: {person}";
// weights 1000 and 1.
std::vector<StructuredHit> activity_seeking_hits(std::string_view person,
                                                 std::span<const std::string> docs);

}  // namespace kelvarin::segments::relations
