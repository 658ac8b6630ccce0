/*
 * Builds relation indexes from hand-made turns and raw relations, then checks what is stored and
 * what the lookups return. Turns supply speakers and are matched to relations by session and turn
 * index; relations are grouped by normalized subject and exact predicate, with one hit per stored
 * relation. The rest pins the helpers for edit distance, session dates, token normalization and
 * JSON output. Each test makes its own input, so no state passes between them.
 */
#include "segments/relations/index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"

namespace kelvarin::segments::relations {
namespace {

using Names = std::vector<std::string>;

// The first four arguments are positional strings, so swapping two still compiles. No session date
// is set here; a test that needs one assigns it afterwards.
RawRelation rel(std::string subject, std::string predicate, std::string object, std::string doc_id,
                std::string session_id = "s", std::uint64_t turn = 0) {
  RawRelation r;
  r.subject = std::move(subject);
  r.predicate = std::move(predicate);
  r.object = std::move(object);
  r.doc_id = std::move(doc_id);
  r.session_id = std::move(session_id);
  r.turn_idx = turn;
  r.confidence = 0.5f;
  return r;
}

// Text and document id are the same for every turn, so only speaker, session and index tell turns
// apart.
RelationTurn turn(std::string speaker, std::string session_id, std::uint64_t idx) {
  return {std::move(speaker), "text", std::move(session_id), idx, "d", std::nullopt};
}

TEST(RelationIndex, Build) {
  const std::vector<RelationTurn> turns = {turn("Nadia", "s", 1), turn("nadia", "s", 2),
                                           turn("", "s", 3), turn("Ann", "s", 4),
                                           turn("Bob", "s", 4)};
  // "Tom " and "tom" normalize to one subject. Paris points at turn (s, 4), which two speakers
  // share; Lyon points at (x, 1), which must not match the existing (s, 1).
  std::vector<RawRelation> relations = {
      rel("Tom ", "go_to", "Paris", "d1", "s", 4), rel("tom", "Go_To", "Rome", "d2"),
      rel("  ", "go_to", "Oslo", "d3"), rel("Eve", "go_to", " \t ", "d4"),
      rel("tom", "go_to", "Lyon", "d5", "x", 1)};
  relations[0].session_date = "8 May, 2023";
  const RelationIndex index = RelationIndex::build(turns, relations);

  // Speakers first in turn order (Nadia/nadia once, spelled as first seen; the empty speaker
  // once), then new relation subjects; Eve's and the blank subject's relations are not stored.
  EXPECT_EQ(index.subjects(), (Names{"Nadia", "", "Ann", "Bob", "Tom "}));
  EXPECT_EQ(index.normalized_subjects(), (Names{"nadia", "", "ann", "bob", "tom"}));

  // Three relations are stored but form two groups: Paris and Lyon share tom/go_to, while Rome
  // sits under Go_To because predicates keep their case.
  ASSERT_EQ(index.relations().size(), 2u);
  EXPECT_EQ(index.relations()[0].subject, "tom");
  EXPECT_EQ(index.relations()[0].predicate, "go_to");
  EXPECT_EQ(index.relations()[1].predicate, "Go_To");
  EXPECT_TRUE(predicate_family("go_to"));
  EXPECT_FALSE(predicate_family("Go_To"));

  // Hits keep input order within a group, so Paris comes before Lyon.
  const std::vector<RelationHit>& hits = index.relations()[0].hits;
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].object, "Paris");
  EXPECT_EQ(hits[0].normalized_object, "paris");
  EXPECT_EQ(hits[0].speaker, "Bob");  // the later turn with the same key wins
  EXPECT_EQ(hits[0].session_date, (Ymd{2023, 5, 8}));
  EXPECT_EQ(hits[0].object_kind, "thing");
  EXPECT_EQ(hits[1].speaker, "");  // no turn (x, 1)
  EXPECT_FALSE(hits[1].session_date);
}

