/*
 * Checks how a segment catalog is put together in memory and how candidate segments are read from
 * it. from_parts takes segment ids, routing summaries and connection profiles, and derives term
 * counts, posting lists and typed evidence lists from them; from_segments obtains the summaries
 * and profiles from real segments first. Candidate lookups then read those derived lists under
 * fixed limits, with ties settled by id. Hand-made parts keep the expected numbers small enough to
 * work out, and only the last test starts from indexed records.
 */
#include "segments/catalog/catalog.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "query/temporal_context.hpp"
#include "segment_fixture.hpp"

namespace kelvarin::segments::catalog {
namespace {

using model::MemoryIndexSegment;

// Segments that carry only their ids (the catalog reads ids, positions and count from them).
std::vector<MemoryIndexSegment> ids_only(const std::vector<std::string>& ids) {
  std::vector<MemoryIndexSegment> segments(ids.size());
  for (size_t i = 0; i < ids.size(); ++i)
    segments[i].segment_id = ids[i];
  return segments;
}

// Zero padding makes text order agree with number order, s009 before s010, which the tests on ties
// and smallest ids depend on.
std::string id_of(int i) {
  return fmt::format("s{:03}", i);
}

// `count` segments where segment i holds `term` in `terms` with weight (i + 1) x step.
SegmentCatalog catalog_with_term(int count, const std::string& term, float step,
                                 int segments_total = -1) {
  // A negative total means that every segment holds the term. A total above count adds segments
  // without it, which the idf test needs.
  if (segments_total < 0) segments_total = count;
  std::vector<std::string> ids;
  SummaryMap summaries;
  ProfileMap profiles;
  for (int i = 0; i < segments_total; ++i) {
    ids.push_back(id_of(i));
    auto s = std::make_shared<SegmentRoutingSummary>();
    // With step 0.01, s000 gets 0.01 and s019 gets 0.20, so a higher number means a stronger
    // segment.
    if (i < count) s->terms[term] = static_cast<float>(i + 1) * step;
    summaries[id_of(i)] = s;
    profiles[id_of(i)] = std::make_shared<SegmentConnectionProfile>();
  }
  return SegmentCatalog::from_parts(ids_only(ids), summaries, profiles, 3);
}

TEST(SegmentCatalogTest, IdfOverSegments) {
  const SegmentCatalog four = catalog_with_term(1, "jazz", 1.0f, 4);
  // The value is ln((1 + segments) / (1 + segments with the term)) + 1. One of four gives ln(5/2)
  // + 1 = 1.916, and a term found nowhere gives ln(5/1) + 1 = 2.609.
  EXPECT_NEAR(four.idf("jazz"), std::log(5.0 / 2.0) + 1.0, 1e-6);
  EXPECT_NEAR(four.idf("jazz"), 1.916, 1e-3);
  EXPECT_NEAR(four.idf("absent"), std::log(5.0) + 1.0, 1e-6);
  EXPECT_NEAR(four.idf("absent"), 2.609, 1e-3);
  const SegmentCatalog none = SegmentCatalog::from_parts({}, {}, {}, 0);
  // Without segments the formula is ln(1/1) + 1, exactly 1, so there is no division by zero.
  EXPECT_EQ(none.idf("jazz"), 1.0f);
  EXPECT_EQ(none.idf(""), 1.0f);
}

TEST(SegmentCatalogTest, FromPartsPostingsPositionsAndIds) {
  auto a = std::make_shared<SegmentRoutingSummary>();
  a->terms = {{"jazz", 0.5f}, {"sax", 0.5f}};
  a->entities = {{"jazz", 1.0f}};
  auto b = std::make_shared<SegmentRoutingSummary>();
  b->topics = {{"jazz", 1.0f}};
  b->local_memory = {{"piano", 1.0f}};
  auto pa = std::make_shared<SegmentConnectionProfile>();
  pa->people = {"alice"};
  pa->times = {"2024-05-01"};
  auto pb = std::make_shared<SegmentConnectionProfile>();
  pb->people = {"alice", "bruno"};
  // The repeated b separates three rules: the segment count counts list entries (3), the ids are
  // sorted and unique, and the position is that of the last occurrence (2).
  const auto segments = ids_only({"b", "a", "b"});
  const SegmentCatalog c =
      SegmentCatalog::from_parts(segments, {{"a", a}, {"b", b}}, {{"a", pa}, {"b", pb}}, 9);

  EXPECT_EQ(c.generation, 9u);
  EXPECT_EQ(c.segment_count, 3u);
  EXPECT_EQ(c.segment_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.segment_positions, (TextKeyMap<uint64_t>{{"a", 1}, {"b", 2}}));
  // jazz is in two maps of a: one posting, one count.
  EXPECT_EQ(c.term_segment_counts, (TextKeyMap<uint64_t>{{"jazz", 2}, {"piano", 1}, {"sax", 1}}));
  EXPECT_EQ(c.term_to_segments.at("jazz"), (std::vector<std::string>{"a", "b"}));
  // Weights from the different maps add up. For a, the term gives 0.5 and the entity 1.0 x 1.8,
  // together 2.3; for b, the topic gives 1.0 x 1.2. The heavier posting comes first.
  const std::vector<WeightedPosting> jazz = {{"a", 0.5f + 1.8f}, {"b", 1.2f}};
  EXPECT_EQ(c.weighted_term_to_segments.at("jazz"), jazz);
  EXPECT_EQ(
      c.typed_evidence_to_segments,
      (TextKeyMap<IdList>{
          {"person:alice", {"a", "b"}}, {"person:bruno", {"b"}}, {"time:2024-05-01", {"a"}}}));
  // The same pointer comes back, so the catalog shares the summaries it is given instead of
  // copying them.
  EXPECT_EQ(c.summary("a"), a.get());
  EXPECT_EQ(c.summary("zzz"), nullptr);
}

TEST(SegmentCatalogTest, MissingSummaryGivesAnEmptyOneWithOneWarning) {
  const SegmentCatalog c = catalog_with_term(1, "jazz", 1.0f);
  ::testing::internal::CaptureStderr();
  const SegmentRoutingSummary& first = c.summary_or_empty("nope");
  const SegmentRoutingSummary& second = c.summary_or_empty("other");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(first.terms.empty() && first.entities.empty() && first.topics.empty() &&
              first.local_memory.empty());
  // Both missing ids get the same empty object, and only the first of them is named in the
  // warning.
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(err, "warning: segment catalog missing summary for nope\n");
  EXPECT_EQ(&c.summary_or_empty(id_of(0)), c.summary(id_of(0)));
}

TEST(SegmentCatalogTest, WeightedPostingsOrderEqualWeightsById) {
  std::vector<WeightedPosting> postings = {{"c", 0.5f},          {"a", 0.5f}, {"b", 0.7f},
                                           {"d", -0.0f},         {"e", 0.0f}, {"f", std::nanf("")},
                                           {"g", -std::nanf("")}};
  // Sorts by descending weight in the IEEE total order: positive NaN comes before all numbers, 0.0
  // before -0.0, and negative NaN last. Plain comparison would give NaN no consistent place. The
  // equal weights of a and c fall back to the id.
  sort_weighted_postings(postings);
  std::vector<std::string> order;
  for (const auto& [id, weight] : postings)
    order.push_back(id);
  EXPECT_EQ(order, (std::vector<std::string>{"f", "b", "a", "c", "e", "d", "g"}));
}

TEST(SegmentCatalogTest, BoundedCandidatesReadSixteenPostingsPerTerm) {
  // 20 segments hold the term, s019 strongest: only the 16 strongest count.
  const SegmentCatalog c = catalog_with_term(20, "jazz", 0.01f);
  const std::vector<std::string> ids = c.bounded_candidate_segment_ids({"jazz", "absent"});
  // The postings kept run from s019 (0.20) down to s004 (0.05); s000 to s003 are beyond the limit.
  // The term absent adds nothing and is no error.
  ASSERT_EQ(ids.size(), 16u);
  EXPECT_EQ(ids.front(), id_of(19));
  EXPECT_EQ(ids.back(), id_of(4));
  EXPECT_TRUE(c.bounded_candidate_segment_ids({"absent"}).empty());
  EXPECT_TRUE(
      SegmentCatalog::from_parts({}, {}, {}, 0).bounded_candidate_segment_ids({"x"}).empty());
}

TEST(SegmentCatalogTest, BoundedCandidatesKeepSixtyFourWithTiesById) {
  // 70 segments, each holding its own term t{i} with weight 1 and the shared term with 1.
  std::vector<std::string> ids;
  SummaryMap summaries;
  ProfileMap profiles;
  TermSet query;
  for (int i = 0; i < 70; ++i) {
    ids.push_back(id_of(i));
    auto s = std::make_shared<SegmentRoutingSummary>();
    s->terms["t" + std::to_string(i)] = 1.0f;
    summaries[id_of(i)] = s;
    profiles[id_of(i)] = std::make_shared<SegmentConnectionProfile>();
    query.insert("t" + std::to_string(i));
  }
  const SegmentCatalog c = SegmentCatalog::from_parts(ids_only(ids), summaries, profiles, 1);
  // Every term has a single posting, so the limit of sixteen per term never applies and only the
  // overall limit of 64 does. All scores are equal, so the ids decide: s064 to s069 drop out.
  const std::vector<std::string> found = c.bounded_candidate_segment_ids(query);
  ASSERT_EQ(found.size(), 64u);
  EXPECT_EQ(found.front(), id_of(0));
  EXPECT_EQ(found.back(), id_of(63));
}

TEST(SegmentCatalogTest, TypedCandidatesTakeSixteenSmallestIdsPerKey) {
  std::vector<std::string> ids;
  SummaryMap summaries;
  ProfileMap profiles;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(id_of(i));
    summaries[id_of(i)] = std::make_shared<SegmentRoutingSummary>();
    auto p = std::make_shared<SegmentConnectionProfile>();
    p->people = {"alice"};
    // s019 is too late in id order to be chosen under person:alice, so it can only get in through
    // this second key.
    if (i == 19) p->objects = {"ticket"};
    profiles[id_of(i)] = p;
  }
  const SegmentCatalog c = SegmentCatalog::from_parts(ids_only(ids), summaries, profiles, 1);
  SegmentConnectionProfile query;
  query.people = {"alice"};
  query.subjects = {"alice"};  // subject:alice is no key
  TermSet expected;
  for (int i = 0; i < 16; ++i)
    expected.insert(id_of(i));
  EXPECT_EQ(c.typed_candidate_segment_ids(query), expected);
  query.objects = {"ticket"};
  // The limit holds for each key and the results are united, so the set grows to 17 instead of
  // staying at 16.
  expected.insert(id_of(19));
  EXPECT_EQ(c.typed_candidate_segment_ids(query), expected);
  EXPECT_EQ(typed_evidence_keys(*profiles.at(id_of(19))),
            (TermSet{"object:ticket", "person:alice"}));
}

TEST(SegmentCatalogTest, FromSegmentsBuildsEverySummaryAndProfile) {
  std::vector<MemoryIndexSegment> segments;
  for (int g = 0; g < 6; ++g) {
    std::vector<records::DocRecord> members;
    for (auto& r : testing::corpus()) {
      if (r.group_id == "g" + std::to_string(g)) members.push_back(r);
    }
    segments.push_back(testing::segment("g" + std::to_string(g), members));
  }
  const SegmentCatalog c = SegmentCatalog::from_segments(segments, 4);
  EXPECT_EQ(c.segment_count, 6u);
  ASSERT_EQ(c.summaries.size(), 6u);
  // The profiles in the catalog belong to no particular query, so the expected ones are computed
  // with an empty temporal context.
  const kelvarin::query::TemporalQueryContext empty;
  for (const MemoryIndexSegment& s : segments) {
    EXPECT_EQ(*c.summaries.at(s.segment_id), SegmentRoutingSummary::from_index(*s.index));
    EXPECT_EQ(*c.connection_profiles.at(s.segment_id), segment_connection_profile(s, empty));
  }
  // Keys built from records are in stemmed form, such as saxophon and person:alic, so a lookup has
  // to use the same form.
  EXPECT_EQ(c.term_to_segments.at("saxophon"), std::vector<std::string>{"g0"});
  EXPECT_EQ(c.typed_evidence_to_segments.at("person:alic"), std::vector<std::string>{"g0"});
  // A second build from the same segments must be equal in every compared field.
  EXPECT_EQ(c, SegmentCatalog::from_segments(segments, 4));
}

}  // namespace
}  // namespace kelvarin::segments::catalog
