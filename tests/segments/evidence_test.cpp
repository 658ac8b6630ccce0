/*
 * Checks how query terms, results and records are weighed against the segments that routing has
 * chosen. The functions work from their arguments: segments, a catalog or an index on one side,
 * the query's terms or time context on the other. They tell which query terms the routed segments
 * hold, which words a result can vouch for, how well a record's date fits the query, and which
 * further words the postings of the query terms suggest. The last of these adds to a candidate
 * table owned by the caller, so contributions from several documents pile up there.
 */
#include "segments/query/evidence.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "index/memory_index_access.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/search_results.hpp"
#include "query/temporal_context.hpp"
#include "segment_fixture.hpp"
#include "segments/catalog/catalog.hpp"
#include "segments/model/route.hpp"

namespace kelvarin::segments::query {
namespace {

using catalog::TermSet;
using kelvarin::query::TemporalQueryContext;
using kelvarin::query::TemporalQueryHint;
using model::SegmentRoute;
using records::DocRecord;

TEST(SelectedQueryTermsTest, CoveredByTheRoutedSegments) {
  const auto segments = testing::corpus_segments();
  const auto c = catalog::SegmentCatalog::from_segments(segments, 1);
  const TermSet terms = {"saxophon", "glacier", "absent"};
  struct Case {
    std::string name;
    std::vector<SegmentRoute> routes;
    TermSet expected;
  };
  // g0 holds "saxophon" and g3 "glacier". The answer is the union over the routes, whatever their
  // order or score, and a route whose id matches no segment is passed over without an error.
  const std::vector<Case> cases = {
      {"no routes", {}, {}},
      {"routes outside the snapshot", {{"elsewhere", 1.0f, false}, {"g9", 0.5f, false}}, {}},
      {"one segment", {{"g0", 1.0f, false}}, {"saxophon"}},
      {"two segments", {{"g3", 0.2f, false}, {"g0", 1.0f, false}}, {"glacier", "saxophon"}},
      {"a segment holding none", {{"g1", 1.0f, false}}, {}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(selected_query_terms(terms, k.routes, segments, c), k.expected) << k.name;
  }
  // Reuses the two-segment case by its index, where terms would be found, so the empty answer is
  // due to the empty term set. A case inserted before it would shift the index.
  EXPECT_TRUE(selected_query_terms({}, cases[3].routes, segments, c).empty());
}

TEST(ResultEvidenceTermsTest, ResultFieldsAndTheRecord) {
  const auto segments = testing::corpus_segments();
  index::model::SearchResult result;
  result.doc_id = "doc-00";  // in g0
  // Result fields are plain text and are reduced to keys: "Running shoes" gives run and shoe,
  // "weekend trips" gives weekend and trip. The other six words in the loop come from the record
  // of doc-00, looked up in the segment by doc_id.
  result.matched_terms = {"Running shoes"};
  result.probable_topic = "weekend trips";
  const TermSet with_record = result_evidence_terms(result, segments[0]);
  for (const char* term : {"run", "shoe", "weekend", "trip", "saxophon", "alic", "jazz", "concert",
                           "week", "yesterday"}) {
    EXPECT_TRUE(with_record.contains(term)) << term;
  }
  // The same result against a segment without its record: its own fields only.
  EXPECT_EQ(result_evidence_terms(result, segments[1]),
            (TermSet{"run", "shoe", "trip", "weekend"}));
}

TEST(ResultTemporalScoreTest, DateFitAndHint) {
  auto dated = [](std::string id, std::optional<std::string> timestamp, bool temporal_terms) {
    DocRecord r = testing::record(std::move(id));
    r.timestamp = std::move(timestamp);
    if (temporal_terms) r.temporal_terms = {"yesterday"};
    return r;
  };
  // The plus and minus ids give the distance in days from 2024-05-10, the query date in most
  // cases; plus25, for instance, is 2024-06-04.
  const auto s = testing::light_segment(
      "s", {dated("plus3", "2024-05-13", true), dated("same", "2024-05-10T08:00:00Z", true),
            dated("plus1", "2024-05-11", true), dated("minus20", "2024-04-20", true),
            dated("undated", std::nullopt, true), dated("bare", "05/10/2024 x", false),
            dated("plain", "2024-05-10", false), dated("plus25", "2024-06-04", false)});
  auto context = [](std::optional<TemporalQueryHint> hint, std::optional<std::string> anchor,
                    uint64_t window = 7) {
    TemporalQueryContext c;
    c.explicit_temporal = hint.has_value();
    c.time_hint = hint;
    c.anchor_date = std::move(anchor);
    c.window_days = window;
    return c;
  };
  const auto present = context(TemporalQueryHint::Present, "2024-05-10");
  const auto past = context(TemporalQueryHint::Past, "2024-05-10");
  TemporalQueryContext span_end;
  // Neither an anchor date nor the explicit flag is set here: the end of the window alone has to
  // serve as the query date.
  span_end.window_end = "2024-05-10";
  TemporalQueryContext explicit_no_date;
  explicit_no_date.explicit_temporal = true;
  struct Case {
    std::string name;
    std::string doc_id;
    TemporalQueryContext context;
    float expected;
  };
  // The parts are added: 0.4 for temporal terms in the record, a closeness of 1 - days / window
  // that stops at 0, and 0.4 when the date lies on the side the hint asks for. plus3 with the
  // present hint gets 0.4 + 4/7 + 0.4. The past hint accepts the same day too, and still rewards
  // minus20, whose closeness is 0. Without a readable date only the temporal terms count.
  const std::vector<Case> cases = {
      {"no time in the query", "plus3", TemporalQueryContext{}, 0.0f},
      {"record not in the segment", "missing", present, 0.0f},
      {"present, three days after", "plus3", present, 0.4f + (1.0f - 3.0f / 7.0f) + 0.4f},
      {"past, same day", "same", past, 0.4f + 1.0f + 0.4f},
      {"past, a day later", "plus1", past, 0.4f + (1.0f - 1.0f / 7.0f)},
      {"past, outside the window before", "minus20", past, 0.4f + 0.4f},
      {"present, outside the window", "minus20", present, 0.4f},
      {"no timestamp, temporal terms", "undated", present, 0.4f},
      {"no timestamp, temporal terms, past", "undated", past, 0.4f},
      {"unreadable timestamp, no temporal terms", "bare", present, 0.0f},
      {"no query date", "plain", explicit_no_date, 0.2f},
      {"window end as the date, no hint", "plus1", span_end, 0.4f + (1.0f - 1.0f / 7.0f)},
      {"window 0 counts as 1", "plus1", context(TemporalQueryHint::Present, "2024-05-10", 0),
       0.4f + 0.0f + 0.4f},
      {"mixed within four windows", "plus25", context(TemporalQueryHint::Mixed, "2024-05-10"),
       0.2f},
      {"mixed beyond four windows", "plus25", context(TemporalQueryHint::Mixed, "2024-05-01"),
       0.0f},
  };
  // For the mixed hint four windows of 7 days make 28: plus25 is 25 days from 2024-05-10 and gets
  // 0.2, but 34 days from 2024-05-01 and gets nothing.
  for (const Case& k : cases) {
    EXPECT_FLOAT_EQ(result_temporal_score(k.doc_id, s, k.context), k.expected) << k.name;
  }
  // A rounded literal, 0.4 + 0.5714 + 0.4, pins the value itself as well as the formula written in
  // the table.
  EXPECT_NEAR(result_temporal_score("plus3", s, present), 1.371f, 1e-3);
}

// doc-24 has the highest number of the five but day 5, so its date must come second: the order is
// by date, not by document.
TEST(SegmentDatesTest, DistinctSortedDates) {
  const auto segments = testing::corpus_segments();
  std::vector<std::string> dates;
  for (const auto& d : segment_dates(segments[0]))
    dates.push_back(d.to_string());
  // g0 holds doc-00, 06, 12, 18, 24: days 1, 7, 13, 19, 5.
  EXPECT_EQ(dates, (std::vector<std::string>{"2024-05-01", "2024-05-05", "2024-05-07", "2024-05-13",
                                             "2024-05-19"}));
}

TEST(LocalFrequencyCandidatesTest, FirstSixtyFourPostingsOverDocumentFrequency) {
  index::model::MemoryIndex idx;
  index::model::MemoryIndexTables& tables = index::model::MemoryIndexTestAccess::tables(idx);
  index::model::PostingList postings;
  records::DocMap docs;
  for (int i = 0; i < 100; ++i) {
    DocRecord r = testing::record(fmt::format("d{:03}", i));
    r.important_terms = {testing::term("saxophone", 0.5f), testing::term("jazz", 0.9f),
                         testing::term("", 0.9f), testing::term("faint", 0.01f)};
    if (i == 80) r.important_terms.push_back(testing::term("late", 1.0f));
    if (i == 0) r.important_terms.push_back(testing::term("unscored", std::nanf("")));
    // The posting is made while r still has its id; the record is moved into the map right after.
    postings.push_back({tables.posting_number(r.doc_id), 1.0f});
    docs.emplace(r.doc_id, std::move(r));
  }
  tables.heavy->docs = index::model::DocTable(std::move(docs));
  // "jazz" receives its own copy of all 100 postings before the list is cut to the two that
  // "blues" gets.
  tables.term_to_docs["jazz"] = postings;
  postings.resize(2);
  tables.term_to_docs["blues"] = postings;

  catalog::EnrichmentCandidates candidates;
  add_local_frequency_candidates(candidates, idx, {});
  EXPECT_TRUE(candidates.empty());

  // "unposted" has no posting list and must simply add nothing.
  add_local_frequency_candidates(candidates, idx, {"jazz", "unposted"});
  // Only the first 64 of 100 postings, each contribution divided by 100.
  EXPECT_EQ(candidates.size(), 3u);
  // A score that is not a number counts as the 0.1 floor.
  EXPECT_FLOAT_EQ(candidates.at("unscored").weight, 0.55f * 0.1f / 100.0f);
  // Added up 64 times, about 0.176 in all, because a running float sum can round differently from
  // a single product.
  float expected = 0.0f;
  for (int i = 0; i < 64; ++i)
    expected += 0.55f * 0.5f / 100.0f;
  EXPECT_FLOAT_EQ(candidates.at("saxophone").weight, expected);
  EXPECT_EQ(candidates.at("saxophone").labels, TermSet{"local_frequency"});
  float faint = 0.0f;
  for (int i = 0; i < 64; ++i)
    faint += 0.55f * 0.1f / 100.0f;  // scored below 0.1: counts as 0.1
  EXPECT_FLOAT_EQ(candidates.at("faint").weight, faint);
  EXPECT_FALSE(candidates.contains("late"));  // its document is the 81st posting
  EXPECT_FALSE(candidates.contains("jazz"));  // a query term
  EXPECT_FALSE(candidates.contains(""));

  // A second term adds to the same table; "jazz" is no query term this time.
  catalog::EnrichmentCandidates blues;
  // Two postings of 0.55 × 0.9 / 2 each give 0.495. The divisor is the length of the term's own
  // posting list, here 2 and not 100.
  add_local_frequency_candidates(blues, idx, {"blues"});
  EXPECT_FLOAT_EQ(blues.at("jazz").weight, 2 * (0.55f * 0.9f / 2.0f));
}

}  // namespace
}  // namespace kelvarin::segments::query
