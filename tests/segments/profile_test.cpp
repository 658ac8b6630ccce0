/*
 * Exercises the term sets that describe a segment and the matching of two such profiles. A profile
 * is built from the records' entities, topic, headings, terms, content and dates, with a query's
 * time window optionally adding a near_query_date marker to the times. Large segments can be
 * rebuilt from an earlier profile, and the tests hold that shortcut to the same result as a build
 * from scratch. Matching then intersects two profiles, decides whether the shared kinds suffice
 * and computes a weighted score.
 */
#include "segments/catalog/profile.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "query/temporal_context.hpp"
#include "segment_fixture.hpp"

namespace kelvarin::segments::catalog {
namespace {

using kelvarin::query::TemporalQueryContext;
using testing::entity;
using testing::record;
using testing::segment;
using testing::term;

const TemporalQueryContext kEmptyContext;

TemporalQueryContext window(std::string end, uint64_t days) {
  TemporalQueryContext context;
  context.window_end = std::move(end);
  context.window_days = days;
  return context;
}

TEST(ConnectionProfileTest, EntitiesTopicsHeadingsTermsAndContent) {
  // Four spellings of the person label are accepted, in any case and with a B- prefix, while ORG
  // is not. All five entities still reach subjects, together with the stemmed words of the topic
  // and the heading.
  auto r = record("d1", "We booked the ferry and Alice visited Porto.");
  r.key_entities = {entity("Alice", "PERSON"), entity("Bruno", "Person"), entity("Carla", "per"),
                    entity("Dario", "B-PERSON"), entity("Acme", "ORG")};
  r.probable_topic = "Harbour trips";
  r.headings = {"Ferry schedule"};
  r.important_terms = {term("planned visit", 0.5f), term("lighthouse", 0.5f), term("xy", 0.5f)};
  const SegmentConnectionProfile p = segment_connection_profile(segment("s", {r}), kEmptyContext);
  EXPECT_EQ(p.people, (TermSet{"alic", "bruno", "carla", "dario"}));
  EXPECT_EQ(p.subjects, (TermSet{"acm", "alic", "bruno", "carla", "dario", "ferri", "harbour",
                                 "schedul", "trip"}));
  // "plan" can only come from the important term "planned visit", whose words count as actions and
  // so stay out of objects. The two-letter term "xy" is dropped as well.
  EXPECT_EQ(p.actions, (TermSet{"plan", "visit"}));  // "booked" stems to "book"
  EXPECT_EQ(p.objects, (TermSet{"lighthous"}));
  EXPECT_TRUE(p.times.empty());
}

TEST(ConnectionProfileTest, TimesFromTimestampsWindowsAndTemporalTerms) {
  struct Case {
    std::string timestamp;
    TemporalQueryContext context;
    TermSet expected;
  };
  // The date is the leading ten characters, so a multibyte character right after them does no
  // harm. Nearness is the distance in days on either side of the window end, limit included: with
  // 7 days, April 26 is 7 days before May 3 and counts, April 25 is 8 and doesn't. With 0 days a
  // distance of 1 still counts and 2 doesn't. An unreadable window end adds no marker.
  const std::vector<Case> cases = {
      {"2024-05-01T09:30:00Z", kEmptyContext, {"2024-05-01"}},
      {"05/01/2024", kEmptyContext, {}},
      {"2024-05-01é", kEmptyContext, {"2024-05-01"}},
      {"2024-05-02", window("2024-05-03", 0), {"2024-05-02", "near_query_date"}},
      {"2024-05-05", window("2024-05-03", 0), {"2024-05-05"}},
      {"2024-05-05", window("2024-05-03T00:00:00Z", 7), {"2024-05-05", "near_query_date"}},
      {"2024-04-26", window("2024-05-03", 7), {"2024-04-26", "near_query_date"}},
      {"2024-04-25", window("2024-05-03", 7), {"2024-04-25"}},
      {"2024-05-05", window("May 3", 7), {"2024-05-05"}},
  };
  for (const Case& c : cases) {
    auto r = record("d1");
    r.timestamp = c.timestamp;
    EXPECT_EQ(segment_connection_profile(segment("s", {r}), c.context).times, c.expected)
        << c.timestamp;
  }
  auto r = record("d1");
  r.temporal_terms = {"last Tuesday", "the spring"};
  EXPECT_EQ(segment_connection_profile(segment("s", {r}), kEmptyContext).times,
            (TermSet{"spring", "tuesday"}));  // "last" is a stopword
}

TEST(ConnectionProfileTest, SetsAreCappedToTheirSmallestMembers) {
  std::vector<records::DocRecord> records;
  TermSet all;
  for (int i = 0; i < 30; ++i) {
    auto r = record("d" + std::to_string(i));
    // Two letters keep the 30 names distinct: i = 0 gives "personaa", i = 26 gives "personab" and
    // i = 27 gives "personbb".
    const std::string name = "person" + std::string(1, static_cast<char>('a' + i % 26)) +
                             std::string(1, static_cast<char>('a' + i / 26));
    r.key_entities = {entity(name, "PERSON")};
    all.insert(name);
    records.push_back(std::move(r));
  }
  const SegmentConnectionProfile p =
      segment_connection_profile(segment("s", records), kEmptyContext);
  TermSet expected = all;
  // The expectation is cut with retain_hashset itself, so this pins the limit of 24 people, not
  // which members that function picks. The same names in subjects stay at 30, so that set's limit
  // is no lower.
  retain_hashset(expected, 24);
  EXPECT_EQ(p.people, expected);
  EXPECT_EQ(p.subjects.size(), 30u);
}

// A large segment's profile is joined from its records' parts cut to the caps, and its next build
// takes the unchanged records' parts from the previous one: either way the sets equal those of
// all records' values together (a context with a window end far from every record takes them
// whole, on the path small segments take).
TEST(ConnectionProfileTest, ARebuildTakesUnchangedPartsAndEqualsTheWholeSets) {
  std::vector<records::DocRecord> records;
  // Starting at 1000 gives every id four digits. The modulos make teams, budgets, headings and
  // weeks recur, so a value such as team3 survives the loss of one record, whereas person3 belongs
  // to a single record.
  for (int i = 0; i < 300; ++i) {
    auto r = record("d" + std::to_string(1000 + i),
                    "We visited site " + std::to_string(i) + " and planned the review");
    r.key_entities = {entity("person" + std::to_string(i), "PERSON"),
                      entity("team" + std::to_string(i % 40))};
    r.important_terms = {term("budget" + std::to_string(i % 60), 0.5f)};
    r.headings = {"Heading " + std::to_string(i % 70)};
    r.temporal_terms = {"week " + std::to_string(i % 30)};
    records.push_back(std::move(r));
  }
  TemporalQueryContext far;
  far.window_end = "1900-01-01";
  auto whole = [&](const std::vector<records::DocRecord>& of) {
    return segment_connection_profile(segment("s", of), far);
  };
  const SegmentConnectionProfile first =
      segment_connection_profile(segment("s", records), kEmptyContext);
  // These parts are what the later builds draw on; without them the reuse checks below would say
  // nothing about reuse.
  ASSERT_NE(first.record_parts, nullptr);
  EXPECT_TRUE(first == whole(records));

  struct Change {
    const char* name;
    void (*apply)(records::DocRecord&);
  };
  // Each entry alters one kind of input a record's part is made from. Text starting with "aa"
  // sorts ahead of the person, team and budget names, so it falls among the smallest members a cap
  // keeps and a stale part would show up in the comparison.
  const Change changes[] = {
      {"content", [](records::DocRecord& r) { r.content = "aardvark tracking and asked"; }},
      {"entity", [](records::DocRecord& r) { r.key_entities[0].text = "aaron"; }},
      {"label", [](records::DocRecord& r) { r.key_entities[1].label = "PERSON"; }},
      {"heading", [](records::DocRecord& r) { r.headings = {"Aardvark"}; }},
      {"term", [](records::DocRecord& r) { r.important_terms[0].term = "aardvark called"; }},
      {"timestamp", [](records::DocRecord& r) { r.timestamp = "2001-02-03"; }},
      {"temporal term", [](records::DocRecord& r) { r.temporal_terms = {"aardvark day"}; }},
  };
  for (const Change& change : changes) {
    std::vector<records::DocRecord> edited = records;
    // The edit has to precede the erase: index 17 is d1017 now, but would be d1018 once index 3 is
    // gone, and the told set below names d1017.
    change.apply(edited[17]);
    edited.erase(edited.begin() + 3);  // one leaves
    auto added = record("d9999", "the aardvark booked it");
    added.key_entities = {entity("aardvarkperson", "PERSON")};
    edited.push_back(std::move(added));
    // Every round edits a fresh copy and builds from the same first profile, so one change can't
    // hide another.
    const SegmentConnectionProfile reused =
        segment_connection_profile(segment("s", edited), kEmptyContext, &first);
    EXPECT_TRUE(reused == whole(edited)) << change.name;
    // Told which documents changed, the others take their parts unexamined: the same sets.
    const std::set<std::string> told = {"d1003", "d1017", "d9999"};
    EXPECT_TRUE(segment_connection_profile(segment("s", edited), kEmptyContext, &first, &told) ==
                whole(edited))
        << change.name;
  }
  // An empty set says that nothing changed, unlike leaving the argument out, which makes the build
  // find the changes itself.
  const std::set<std::string> none;
  EXPECT_TRUE(segment_connection_profile(segment("s", records), kEmptyContext, &first, &none) ==
              first);
}

TEST(ConnectionProfileTest, QueryTemporalSignal) {
  auto r = record("d1");
  r.timestamp = "2024-05-02T08:00:00Z";
  const auto s = segment("s", {r});
  struct Case {
    TemporalQueryContext context;
    bool near;
  };
  const std::vector<Case> cases = {
      {window("2024-05-03", 0), true}, {window("2024-05-10", 7), false},
      {window("2024-05-09", 7), true}, {window("soon", 7), false},
      {kEmptyContext, false},
  };
  for (const Case& c : cases) {
    // The profile starts empty, so the marker can only come from the call under test. The record's
    // May 2 is 8 days from May 10, one too many, and 7 from May 9.
    SegmentConnectionProfile p;
    add_query_temporal_connection_signal(p, s, c.context);
    EXPECT_EQ(p.times.contains("near_query_date"), c.near);
  }
}

TEST(ConnectionMatchTest, KindsThatAnchorAMatch) {
  // The braces fill the sets by position, so the parameter order must match the order of the
  // struct's members.
  auto profile = [](TermSet people, TermSet subjects, TermSet times, TermSet actions,
                    TermSet objects) {
    return SegmentConnectionProfile{people, subjects, times, actions, objects};
  };
  const auto a = profile({"alice", "bob"}, {"jazz"}, {"2024-05-01"}, {"visit"}, {"ticket"});
  // One shared person isn't enough, nor is a subject with an action. The matches below pair two
  // people with a time, a subject with an object, and an action with an object.
  EXPECT_FALSE(connection_match(a, profile({"alice"}, {}, {}, {}, {})));
  EXPECT_FALSE(connection_match(a, profile({}, {"jazz"}, {}, {"visit"}, {})));

  auto people_times = connection_match(a, profile({"alice", "bob"}, {}, {"2024-05-01"}, {}, {}));
  ASSERT_TRUE(people_times);
  EXPECT_EQ(people_times->people, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(people_times->times, (std::vector<std::string>{"2024-05-01"}));
  // Two shared people at 1.4 and one shared time at 1.1 give 3.9.
  EXPECT_FLOAT_EQ(people_times->score, 1.4f * 2 + 1.1f * 1);

  auto subjects_objects = connection_match(a, profile({}, {"jazz"}, {}, {}, {"ticket"}));
  ASSERT_TRUE(subjects_objects);
  EXPECT_FLOAT_EQ(subjects_objects->score, 0.9f + 0.5f);
  auto actions_objects = connection_match(a, profile({}, {}, {}, {"visit"}, {"ticket"}));
  ASSERT_TRUE(actions_objects);
  EXPECT_FLOAT_EQ(actions_objects->score, 0.6f + 0.5f);
}

TEST(ConnectionMatchTest, ListsCapAtEightAndScoresAtTheirLimits) {
  SegmentConnectionProfile a;
  // Suffixes 10 to 21 all have two digits, so text order equals number order and subject10 comes
  // first.
  for (int i = 0; i < 12; ++i) {
    a.subjects.insert("subject" + std::to_string(10 + i));
    a.objects.insert("object" + std::to_string(10 + i));
    a.people.insert("person" + std::to_string(10 + i));
  }
  const auto match = connection_match(a, a);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->subjects.size(), 8u);
  EXPECT_EQ(match->subjects.front(), "subject10");
  // The score has tighter limits than the lists: of 12 shared members each, 3 people, 4 subjects
  // and 4 objects count, giving 4.2 + 3.6 + 2.0 = 9.8.
  EXPECT_FLOAT_EQ(match->score, 1.4f * 3 + 0.9f * 4 + 0.5f * 4);
}

TEST(ActionAndTimeWordsTest, Tables) {
  struct Case {
    std::string word;
    bool action;
    bool time;
  };
  // The -ed and -ing endings are recognised, even as whole words, but "plans" isn't traced back to
  // "plan". The stem "decid" is an action while "decide" isn't, so callers must mind which form
  // they pass. Time words have to match exactly: "week" does, "weeks" doesn't.
  const std::vector<Case> cases = {
      {"planning", true, false}, {"visited", true, false},   {"go", true, false},
      {"g", false, false},       {"plans", false, false},    {"ed", true, false},
      {"ing", true, false},      {"decid", true, false},     {"decide", false, false},
      {"schedule", true, false}, {"yesterday", false, true}, {"week", false, true},
      {"weeks", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looks_like_action(c.word), c.action) << c.word;
    EXPECT_EQ(looks_like_time_token(c.word), c.time) << c.word;
  }
}

}  // namespace
}  // namespace kelvarin::segments::catalog
