/*
 * Checks how segments are linked by the people, subjects, times, actions and objects they share,
 * and how such links change a selection of routes. The classified words of a query are sorted into
 * a profile of these five kinds. Profiles are then compared to score a segment against a query, to
 * measure the support that selected segments give each other, and to add or swap segments in the
 * selection. For the expansion the catalog supplies the profiles, so the fixture builds segments
 * and catalog together. A separate boost compares the dates of a segment's records with the
 * query's.
 */
#include "segments/catalog/expansion.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "query/classification.hpp"
#include "query/temporal_context.hpp"
#include "segment_fixture.hpp"

namespace kelvarin::segments::catalog {
namespace {

using kelvarin::query::TemporalQueryContext;
using kelvarin::query::TemporalQueryHint;
using model::MemoryIndexSegment;
using model::SegmentRoute;

TEST(QueryConnectionProfileTest, KindsOfQueryWords) {
  const SegmentConnectionProfile p =
      query_connection_profile(kelvarin::query::classification::classify(
          "Did Alice visit Paris in 2024 for the jazz night and mp3 today? x of"));
  EXPECT_EQ(p.people, (TermSet{"alic", "pari"}));  // capitalised words ("Did" is a stopword)
  // A run holding a digit goes into times; a bare number has no index key form and is dropped.
  EXPECT_EQ(p.times, (TermSet{"mp3", "today"}));
  EXPECT_EQ(p.actions, TermSet{"visit"});
  // A person is not kept apart from the other kinds: "pari" is among the people and among the
  // subjects as well.
  EXPECT_TRUE(p.subjects.contains("pari"));
  EXPECT_TRUE(p.subjects.contains("jazz"));
  EXPECT_TRUE(p.objects.contains("night"));
  EXPECT_FALSE(p.subjects.contains("x"));   // one byte
  EXPECT_FALSE(p.subjects.contains("of"));  // a stopword
  // A query does not tell who acts from what is acted on, so the same words fill both sets.
  EXPECT_EQ(p.subjects, p.objects);
}

SegmentConnectionProfile profile(TermSet people, TermSet subjects, TermSet times, TermSet actions,
                                 TermSet objects) {
  // The five arguments have one type and are passed on in member order: people, subjects, times,
  // actions, objects. Two of them exchanged at a call would still compile.
  return {std::move(people), std::move(subjects), std::move(times), std::move(actions),
          std::move(objects)};
}

// The profile reads the classification's connection words only: a classification made by hand
// without a text gives the profile its words say. A capitalised time word is a time, not a person;
// a word with a digit is a time whatever its case.
TEST(QueryConnectionProfileTest, SortsTheClassifiedWords) {
  using kelvarin::query::classification::ConnectionWord;
  using kelvarin::query::classification::QueryClassification;
  // The words are written as key, capitalised, has a digit.
  struct Case {
    std::string name;
    std::vector<ConnectionWord> words;
    SegmentConnectionProfile expected;
  };
  // The kinds overlap only in part. A capitalised word can be a person and an action at once, as
  // "visit" shows, or a person and a time, as "q4" does. Time words and actions stay out of
  // subjects and objects, even when they are also people. Since the kinds are sets, "pari" in two
  // spellings counts once, and the capitalised spelling is enough to make it a person.
  const std::vector<Case> cases = {
      {"a person is also a subject and an object",
       {{"alic", true, false}},
       profile({"alic"}, {"alic"}, {}, {}, {"alic"})},
      {"a capitalised time word",
       {{"yesterday", true, false}},
       profile({}, {}, {"yesterday"}, {}, {})},
      {"a capitalised word with a digit",
       {{"q4", true, true}},
       profile({"q4"}, {}, {"q4"}, {}, {})},
      {"a capitalised action", {{"visit", true, false}}, profile({"visit"}, {}, {}, {"visit"}, {})},
      {"actions by ending and by list",
       {{"walked", false, false}, {"go", false, false}, {"buy", false, false}},
       profile({}, {}, {}, {"buy", "go", "walked"}, {})},
      {"one key in two spellings",
       {{"pari", true, false}, {"pari", false, false}},
       profile({"pari"}, {"pari"}, {}, {}, {"pari"})},
      {"no words", {}, profile({}, {}, {}, {}, {})},
  };
  for (const Case& c : cases) {
    QueryClassification classification;
    classification.connection_words = c.words;
    EXPECT_EQ(query_connection_profile(classification), c.expected) << c.name;
  }
}

TEST(TypedEvidenceRouteScoreTest, SharedKinds) {
  const auto query = profile({"alic"}, {"jazz"}, {"2024-05-01"}, {"visit"}, {"ticket"});
  struct Case {
    std::string name;
    SegmentConnectionProfile segment;
    float expected;
  };
  // A shared person alone is worth nothing; it takes a second kind beside it. A person with a time
  // gives 4.55, and a subject, an action and an object together give 4.9.
  const std::vector<Case> cases = {
      {"people only", profile({"alic"}, {}, {}, {}, {}), 0.0f},
      {"one person and one time", profile({"alic"}, {}, {"2024-05-01"}, {}, {}),
       0.35f + 1.4f + 1.0f + 1.0f + 0.8f},
      {"subject, action, object", profile({}, {"jazz"}, {}, {"visit"}, {"ticket"}),
       0.7f + 0.75f + 0.7f + 0.55f + 0.75f + 0.55f + 0.9f},
      {"nothing", profile({}, {}, {}, {}, {}), 0.0f},
  };
  for (const Case& k : cases) {
    EXPECT_FLOAT_EQ(typed_evidence_route_score(query, k.segment), k.expected) << k.name;
  }
  // States the sum of the second case as a plain number, so that a slip in the table's own
  // addition would show.
  EXPECT_FLOAT_EQ(typed_evidence_route_score(query, cases[1].segment), 4.55f);
}

TEST(SegmentTemporalRouteBoostTest, ClosenessHintAndCap) {
  auto dated = [](std::string id, std::string ts, bool temporal_terms) {
    auto r = testing::record(std::move(id));
    r.timestamp = std::move(ts);
    if (temporal_terms) r.temporal_terms = {"last week"};
    return r;
  };
  // Both dates of the first segment lie before the query date of 2024-05-10; the only date of the
  // second is three days after it.
  const MemoryIndexSegment before = testing::light_segment(
      "before", {dated("b1", "2024-05-01", true), dated("b2", "2024-05-05", false)});
  const MemoryIndexSegment later =
      testing::light_segment("later", {dated("l1", "2024-05-13", false)});
  // The anchor date is set even when explicit_temporal is false. The case without a time in the
  // query therefore shows that a date alone, with neither flag nor hint, gives no boost.
  auto context = [](std::optional<TemporalQueryHint> hint, bool explicit_temporal = true) {
    TemporalQueryContext c;
    c.explicit_temporal = explicit_temporal;
    c.time_hint = hint;
    c.anchor_date = "2024-05-10";
    c.window_days = 7;
    return c;
  };
  struct Case {
    std::string name;
    const MemoryIndexSegment* segment;
    TemporalQueryContext context;
    float expected;
  };
  // For a segment wholly before the query date closeness is already 1, so the past hint and the
  // temporal terms cannot lift it above the cap of 1.0. Three days after, with a window of 7,
  // closeness is 4/7, about 0.571. The present hint adds 0.22 to that, about 0.791, while the past
  // hint adds nothing to a date that lies later.
  const std::vector<Case> cases = {
      {"no time in the query", &before, context(std::nullopt, false), 0.0f},
      {"all dates before: closeness 1, capped", &before, context(TemporalQueryHint::Past), 1.0f},
      {"three days after", &later, context(std::nullopt), 1.0f - 3.0f / 7.0f},
      {"three days after, present", &later, context(TemporalQueryHint::Present),
       1.0f - 3.0f / 7.0f + 0.22f},
      {"three days after, past", &later, context(TemporalQueryHint::Past), 1.0f - 3.0f / 7.0f},
  };
  for (const Case& k : cases) {
    EXPECT_FLOAT_EQ(segment_temporal_route_boost(*k.segment, k.context), k.expected) << k.name;
  }
}

// Segments that carry only ids, and a catalog over the given profiles (empty summaries).
struct Fixture {
  std::vector<MemoryIndexSegment> segments;
  SegmentCatalog catalog;
};

Fixture fixture(
    const std::vector<std::pair<std::string, std::optional<SegmentConnectionProfile>>>& entries) {
  Fixture f;
  SummaryMap summaries;
  ProfileMap profiles;
  // Each entry gets a segment and an empty summary, but a profile only when one is given. That
  // allows a segment which the catalog knows but which has nothing to connect by.
  for (const auto& [id, p] : entries) {
    MemoryIndexSegment s;
    s.segment_id = id;
    f.segments.push_back(std::move(s));
    summaries[id] = std::make_shared<SegmentRoutingSummary>();
    if (p) profiles[id] = std::make_shared<SegmentConnectionProfile>(*p);
  }
  // Built last, because the catalog is made from the finished list of segments.
  f.catalog = SegmentCatalog::from_parts(f.segments, summaries, profiles, 1);
  return f;
}

std::vector<std::string> ids(const std::vector<SegmentRoute>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes)
    out.push_back(r.segment_id);
  return out;
}

TEST(ExpandConnectedSegmentsTest, AddsConnectedSegments) {
  const auto base = profile({"alic"}, {"jazz"}, {"2024-05-01"}, {"visit"}, {"jazz"});
  // s1 and s2 lie on either side of the match score needed, 1.4 against 1.1. s3 is routed but
  // cannot be compared without a profile. s4 is the opposite: it has no route at all and is
  // reached only through the person and time it shares with s0.
  const Fixture f = fixture({
      {"s0", base},
      {"s1", profile({}, {"jazz"}, {}, {}, {"jazz"})},        // 0.9 + 0.5 = 1.4: kept
      {"s2", profile({}, {}, {}, {"visit"}, {"jazz"})},       // 0.6 + 0.5 = 1.1: dropped
      {"s3", std::nullopt},                                   // no profile
      {"s4", profile({"alic"}, {}, {"2024-05-01"}, {}, {})},  // 1.4 + 1.1, typed neighbour
  });
  const std::vector<SegmentRoute> selected = {{"s0", 1.0f, false}};
  const std::vector<SegmentRoute> routes = {
      {"s0", 1.0f, false}, {"s1", 0.5f, false}, {"s2", 0.4f, false}, {"s3", 0.3f, false}};
  const TemporalQueryContext none;

  // A limit of 0 adds nothing, but it does not cut the selection that was passed in either.
  const auto [none_added, no_records] =
      expand_connected_segments(selected, routes, f.segments, 0, none, f.catalog);
  EXPECT_EQ(none_added, selected);  // limit 0
  EXPECT_TRUE(no_records.empty());
  EXPECT_TRUE(expand_connected_segments({}, routes, f.segments, 5, none, f.catalog).first.empty());

  // With a limit of 5 there is room for every match, so nothing has to be swapped out.
  const auto [result, records] =
      expand_connected_segments(selected, routes, f.segments, 5, none, f.catalog);
  // The routes are ordered by their new scores: s0 with 1.0, s1 with 0.5 + 0.14 = 0.64, s4 with
  // 0.25. The records below follow the match score, so s1 and s4 change places there.
  EXPECT_EQ(ids(result), (std::vector<std::string>{"s0", "s1", "s4"}));
  EXPECT_FLOAT_EQ(result[1].score, 0.5f + 0.1f * 1.4f);
  EXPECT_FLOAT_EQ(result[2].score, 0.1f * 2.5f);  // not routed: score 0 + 0.1 × match
  ASSERT_EQ(records.size(), 2u);
  // By match score: s4 (2.5) first, then s1 (1.4).
  EXPECT_EQ(records[0].segment_id, "s4");
  EXPECT_EQ(records[0].connection_types, (std::vector<std::string>{"person", "time"}));
  EXPECT_EQ(records[0].reason, "added");
  // The expected record is filled in whole, so the comparison also covers the kinds that are not
  // shared, whose lists must stay empty.
  ConnectedSegmentExpansion s1;
  s1.segment_id = "s1";
  s1.connected_to = "s0";
  s1.connection_types = {"subject", "object"};
  s1.shared_subjects = {"jazz"};
  s1.shared_objects = {"jazz"};
  s1.reason = "added";
  s1.score = 0.9f + 0.5f;
  EXPECT_EQ(records[1], s1);
}

// With a limit of 1 and one segment selected there is no free place, so a candidate can only get
// in by taking the place of s0.
TEST(ExpandConnectedSegmentsTest, AtMostOneSwap) {
  const auto base = profile({"alic"}, {"jazz"}, {"2024-05-01"}, {}, {"jazz"});
  const Fixture f = fixture({
      {"s0", base},
      {"s1", profile({"alic"}, {}, {"2024-05-01"}, {}, {})},  // 2.5
      {"s4", profile({}, {"jazz"}, {}, {}, {"jazz"})},        // 1.4
  });
  const std::vector<SegmentRoute> selected = {{"s0", 1.0f, false}};
  const TemporalQueryContext none;
  struct Case {
    std::string name;
    float s1_score;
    std::vector<std::string> expected;
    std::vector<std::string> reasons;
  };
  // A candidate's route score, a tenth of its match score and a margin of 0.35 are set against the
  // score of s0. With a route score of 0.1, s1 reaches 0.70 and stays out; with 0.5 it reaches
  // 1.10 and takes the place. The second way in, by match score alone, is missed narrowly in the
  // first case.
  const std::vector<Case> cases = {
      // 0.1 + 0.25 + 0.35 < 1.0 and 2.5 < 2.52; s4: 0.1 + 0.14 + 0.35 < 1.0: no swap.
      {"too weak to swap", 0.1f, {"s0"}, {}},
      // 0.5 + 0.25 + 0.35 >= 1.0: s1 replaces s0, and s4 is not considered after the swap.
      {"one swap", 0.5f, {"s1"}, {"swapped_out:s0"}},
  };
  for (const Case& k : cases) {
    const std::vector<SegmentRoute> routes = {
        {"s0", 1.0f, false}, {"s1", k.s1_score, false}, {"s4", 0.1f, false}};
    const auto [result, records] =
        expand_connected_segments(selected, routes, f.segments, 1, none, f.catalog);
    EXPECT_EQ(ids(result), k.expected) << k.name;
    // A swap leaves one record, which names the segment that was removed. Without a swap there is
    // no record at all.
    std::vector<std::string> reasons;
    for (const auto& r : records)
      reasons.push_back(r.reason);
    EXPECT_EQ(reasons, k.reasons) << k.name;
  }
}

TEST(SelectedConnectionSupportTest, BestMatchWithOtherRoutes) {
  // a and b share a person and a time, 1.4 + 1.1 = 2.5. c shares nothing with either of them.
  const TextKeyMap<SegmentConnectionProfile> profiles = {
      {"a", profile({"alic"}, {}, {"2024"}, {}, {})},
      {"b", profile({"alic"}, {}, {"2024"}, {}, {})},
      {"c", profile({}, {"jazz"}, {}, {}, {"jazz"})}};
  const std::vector<SegmentRoute> routes = {{"a", 1, false}, {"b", 1, false}, {"c", 1, false}};
  EXPECT_FLOAT_EQ(selected_connection_support("a", routes, &profiles.at("a"), profiles), 2.5f);
  // c is among the routes itself and would match its own profile with 0.9 + 0.5. The expected 0
  // shows that a segment does not support itself.
  EXPECT_FLOAT_EQ(selected_connection_support("c", routes, &profiles.at("c"), profiles), 0.0f);
  // A segment without a profile is passed as a null pointer and gets no support, even though its
  // id is in the map.
  EXPECT_FLOAT_EQ(selected_connection_support("a", routes, nullptr, profiles), 0.0f);
}

}  // namespace
}  // namespace kelvarin::segments::catalog
