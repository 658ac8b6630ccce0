// Fact question analysis: whether a question asks for structured facts (who did what, where, when,
// what one person told another) and, if so, its persons, predicate family, time window and place
// intent. Fixed English cue words; the persons come from the linguistic judge when it is on
// (entities labelled "person") and otherwise from capitalised words.
//
//   analyze_fact_question("Where did Nadia go in 2023?")
//     // persons {"Nadia"}, PlacePresence, window 2023-01-01..2023-12-31, expect_place
//   analyze_fact_question("What did Nadia tell Tomas about the recipe?")
//     // directed: Nadia -> Tomas, topic {"recipe"}
//   analyze_fact_question("How is the build going?")   // nothing: not a fact question
//
// Every function is pure apart from the judge, and safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "segments/relations/index.hpp"

namespace kelvarin::segments::relations {

// What one person told another.
struct DirectedComm {
  std::string speaker;    // spelled as in the question's persons
  std::string recipient;  // spelled as in the question's persons
  // The remaining content words of the question, lower case, in order, repeats kept.
  std::vector<std::string> topic_keywords;

  bool operator==(const DirectedComm&) const = default;
};

// A question recognised as a structured fact question.
struct StructuredFactQuery {
  std::vector<std::string> persons;               // in order, as found; never empty
  PredicateFamily family = PredicateFamily::Any;  // PlacePresence or Any
  std::optional<DirectedComm> directed;
  std::optional<std::pair<Ymd, Ymd>> time_window;  // first and last day, inclusive, in order
  bool expect_place = false;

  bool operator==(const StructuredFactQuery&) const = default;
};

// The trace forms: objects keyed by the field names, `family` as its variant name, an absent
// `directed` and `time_window` as null.
void write_json(common::json::Writer& w, const DirectedComm& directed);
void write_json(common::json::Writer& w, const StructuredFactQuery& query);

// The question analysed, or nothing when it is not a structured fact question.
std::optional<StructuredFactQuery> analyze_fact_question(std::string_view question);

// The capitalised words (longer than 2 bytes, trimmed of punctuation) that are neither question
// or auxiliary words nor month names, in order, repeats kept.
std::vector<std::string> extract_person_candidates(std::string_view question);
// Lower case, every character that is not a letter or digit a blank, single blanks.
std::string normalized_question(std::string_view text);
// The first run of letters and digits that is four ASCII digits.
std::optional<std::int32_t> find_year(std::string_view text);
// Whether the question asks what a person does or went through ("What does ...", "What did ...",
// "What ... faced ...").
bool is_activity_seeking(std::string_view question);
// The lemma of the verb that follows the person in the question ("Where did Nadia go camping?",
// "Nadia" gives "go"), or nothing.
std::optional<std::string> extract_activity_verb(std::string_view question,
                                                 std::string_view person);
// A crude lemma of a lower-case verb: a few irregular forms, else "ing", "ed" and "s" endings off.
std::string lemmatize_verb(std::string_view word);

}  // namespace kelvarin::segments::relations