TEST(RelationIndex, ResolveSubjects) {
  const std::vector<RelationTurn> turns = {turn("Nadia", "s", 1), turn("John", "s", 2),
                                           turn("Tom", "s", 3), turn("Christopher", "s", 4)};
  // With no relations given, the resolvable names come from the speakers alone.
  const RelationIndex index = RelationIndex::build(turns, {});
  const RelationIndex empty = RelationIndex::build({}, {});
  struct Case {
    const RelationIndex* index;
    Names names;
    std::optional<Names> expected;
  };
  // A match returns the normalized name, not the speaker's spelling. One unresolved name fails the
  // whole list, and two names that resolve to the same subject both stay in the result.
  const std::vector<Case> cases = {
      {&index, {"Nadi"}, Names{"nadia"}},
      {&index, {" NADIA "}, Names{"nadia"}},
      {&index, {"Jo"}, std::nullopt},                  // distance 2, limit 1
      {&index, {"Kristopher"}, Names{"christopher"}},  // distance 2, limit 2
      {&index, {"Tom", "Jo"}, std::nullopt},
      {&index, {"Tom", "tim"}, Names{"tom", "tom"}},
      {&empty, {"Nadia"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The failure message reads the first name, so each case needs at least one.
    EXPECT_EQ(c.index->resolve_subjects(c.names), c.expected) << c.names.front();
  }
  // Edit distance counts characters, not bytes.
  EXPECT_EQ(edit_distance("zoë", "zoe"), 1u);
  EXPECT_EQ(edit_distance("", "abc"), 3u);
}

TEST(RelationIndex, ParseSessionDate) {
  struct Case {
    const char* text;
    std::optional<Ymd> expected;
  };
  // A date needs a day, a month name and a year; numeric months are not read. The day is not
  // checked against the month's length, so 31 February is kept as written.
  const std::vector<Case> cases = {
      {"1:56 pm on 8 May, 2023", Ymd{2023, 5, 8}},
      {"May 8th, 2023", Ymd{2023, 5, 8}},
      {"8 May", std::nullopt},
      {"May 2023", std::nullopt},
      {"2023", std::nullopt},
      {"31st February 2023", Ymd{2023, 2, 31}},
      {"2023-05-08", std::nullopt},
      {"on 2 sept 1999, 10:00", Ymd{1999, 9, 2}},
      {"MAY 32 2 2023", Ymd{2023, 5, 2}},  // 32 is no day; two after the month is
      {"Jan.", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_session_date(c.text), c.expected) << c.text;
  }
  // The lookup itself does not accept a capitalized month, although the date parser above takes
  // "May" and "MAY".
  EXPECT_EQ(month_number("sept"), 9u);
  EXPECT_FALSE(month_number("Jan"));
  EXPECT_EQ(normalize_relation_token("  Tom \t Smith\n"), "tom smith");
  EXPECT_EQ(normalize_relation_token(" \t "), "");

  // The writer appends to the string it was given, which is why the result is read from out.
  std::string out;
  common::json::Writer w(out);
  write_json(w, std::optional<std::pair<Ymd, Ymd>>{{Ymd{2023, 5, 1}, Ymd{2023, 5, 20}}});
  EXPECT_EQ(out, R"([{"year":2023,"month":5,"day":1},{"year":2023,"month":5,"day":20}])");
}

TEST(RelationIndex, ActivityLookups) {
  // These helpers take and return the relation by value, so they can be nested, as in
  // passive(place(...)).
  auto place = [](RawRelation r) {
    r.is_place = true;
    return r;
  };
  auto kind = [](RawRelation r, std::string k) {
    r.object_kind = std::move(k);
    return r;
  };
  auto passive = [](RawRelation r) {
    r.is_activity = false;
    return r;
  };
  const std::vector<RawRelation> relations = {
      place(rel("Nadia", "go_to", "beach", "d1")),
      rel("Nadia", "enjoy", "camping", "d1"),
      kind(rel("Nadia", "see", "Festival", "d1"), "event"),
      place(rel("Nadia", "live_in", "Oslo", "d2")),
      passive(place(rel("Nadia", "go_to", "Beach", "d3"))),
      place(rel("Tom", "go_to", "park", "d4")),
      place(rel("Nadia", "like", "museum", "d5")),
  };
  const RelationIndex index = RelationIndex::build({}, relations);
  struct Case {
    const char* person;
    const char* verb;
    Names docs;
    Names keywords;
  };
  // Documents follow the predicate groups, so d3 comes before d2: it joins d1 under go_to.
  // Festival is a keyword for "go" although its predicate is see; it shares d1 with the beach
  // trip. Beach and beach give one keyword in the first spelling, and camping, neither place nor
  // event, gives none.
  const std::vector<Case> cases = {
      {"Nadia", "go", {"d1", "d3"}, {"beach", "Festival"}},                   // by substring
      {"nadia", "visit", {"d1", "d3", "d2"}, {"beach", "Festival", "Oslo"}},  // by family
      {"Nadia", "", {"d1", "d3", "d2", "d5"}, {"beach", "Festival", "Oslo", "museum"}},
      {"Nadia", "swim", {}, {}},  // places exist, but no relation matches the verb
      {"Nadi", "go", {}, {}},     // exact person only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index.docs_for_activity(c.person, c.verb), c.docs) << c.person << "/" << c.verb;
    EXPECT_EQ(index.keywords_for_question(c.person, c.verb), c.keywords)
        << c.person << "/" << c.verb;
  }
  // d3 is absent because its only relation is marked as no activity, though the verb lookup above
  // still returns it.
  EXPECT_EQ(index.docs_for_person_activities("NADIA"), (Names{"d1", "d2", "d5"}));
  EXPECT_EQ(index.docs_for_person_activities("nobody"), Names{});
}

}  // namespace
}  // namespace kelvarin::segments::relations
