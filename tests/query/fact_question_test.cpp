/*
 * Pins down how a question about named people becomes a structured fact query, or nothing when it
 * is not such a question. Table rows run whole questions through the analysis and compare persons,
 * family, directed talk, time window and the place flag, while other tests drive the word-level
 * helpers beneath it. A further test checks that the combined fact question is that same analysis
 * plus the verb found after the first person. The judge test changes shared state, a switch and
 * the installed judge, so it puts both back before it checks anything.
 */
#include "query/fact_question.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "fake_judge.hpp"
#include "query/classification.hpp"
#include "text/quiset_query.hpp"

namespace kelvarin::query::fact_question {
namespace {

using Names = std::vector<std::string>;
using Window = std::optional<std::pair<Ymd, Ymd>>;

// Both ends are inclusive: August 2023 is written as the 1st to the 31st, and a whole year as
// January 1 to December 31.
Window window(Ymd first, Ymd last) {
  return std::make_pair(first, last);
}

// The initialiser follows the field order of StructuredFactQuery, which differs from the parameter
// order here. The directed part comes last and defaults to none, so only the rows where one person
// addresses another have to pass it.
StructuredFactQuery fact(Names persons, PredicateFamily family, Window time_window,
                         bool expect_place, std::optional<DirectedComm> directed = std::nullopt) {
  return {std::move(persons), family, std::move(directed), time_window, expect_place};
}

constexpr auto kPlace = PredicateFamily::PlacePresence;
constexpr auto kAny = PredicateFamily::Any;

TEST(FactQuestion, Analysis) {
  struct Case {
    const char* question;
    std::optional<StructuredFactQuery> expected;
  };
  // An empty expectation means the question is no fact question at all. Small wording changes
  // decide that: "What did Nadia read?" gives nothing, but adding "in 2022" makes it one. With two
  // persons "in 2022" sets no window. Reversed days, May 20 to May 1, come out in calendar order.
  // February ends on the 29th in 2024 but on the 28th in 1900, since a century year is a leap year
  // only when 400 divides it.
  const std::vector<Case> cases = {
      {"where did we go camping?", std::nullopt},
      {"Where did Nadia go in 2023?",
       fact({"Nadia"}, kPlace, window({2023, 1, 1}, {2023, 12, 31}), true)},
      {"What does Nadia do for fun?", fact({"Nadia"}, kAny, std::nullopt, false)},
      {"When did Nadia volunteer?", fact({"Nadia"}, kAny, std::nullopt, false)},
      {"Did Nadia enjoy volunteering?", std::nullopt},
      {"Did Nadia enjoy volunteering in August 2023?",
       fact({"Nadia"}, kPlace, window({2023, 8, 1}, {2023, 8, 31}), false)},
      {"Which city have Nadia and Tomas both visited?",
       fact({"Nadia", "Tomas"}, kPlace, std::nullopt, true)},
      {"Which city did Nadia and Tomas visit in 2022?",
       fact({"Nadia", "Tomas"}, kPlace, std::nullopt, true)},
      {"What did Nadia tell Tomas about the recipe?",
       fact({"Nadia", "Tomas"}, kAny, std::nullopt, false,
            DirectedComm{"Nadia", "Tomas", {"recipe"}})},
      {"What did Nadia tell Tomas?",
       fact({"Nadia", "Tomas"}, kAny, std::nullopt, false, DirectedComm{"Nadia", "Tomas", {}})},
      {"What did Tomas say to Nadia about hiking and hiking gear?",
       fact({"Tomas", "Nadia"}, kAny, std::nullopt, false,
            DirectedComm{"Tomas", "Nadia", {"hiking", "hiking", "gear"}})},
      {"What is Nadia 's advice to Tomas regarding his running?",
       fact({"Nadia", "Tomas"}, kAny, std::nullopt, false,
            DirectedComm{"Nadia", "Tomas", {"running"}})},
      // A possessive stays part of the capitalised word, so "nadia" names nobody here.
      {"What is Nadia's advice to Tomas?", std::nullopt},
      {"What did Nadia tell Tomas and Ann about the recipe?", std::nullopt},
      {"How are Nadia and Tomas?", std::nullopt},
      {"Where did Nadia go between May 1 and May 20, 2023?",
       fact({"Nadia"}, kPlace, window({2023, 5, 1}, {2023, 5, 20}), true)},
      {"Where did Nadia go between May 20 and May 1, 2023?",
       fact({"Nadia"}, kPlace, window({2023, 5, 1}, {2023, 5, 20}), true)},
      // B has no month, so no window, and the "in " cue is not tried.
      {"Where did Nadia go between May 1 and 5, 2023 in 2022?",
       fact({"Nadia"}, kPlace, std::nullopt, true)},
      {"Where did Nadia go from June to July 2023?", fact({"Nadia"}, kPlace, std::nullopt, true)},
      {"What did Nadia read in 2023 in May?",
       fact({"Nadia"}, kAny, window({2023, 1, 1}, {2023, 12, 31}), false)},
      {"What did Nadia read in February 2024?",
       fact({"Nadia"}, kAny, window({2024, 2, 1}, {2024, 2, 29}), false)},
      {"What did Nadia read in February 1900?",
       fact({"Nadia"}, kAny, window({1900, 2, 1}, {1900, 2, 28}), false)},
      {"What did Nadia read in 2022?",
       fact({"Nadia"}, kAny, window({2022, 1, 1}, {2022, 12, 31}), false)},
      {"What did Nadia read?", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(analyze_fact_question(c.question), c.expected) << c.question;
  }
}

TEST(FactQuestion, Helpers) {
  // Punctuation turns into word breaks instead of vanishing, so each "'s" leaves a separate "s",
  // and the closing question mark leaves no trailing space.
  EXPECT_EQ(normalized_question("What's Tom's plan?"), "what s tom s plan");
  // A full stop after the digits does no harm, but letters joined to them, as in "2023rd", mean
  // there is no year.
  EXPECT_EQ(find_year("in May 2023."), 2023);
  EXPECT_FALSE(find_year("2023rd"));
  // The result keeps text order and repeats, so Nadia appears twice and callers that need distinct
  // names must remove duplicates themselves. Brackets and commas are stripped. "Did", "Al" and
  // "May" are left out despite their capitals, while the place name Paris gets through.
  EXPECT_EQ(extract_person_candidates("Did Nadia, Al and (Bob) go to Paris in May? Nadia!"),
            (Names{"Nadia", "Bob", "Paris", "Nadia"}));

  struct Activity {
    const char* question;
    bool seeking;
  };
  // Near misses sit next to matches: "What challenges did she face?" is not activity seeking until
  // "at work" follows, and "didn't" stops a question that "did" would let through.
  const std::vector<Activity> activities = {
      {"What does Nadia do?", true},
      {"what do they like", true},
      {"What did Nadia make?", true},
      {"What didn't she do", false},
      {"What challenges did she face?", false},
      {"What challenges did she face at work?", true},
      {"What problems has Tom dealt with lately", true},
      {"Where does Nadia live?", false},
  };
  // The rule is the classification's, on the lower-cased question.
  for (const Activity& a : activities) {
    EXPECT_EQ(classification::activity_seeking(common::unicode::to_lower(a.question)), a.seeking)
        << a.question;
    // The same answer must come out of the full classification, which is given the question in its
    // original case.
    EXPECT_EQ(classification::classify(a.question).activity_seeking, a.seeking) << a.question;
  }

  struct Lemma {
    const char* word;
    const char* lemma;
  };
  // Regular endings are cut off without repairing the stem, hence "goe" and "runn", and a bare
  // "ing" leaves an empty string. Irregular forms such as "went" and "was" map to their base verb.
  for (const Lemma& l : std::vector<Lemma>{{"playing", "play"},
                                           {"visited", "visit"},
                                           {"goes", "goe"},
                                           {"running", "runn"},
                                           {"ing", ""},
                                           {"went", "go"},
                                           {"was", "be"}}) {
    EXPECT_EQ(lemmatize_verb(l.word), l.lemma) << l.word;
  }

  struct Verb {
    const char* question;
    const char* person;
    std::optional<std::string> verb;
  };
  // The result is a word picked by position, not a checked verb: "working on these days" yields
  // "these", and "try to bake" yields "bake". A person who is absent, or has no word after the
  // name, yields nothing. An empty person starts the search at the beginning of the question.
  const std::vector<Verb> verbs = {
      {"Where did Nadia go camping?", "Nadia", "go"},
      {"What did Tom try to bake?", "Tom", "bake"},
      {"What is Nadia working on these days?", "Nadia", "these"},
      {"Where has Anna Lee visited?", "Anna Lee", "visit"},
      {"Where did Nadia?", "Nadia", std::nullopt},
      {"Where did Nadia", "Nadia", std::nullopt},
      {"Where did Bob go?", "Nadia", std::nullopt},
      {"go home", "", "go"},
  };
  for (const Verb& v : verbs) {
    EXPECT_EQ(extract_activity_verb(v.question, v.person), v.verb) << v.question;
  }
}

// A fact question carries its analysis and the verb after its first person, which a place
// question's answer looks up; a question that is not a fact question gives nothing.
TEST(FactQuestion, CarriesTheVerbOfItsFirstPerson) {
  struct Case {
    const char* question;
    std::optional<std::string> verb;
  };
  // With two persons the search still starts right after the first one, so "Nadia and Tom" yields
  // "and".
  const std::vector<Case> cases = {
      {"Where did Nadia go camping?", "go"},
      {"Where did Nadia drive?", "drive"},
      {"Where did Nadia go in 2023?", "go"},
      {"Which city have Nadia and Tom both visited?", "and"},
      {"What does Nadia do?", std::nullopt},  // only skipped words follow the person
      {"What did Nadia tell Tomas about the recipe?", "tell"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    const std::optional<FactQuestion> fact = fact_question(c.question);
    // Stops the test here on an empty result, because the next lines dereference it.
    ASSERT_TRUE(fact);
    EXPECT_EQ(fact->analysis, analyze_fact_question(c.question));
    EXPECT_EQ(fact->activity_verb, c.verb);
  }
  EXPECT_FALSE(fact_question("How is the build going?"));
  // The verb helper does find "these" in this question, but without an analysis there is no fact
  // question to carry it.
  EXPECT_FALSE(fact_question("What is Nadia working on these days?"));
}

// Fixes the exact text, key order included: an absent directed part or window is written as null
// instead of being left out, and a window is an array of its first and last day.
TEST(FactQuestion, TraceForm) {
  std::string out;
  common::json::Writer w(out);
  write_json(w, fact({"Nadia", "Tomas"}, kAny, std::nullopt, false,
                     DirectedComm{"Nadia", "Tomas", {"recipe"}}));
  EXPECT_EQ(out, R"({"persons":["Nadia","Tomas"],"family":"Any","directed":{"speaker":"Nadia",)"
                 R"("recipient":"Tomas","topic_keywords":["recipe"]},"time_window":null,)"
                 R"("expect_place":false})");
  // The writer appends to this string, so it is emptied and given a new writer before the second
  // form is compared.
  out.clear();
  common::json::Writer w2(out);
  write_json(w2, fact({"Nadia"}, kPlace, window({2023, 8, 1}, {2023, 8, 31}), true));
  EXPECT_EQ(out, R"({"persons":["Nadia"],"family":"PlacePresence","directed":null,"time_window":)"
                 R"([{"year":2023,"month":8,"day":1},{"year":2023,"month":8,"day":31}],)"
                 R"("expect_place":true})");
}

// A judge that names the persons of every question.
class PersonJudge final : public kelvarin::testing::SilentJudge {
 public:
  // The entries exercise the clean-up of names. Leading "both", "an" and "the" and spare spaces
  // are removed, which makes the first two entries the same person and leaves the last one empty.
  // Paris is a place, not a person.
  text::quiset_query::QuerySemantics query_semantics(std::string_view) override {
    return {{{"both Nadia", "person", {}},
             {"Nadia", "person", {}},
             {"Paris", "place", {}},
             {"an  Ann ", "person", {}},
             {"the ", "person", {}}},
            {}};
  }
};

TEST(FactQuestion, PersonsFromTheJudge) {
  const std::string question = "Which city have both Nadia and Ann visited?";
  // The old switch value and the old judge are both kept and put back before the check, so a
  // failure here cannot leak into other tests.
  const bool was = text::quiset_query::TOVRIN_ENABLED.exchange(true);
  auto previous = text::quiset_query::set_judge_analyses(std::make_shared<PersonJudge>());
  const auto with_judge = analyze_fact_question(question);
  text::quiset_query::set_judge_analyses(previous);
  text::quiset_query::TOVRIN_ENABLED = was;
  // Five entries shrink to two: the repeated Nadia, the place and the empty name are gone, and the
  // order of first mention stays.
  EXPECT_EQ(with_judge, fact({"Nadia", "Ann"}, kPlace, std::nullopt, true));

  // With the switch off the judge is never asked: the capitalised words decide.
  auto judge = std::make_shared<PersonJudge>();
  previous = text::quiset_query::set_judge_analyses(judge);
  // Had this judge been asked, Ann would appear among the persons, although the question does not
  // mention her.
  const auto without = analyze_fact_question("Where did Nadia go in 2023?");
  text::quiset_query::set_judge_analyses(previous);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->persons, Names{"Nadia"});
}

}  // namespace
}  // namespace kelvarin::query::fact_question
