// Fact question analysis: whether a question asks for structured facts (who did what, where, when,
// what one person told another) and, if so, its persons, predicate family, time window and place
// intent, and the verb a place question asks about. Fixed English cue words; the persons come from
// the linguistic judge when it is on (entities labelled "person") and otherwise from capitalised
// words. The relation index answers from this analysis and never reads the question's text.
//
//   analyze_fact_question("Where did Nadia go in 2023?")
//     // persons {"Nadia"}, PlacePresence, window 2023-01-01..2023-12-31, expect_place
//   analyze_fact_question("What did Nadia tell Tomas about the recipe?")
//     // directed: Nadia -> Tomas, topic {"recipe"}
//   analyze_fact_question("How is the build going?")   // nothing: not a fact question
//   fact_question("Where did Nadia go camping?")->activity_verb   // "go"
//
// The analysis may ask the judge, so it is not part of the query classification that every query
// gets: the structured-facts answer runs it once per question. Every function is pure apart from
// the judge, and safe on any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarin::common::json {
class Writer;
}

namespace kelvarin::query::fact_question {

// ---- dates and predicate families --------------------------------------------------------------

// A calendar date as written in conversation dates: a plain triple, never checked against a
// calendar (31 February is a valid Ymd). Ordered by year, month, day.
struct Ymd {
  std::int32_t year = 0;
  std::uint32_t month = 1;
  std::uint32_t day = 1;

  auto operator<=>(const Ymd&) const = default;
  bool operator==(const Ymd&) const = default;
};

// An object {"year", "month", "day"}.
void write_json(common::json::Writer& w, const Ymd& date);
// A date range: null or a two-element array of dates.
void write_json(common::json::Writer& w, const std::optional<std::pair<Ymd, Ymd>>& range);

enum class PredicateFamily : std::uint8_t { PlacePresence, Creation, Any };

// The variant name: "PlacePresence", "Creation", "Any".
std::string_view predicate_family_name(PredicateFamily family);

// The month of a lower-case month name or abbreviation ("jan", "sept", "december").
std::optional<std::uint32_t> month_number(std::string_view word);
// The date named by a month name with a day next to it and a four-digit year anywhere
// ("1:56 pm on 8 May, 2023", "May 8th, 2023"); nothing without all three.
std::optional<Ymd> parse_session_date(std::string_view text);
// The runs of letters and digits of a text, in order (every other character splits).
std::vector<std::string_view> alphanumeric_runs(std::string_view text);
// True when every byte is an ASCII digit (and for the empty text).
bool all_ascii_digits(std::string_view text);

// ---- the analysis ------------------------------------------------------------------------------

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

// A fact question with what its answer reads of the question besides the analysis.
struct FactQuestion {
  StructuredFactQuery analysis;
  // extract_activity_verb of the question and its first person: the activity a place question
  // looks up.
  std::optional<std::string> activity_verb;

  bool operator==(const FactQuestion&) const = default;
};

// The question analysed (analyze_fact_question) with its activity verb, or nothing when it is not
// a structured fact question.
std::optional<FactQuestion> fact_question(std::string_view question);

// The capitalised words (longer than 2 bytes, trimmed of punctuation) that are neither question
// or auxiliary words nor month names, in order, repeats kept.
std::vector<std::string> extract_person_candidates(std::string_view question);
// Lower case, every character that is not a letter or digit a blank, single blanks.
std::string normalized_question(std::string_view text);
// The first run of letters and digits that is four ASCII digits.
std::optional<std::int32_t> find_year(std::string_view text);
// The lemma of the verb that follows the person in the question ("Where did Nadia go camping?",
// "Nadia" gives "go"), or nothing.
std::optional<std::string> extract_activity_verb(std::string_view question,
                                                 std::string_view person);
// A crude lemma of a lower-case verb: a few irregular forms, else "ing", "ed" and "s" endings off.
std::string lemmatize_verb(std::string_view word);

}  // namespace kelvarin::query::fact_question
