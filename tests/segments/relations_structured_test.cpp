#include "segments/relations/structured.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/classification.hpp"
#include "query/fact_question.hpp"

namespace kelvarin::segments::relations {
namespace {

using kelvarin::query::fact_question::FactQuestion;
using kelvarin::query::fact_question::StructuredFactQuery;
using Lines = std::vector<std::string>;

struct Rel {
  const char* subject;
  const char* predicate;
  const char* object;
  const char* doc;
  const char* date;  // nullptr: no date
  float confidence;
  bool is_place = false;
  const char* kind = "thing";
  bool is_activity = true;
  const char* evidence = "";
  const char* session = "s1";
  std::uint64_t turn = 0;
};

// One person's conversation history, and what others told Tomas.
const RelationIndex& fixture() {
  static const RelationIndex index = [] {
    const std::vector<Rel> rels = {
        {"Nadia", "visit", "Paris", "d1", "8 May, 2023", 0.9f, true, "thing", true,
         "We visited Paris"},
        {"Nadia", "visit", "paris", "d2", "10 May, 2023", 0.5f, true, "thing", true, "again"},
        {"Nadia", "go_to", "beach", "d3", "2 June, 2023", 0.7f, false, "place"},
        {"Nadia", "go_to", "park", "d3", "2 June, 2023", 0.6f, true},
        {"Nadia", "go_to", "store", "d14", "9 May, 2023", 0.8f},
        {"Nadia", "like", "museum", "d4", "9 May, 2023", 0.9f, false, "place"},
        {"Nadia", "paint", "sunset", "d5", "12 May, 2023", 0.6f, false, "thing", true,
         "I painted a sunset at the lake"},
        {"Nadia", "be_in", "festival", "d6", "15 May, 2023", 0.3f, false, "event"},
        {"Nadia", "own", "kit", "d13", "20 May, 2023", 0.4f, false, "thing", false,
         "I bought a painting kit"},
        {"Nadia", "drive_to", "downtown", "d15", nullptr, 0.5f},
        {"Tom", "go_to", "Paris", "d7", "1 May, 2023", 0.9f, true},
        {"Tom", "visit", "beach", "d8", nullptr, 0.5f, false, "place"},
        {"Ann", "go_to", "paris", "d9", nullptr, 0.8f, true},
        {"Eve", "go_to", "Rome", "d16", nullptr, 0.8f, true},
        {"Tomas", "should_try", "sourdough recipe", "d10", nullptr, 0.6f, false, "thing", true, "",
         "s9", 1},
        {"Tomas", "should_visit", "Rome", "d11", nullptr, 0.8f, false, "thing", true, "", "s9", 2},
        {"Tomas", "should_buy", "running shoes", "d12", nullptr, 0.9f, false, "thing", true, "",
         "s9", 3},
    };
    std::vector<RawRelation> relations;
    for (const Rel& r : rels) {
      RawRelation raw;
      raw.subject = r.subject;
      raw.predicate = r.predicate;
      raw.object = r.object;
      raw.doc_id = r.doc;
      if (r.date != nullptr) raw.session_date = r.date;
      raw.confidence = r.confidence;
      raw.is_place = r.is_place;
      raw.object_kind = r.kind;
      raw.is_activity = r.is_activity;
      raw.evidence = r.evidence;
      raw.session_id = r.session;
      raw.turn_idx = r.turn;
      relations.push_back(raw);
    }
    const std::vector<RelationTurn> turns = {
        {"Nadia", "Try this sourdough recipe", "s9", 1, "d10", std::nullopt},
        {"Ann", "Go to Rome", "s9", 2, "d11", std::nullopt},
        {"Nadia", "Buy running shoes", "s9", 3, "d12", std::nullopt},
    };
    return RelationIndex::build(turns, relations);
  }();
  return index;
}

// The structured answer to a question analysed and classified as the structured-facts answer does;
// nothing for a question that is not a fact question.
std::optional<std::vector<StructuredHit>> answer(std::string_view question) {
  const std::optional<FactQuestion> fact = kelvarin::query::fact_question::fact_question(question);
  if (!fact) return std::nullopt;
  return query_structured(fixture(), *fact, kelvarin::query::classification::classify(question));
}

// The focus terms of a question's classification.
std::vector<std::string> focus(std::string_view question) {
  return kelvarin::query::classification::classify(question).focus_terms;
}

Lines lines(const std::optional<std::vector<StructuredHit>>& hits) {
  Lines out;
  if (!hits) return out;
  for (const StructuredHit& hit : *hits)
    out.push_back(hit.doc_id + " | " + hit.text);
  return out;
}

TEST(StructuredFacts, QueryKinds) {
  struct Case {
    const char* question;
    Lines expected;  // empty: no result
  };
  const std::vector<Case> cases = {
      // Temporal, place family: Paris and paris merge; the museum (no family), the store (a
      // thing under the place flag) and June's trips stay out; an event counts.
      {"Where did Nadia go in May 2023?",
       {"d1 | temporal relation: Paris", "d2 | temporal relation: Paris",
        "d6 | temporal relation: festival"}},
      // One document supporting two objects gives one hit, under the better object.
      {"Where did Nadia go in June 2023?", {"d3 | temporal relation: beach"}},
      // Temporal, general: the objects and evidence that share the question's concept terms.
      {"Which painting did Nadia finish in May 2023?",
       {"d5 | temporal relation: sunset", "d13 | temporal relation: kit"}},
      // Temporal, activity: activity relations only.
      {"What did Nadia paint in May 2023?", {"d5 | temporal relation: sunset"}},
      {"Where did Zed go in May 2023?", {}},
      // Tom's beach has no date, so no window holds it.
      {"Where did Tom go in 2023?", {"d7 | temporal relation: Paris"}},
      // A window question whose focus terms are in no relation of the window has no answer.
      {"Whom did Nadia see in May 2023?", {}},
      // Shared over two and three persons.
      {"Which city have Nadia and Tom both visited?",
       {"d1 | shared relation: Paris", "d2 | shared relation: Paris", "d7 | shared relation: Paris",
        "d3 | shared relation: beach", "d8 | shared relation: beach"}},
      {"Which city have Nadia, Tom and Ann all visited?",
       {"d1 | shared relation: Paris", "d2 | shared relation: Paris", "d7 | shared relation: Paris",
        "d9 | shared relation: Paris"}},
      {"Which city have Nadia, Tom and Eve all visited?", {}},
      {"Which city have Nadia and Zed both visited?", {}},
      // Directed, with and without topic words; Ann's advice to Tomas is not Nadia's.
      {"What did Nadia tell Tomas about the recipe?",
       {"d10 | directed: Nadia -> Tomas -> sourdough recipe"}},
      {"What did Nadia tell Tomas?",
       {"d12 | directed: Nadia -> Tomas -> running shoes",
        "d10 | directed: Nadia -> Tomas -> sourdough recipe"}},
      {"What did Nadia tell Tomas about the weather?", {}},
      // Place answers, with and without keywords.
      {"Where did Nadia go camping?",
       {"d3 | place-seeking: Nadia go answers: beach, park",
        "d14 | place-seeking: Nadia go answers: beach, park"}},
      {"Where did Nadia drive?", {"d15 | place-seeking: Nadia drive"}},
      {"Where did Nadia swim?", {}},
      {"Where did Xavier go camping?", {}},
      // Activity answer.
      {"What does Nadia do?",
       {"d1 | activity-seeking: Nadia", "d2 | activity-seeking: Nadia",
        "d3 | activity-seeking: Nadia", "d14 | activity-seeking: Nadia",
        "d4 | activity-seeking: Nadia", "d5 | activity-seeking: Nadia",
        "d6 | activity-seeking: Nadia", "d15 | activity-seeking: Nadia"}},
      {"What does Zed do?", {}},
      // Not a fact question.
      {"how does the build work?", {}},
  };
  for (const Case& c : cases) {
    const auto hits = answer(c.question);
    EXPECT_EQ(lines(hits), c.expected) << c.question;
    if (hits) {
      EXPECT_FALSE(hits->empty()) << c.question;
    }
  }
}

// The answer reads the analysis and the classification it is given, never a text: a fact question
// and a classification made by hand answer as the analysed and classified question does.
TEST(StructuredFacts, AHandMadeQuestionAnswersAsTheAnalysedOne) {
  using kelvarin::query::classification::QueryClassification;
  using kelvarin::query::fact_question::DirectedComm;
  const auto may = std::make_pair(Ymd{2023, 5, 1}, Ymd{2023, 5, 31});
  auto fact = [](std::vector<std::string> persons, PredicateFamily family,
                 std::optional<std::pair<Ymd, Ymd>> window, bool place,
                 std::optional<std::string> verb = std::nullopt,
                 std::optional<DirectedComm> directed = std::nullopt) {
    return FactQuestion{
        StructuredFactQuery{std::move(persons), family, std::move(directed), window, place},
        std::move(verb)};
  };
  auto classified = [](bool activity_seeking, std::vector<std::string> focus = {}) {
    QueryClassification c;
    c.activity_seeking = activity_seeking;
    c.focus_terms = std::move(focus);
    return c;
  };
  struct Case {
    const char* question;
    FactQuestion fact;
    QueryClassification classification;
  };
  const std::vector<Case> cases = {
      {"Where did Nadia go in May 2023?",
       fact({"Nadia"}, PredicateFamily::PlacePresence, may, true), classified(false)},
      {"Which painting did Nadia finish in May 2023?",
       fact({"Nadia"}, PredicateFamily::Any, may, false), classified(false, {"painting"})},
      // Activity-seeking by the classification: the activity relations only.
      {"What did Nadia paint in May 2023?", fact({"Nadia"}, PredicateFamily::Any, may, false),
       classified(true, {"paint"})},
      {"Which city have Nadia and Tom both visited?",
       fact({"Nadia", "Tom"}, PredicateFamily::PlacePresence, std::nullopt, true),
       classified(false)},
      {"What did Nadia tell Tomas about the recipe?",
       fact({"Nadia", "Tomas"}, PredicateFamily::Any, std::nullopt, false, std::nullopt,
            DirectedComm{"Nadia", "Tomas", {"recipe"}}),
       classified(true)},
      // The place answer looks up the verb the question carries.
      {"Where did Nadia go camping?",
       fact({"Nadia"}, PredicateFamily::PlacePresence, std::nullopt, true, "go"),
       classified(false)},
      {"What does Nadia do?", fact({"Nadia"}, PredicateFamily::Any, std::nullopt, false),
       classified(true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    const auto analysed = answer(c.question);
    ASSERT_TRUE(analysed);
    EXPECT_EQ(query_structured(fixture(), c.fact, c.classification), analysed);
  }
  // Without the verb a place question has no answer; without the activity rule a question about
  // what a person does has none either.
  EXPECT_FALSE(query_structured(fixture(),
                                fact({"Nadia"}, PredicateFamily::PlacePresence, std::nullopt, true),
                                classified(false)));
  EXPECT_FALSE(query_structured(
      fixture(), fact({"Nadia"}, PredicateFamily::Any, std::nullopt, false), classified(false)));
}

TEST(StructuredFacts, Scores) {
  const auto temporal = answer("Where did Nadia go in May 2023?");
  ASSERT_TRUE(temporal);
  EXPECT_FLOAT_EQ(temporal->at(0).score, 0.9f + 0.5f + 1000.0f);
  EXPECT_FLOAT_EQ(temporal->at(0).confidence, 0.9f + 0.5f);
  EXPECT_EQ(temporal->at(1).score, temporal->at(0).score);

  const auto directed = answer("What did Nadia tell Tomas?");
  ASSERT_TRUE(directed);
  EXPECT_FLOAT_EQ(directed->at(0).score, 1000.9f);
  EXPECT_FLOAT_EQ(directed->at(0).confidence, 0.9f);

  const auto place = answer("Where did Nadia go camping?");
  ASSERT_TRUE(place);
  EXPECT_EQ(place->at(0).score, 1000.0f);
  EXPECT_EQ(place->at(0).confidence, 1.0f);
}

// Without concept terms in the question's focus there is no result at all, not an empty one;
// with them, a window without matching relations gives an empty list.
TEST(StructuredFacts, GeneralWindowNeedsConceptTerms) {
  const Ymd first{2023, 5, 1};
  const Ymd last{2023, 5, 31};
  EXPECT_FALSE(fixture().query_temporal_span_general("Nadia", first, last, focus("Who was it?")));
  const auto none = fixture().query_temporal_span_general(
      "Nadia", {2020, 1, 1}, {2020, 12, 31}, focus("Which painting did Nadia finish?"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const auto painting = fixture().query_temporal_span_activity(
      "Nadia", first, last, focus("Which painting did Nadia finish?"));
  ASSERT_TRUE(painting);
  ASSERT_EQ(painting->size(), 1u);
  EXPECT_EQ(painting->at(0).object, "sunset");
  EXPECT_FALSE(fixture().query_temporal_span_general("Zed", first, last, focus("Which painting?")));
}

TEST(StructuredFacts, AnswerHitTexts) {
  const std::vector<std::string> docs = {"a", "b"};
  const std::vector<std::string> keywords = {"hiking", "camping"};
  EXPECT_EQ(place_seeking_hits("Ann", "hike", docs, keywords),
            (std::vector<StructuredHit>{
                {"a", "place-seeking: Ann hike answers: hiking, camping", 1000.0f, 1.0f},
                {"b", "place-seeking: Ann hike answers: hiking, camping", 1000.0f, 1.0f}}));
  EXPECT_EQ(place_seeking_hits("Ann", "hike", docs, {}).at(0).text, "place-seeking: Ann hike");
  EXPECT_EQ(activity_seeking_hits("Ann", docs).at(1),
            (StructuredHit{"b", "activity-seeking: Ann", 1000.0f, 1.0f}));
}

TEST(StructuredFacts, EqualScoresAndNaNOrder) {
  std::vector<SharedObject> objects = {{"b", "b", {}, 1.0f},
                                       {"nan", "nan", {}, std::nanf("")},
                                       {"a", "a", {}, 1.0f},
                                       {"c", "c", {}, 2.0f},
                                       {"m", "m", {}, std::nanf("")}};
  sort_shared_objects(objects);
  std::vector<std::string> order;
  for (const SharedObject& o : objects)
    order.push_back(o.object);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b", "m", "nan"}));
}

}  // namespace
}  // namespace kelvarin::segments::relations
