/*
 * Checks how a prepared query turns a question and a reference date into anchor dates, windows and
 * filter settings, and how it then treats superseded documents. The date tests compare the query's
 * own accessors with the temporal context built from it, including the one case where they differ
 * on purpose, a session anchor. Some tests start from question text, others hand over a ready-made
 * analysis to reach values directly. The last two use a small relation store in which one document
 * replaces another, first to narrow an allow-list and then to annotate search results. A fixed
 * clock keeps "today" constant throughout.
 */
#include "query/query_plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "facts/semantic_relations/documents.hpp"
#include "facts/semantic_relations/store.hpp"
#include "index/model/search_results.hpp"
#include "index/semantic_results.hpp"
#include "query/query_semantics/analysis.hpp"

namespace kelvarin::query::query_plan {
namespace {

using index::model::SearchResult;
using query::DocIdSet;
using query::TemporalQueryContext;
using query::TemporalQueryHint;
using query::query_semantics::QueryAnalysis;
using query::query_semantics::QueryTemporal;
using query::query_semantics::QueryTimeHint;

// "Today" for every test here: 2030-01-15 in UTC.
class PreparedQueryTest : public ::testing::Test {
 protected:
  // The value is midnight UTC, 21929 whole days after the Unix epoch. The clock must stay declared
  // before the override that refers to it: members are built in declaration order and destroyed in
  // reverse, so the override ends while its clock still exists.
  common::clock::FixedClock clock_{common::clock::from_unix_seconds(1894665600)};
  common::clock::ScopedClockOverride use_{clock_};
};

// Meant for literals known to be valid, since the parse result is unwrapped without a check.
Date date(const char* text) {
  return Date::parse(text).value();
}

std::optional<std::pair<Date, Date>> window(const char* first, const char* last) {
  return std::pair(date(first), date(last));
}

// Renders an absent value as "none", which lets the tables use plain strings and makes a failed
// comparison readable.
std::string shown(const std::optional<std::pair<Date, Date>>& w) {
  return w ? w->first.to_string() + ".." + w->second.to_string() : "none";
}

std::string shown(const std::optional<std::string>& text) {
  return text.value_or("none");
}

// Rows without a usable reference date count from this day, so if this test fails, their failures
// say little about the query code.
TEST_F(PreparedQueryTest, TodayIsFixed) {
  EXPECT_EQ(common::date::today_utc().to_string(), "2030-01-15");
}

TEST_F(PreparedQueryTest, WorksOutTheDates) {
  struct Case {
    const char* query;
    std::optional<std::string> reference;
    const char* anchor_date;  // "none" when absent
    const char* window_start;
    const char* window_end;
    std::optional<std::pair<Date, Date>> anchor_window;
    bool hard_temporal_filter;
  };
  // A single day gets an anchor window of seven days on either side: May 9 gives May 2 to May 16.
  // A stretch such as "past 3 days" uses its own start and end as the anchor window, and only
  // those rows switch on the hard filter. May 10, 2024 is itself a Friday, and "last friday" from
  // there means May 3, a full week back.
  const Case cases[] = {
      {"what did I do yesterday", "2024-05-10", "2024-05-09", "none", "none",
       window("2024-05-02", "2024-05-16"), false},
      {"how many runs in the past 3 days", "2024-05-10", "2024-05-10", "2024-05-07", "2024-05-10",
       window("2024-05-07", "2024-05-10"), true},
      // A reference that is no date means today.
      {"how many runs in the past 3 days", "not a date", "2030-01-15", "2030-01-12", "2030-01-15",
       window("2030-01-12", "2030-01-15"), true},
      {"what did I do yesterday", std::nullopt, "2030-01-14", "none", "none",
       window("2030-01-07", "2030-01-21"), false},
      // Reference dates are read from their first 10 bytes, "/" as "-".
      {"what did I do yesterday", "2024/05/10T08:00:00Z", "2024-05-09", "none", "none",
       window("2024-05-02", "2024-05-16"), false},
      // A stretch ahead of the reference: the anchor date is its later end.
      {"what is planned over the next week", "2024-05-10", "2024-05-17", "2024-05-10", "2024-05-17",
       window("2024-05-10", "2024-05-17"), true},
      {"what did I do last friday", "2024-05-10", "2024-05-03", "none", "none",
       window("2024-04-26", "2024-05-10"), false},
      // A question word is a temporal record the resolver reads nothing from.
      {"When did we move?", "2024-05-10", "none", "none", "none", std::nullopt, false},
      {"what did I do", "2024-05-10", "none", "none", "none", std::nullopt, false},
      // An impossible session anchor is none at all.
      {"what about that? [temporal anchor: 2024-02-30]", "2024-05-10", "none", "none", "none",
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Rows without a reference take the constructor that has no date argument, which falls back on
    // the fixed clock.
    const PreparedQuery q =
        c.reference ? PreparedQuery::new_at(c.query, *c.reference) : PreparedQuery::new_(c.query);
    SCOPED_TRACE(c.query + std::string(" @ ") + c.reference.value_or("today"));
    // The reference comes back exactly as given, even "not a date"; falling back to today affects
    // only the dates worked out from it.
    EXPECT_EQ(q.reference_date(), c.reference);
    EXPECT_EQ(shown(q.anchor_date()), c.anchor_date);
    EXPECT_EQ(shown(q.window_start()), c.window_start);
    EXPECT_EQ(shown(q.window_end()), c.window_end);
    EXPECT_EQ(shown(q.anchor_window()), shown(c.anchor_window));
    EXPECT_EQ(q.analysis(), query::query_semantics::analyze_query(c.query));

    // For these questions the context must repeat what the accessors say. The hard filter can be
    // seen only here.
    const TemporalQueryContext context = q.temporal_context();
    EXPECT_EQ(shown(context.anchor_date), c.anchor_date);
    EXPECT_EQ(shown(context.window_start), c.window_start);
    EXPECT_EQ(shown(context.window_end), c.window_end);
    EXPECT_EQ(shown(context.anchor_window), shown(c.anchor_window));
    EXPECT_EQ(context.hard_temporal_filter, c.hard_temporal_filter);
    // Building the context sets no document restriction; these pointers stay null.
    EXPECT_TRUE(context.allowed_doc_ids == nullptr);
    EXPECT_TRUE(context.allowed_doc_bitmap == nullptr);
    EXPECT_TRUE(context.segment_allowed_docs == nullptr);
  }
}

// An anchor is dropped as a whole when its seven-day margin would start before the first
// representable date, even if the anchor day itself exists. Six days after the first date is
// therefore too early, and seven is the first that works.
TEST_F(PreparedQueryTest, AnchorsOutsideTheCalendarGiveNoDates) {
  const Date reference = date("2024-05-10");
  struct Case {
    int64_t days_after_first;  // where "N days ago" puts the anchor
    bool dated;
  };
  const Case cases[] = {{3, false}, {6, false}, {7, true}, {8, true}};
  for (const Case& c : cases) {
    // Counts back from the reference: the full distance to the first date, less the offset, so
    // that "N days ago" lands exactly that many days after it.
    const int64_t n = (reference - Date::min()) - c.days_after_first;
    const std::string query = "what happened " + std::to_string(n) + " days ago";
    const PreparedQuery q = PreparedQuery::new_at(query, "2024-05-10");
    // The phrase is still recognised as temporal; only the dates are missing.
    ASSERT_TRUE(q.analysis().temporal.has_value()) << query;
    EXPECT_EQ(q.anchor_date().has_value(), c.dated) << query;
    EXPECT_EQ(q.anchor_window().has_value(), c.dated) << query;
    EXPECT_FALSE(q.window_start().has_value()) << query;
    EXPECT_FALSE(q.window_end().has_value()) << query;
    if (c.dated) {
      // With an offset of 7 the window opens on the first date itself, with 8 one day later.
      EXPECT_EQ(q.anchor_window()->first, Date::min().plus_days(c.days_after_first - 7).value());
    }
  }
}

TEST_F(PreparedQueryTest, SessionAnchorsDateTheContextOnly) {
  // The bracketed text holds two time expressions, "yesterday" and the anchor. The anchor wins:
  // the context is dated May 1, not May 9, the day before the reference.
  const PreparedQuery q = PreparedQuery::new_at(
      "what about that? [previously asked: what did we do yesterday; temporal anchor: 2024-05-01]",
      "2024-05-10");
  ASSERT_TRUE(q.analysis().temporal.has_value());
  EXPECT_EQ(q.analysis().temporal->source, "session-anchor");
  // The accessors stay empty for a session anchor, so code that needs this date has to read it
  // from the context.
  EXPECT_FALSE(q.anchor_date().has_value());
  EXPECT_FALSE(q.anchor_window().has_value());

  const TemporalQueryContext c = q.temporal_context();
  EXPECT_EQ(c.anchor_date, "2024-05-01");
  EXPECT_EQ(shown(c.anchor_window), "2024-04-24..2024-05-08");
  EXPECT_FALSE(c.window_start.has_value());
  EXPECT_FALSE(c.window_end.has_value());
  EXPECT_FALSE(c.hard_temporal_filter);
  // The question counts as explicitly temporal, yet without a start and end there is no hard
  // filter.
  EXPECT_TRUE(c.explicit_temporal);
}

// An analysis with a session-anchor record resolved at `resolved_at`.
QueryAnalysis session_analysis(std::optional<std::string> resolved_at) {
  QueryAnalysis a;
  a.original_query = "temporal anchor: x";
  // The resolved text is the only part that varies between the rows below.
  a.temporal = QueryTemporal{"temporal anchor: x", std::move(resolved_at), "session-anchor"};
  return a;
}

TEST_F(PreparedQueryTest, ReadsSessionAnchorTexts) {
  struct Case {
    std::optional<std::string> resolved_at;
    const char* anchor_date;
    const char* anchor_window;
  };
  // The window is computed from the first 10 bytes, while the anchor date keeps the full text,
  // time or trailing character included. If those bytes give no valid date, both are absent. The
  // slash form is refused here although reference dates accept it.
  const Case cases[] = {
      {"2024-05-01", "2024-05-01", "2024-04-24..2024-05-08"},
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z", "2024-04-24..2024-05-08"},  // kept whole
      {"2024-05-01é", "2024-05-01é", "2024-04-24..2024-05-08"},
      {"2024-5-1", "none", "none"},    // shorter than 10 bytes
      {"2024-05-1é", "none", "none"},  // the 11th byte is inside a character
      {"2024/05/01", "none", "none"},  // no "/" here
      {"2024-02-30", "none", "none"},
      {"-262143-01-03", "none", "none"},  // 10 bytes "-262143-01" do not read
      {std::nullopt, "none", "none"},
  };
  for (const Case& c : cases) {
    const TemporalQueryContext context =
        PreparedQuery::build(session_analysis(c.resolved_at), "2024-05-10").temporal_context();
    EXPECT_EQ(shown(context.anchor_date), c.anchor_date) << shown(c.resolved_at);
    EXPECT_EQ(shown(context.anchor_window), c.anchor_window) << shown(c.resolved_at);
    // This follows from having a temporal record at all, so it holds even where the date cannot be
    // read.
    EXPECT_TRUE(context.explicit_temporal);
  }
}

TEST_F(PreparedQueryTest, WindowDaysAndTimeHints) {
  struct Case {
    std::optional<QueryTimeHint> hint;
    std::uint64_t window_days;
    std::optional<TemporalQueryHint> context_hint;
  };
  // Without a hint the width is 7 days. Present and Mixed share 30, so the width alone does not
  // tell which hint was set.
  const Case cases[] = {
      {std::nullopt, 7, std::nullopt},
      {QueryTimeHint::Past, 365, TemporalQueryHint::Past},
      {QueryTimeHint::Present, 30, TemporalQueryHint::Present},
      {QueryTimeHint::Ongoing, 14, TemporalQueryHint::Ongoing},
      {QueryTimeHint::Mixed, 30, TemporalQueryHint::Mixed},
  };
  for (const Case& c : cases) {
    QueryAnalysis with_temporal;
    with_temporal.original_query = "what did I do yesterday";
    with_temporal.temporal = QueryTemporal{"yesterday", std::nullopt, "fuzzydate"};
    with_temporal.time_hint = c.hint;
    // The record has no resolved date of its own; this part looks only at the width, the hint and
    // the explicit flag.
    const TemporalQueryContext a =
        PreparedQuery::build(with_temporal, "2024-05-10").temporal_context();
    EXPECT_EQ(a.window_days, c.window_days);
    EXPECT_EQ(a.time_hint, c.context_hint);
    EXPECT_TRUE(a.explicit_temporal);

    // Without a temporal record the hint still sets the width, but is not passed on.
    QueryAnalysis without = with_temporal;
    // Only the record is removed; the question text and the hint stay as they were.
    without.temporal.reset();
    const TemporalQueryContext b = PreparedQuery::build(without, "2024-05-10").temporal_context();
    EXPECT_EQ(b.window_days, c.window_days);
    EXPECT_FALSE(b.time_hint.has_value());
    EXPECT_FALSE(b.explicit_temporal);
    // The question still says "yesterday", but the dates depend on the temporal record, so without
    // one there is no anchor.
    EXPECT_FALSE(b.anchor_date.has_value());
  }
}

TEST_F(PreparedQueryTest, ContextCarriesTheAnalysisIntents) {
  // One question carries both a quantity and a period: "three" becomes a minimum of 3 distinct
  // objects, and "past two weeks" a window of 14 days, April 26 to May 10.
  const PreparedQuery q =
      PreparedQuery::new_at("I attended three weddings in the past two weeks", "2024-05-10");
  const TemporalQueryContext c = q.temporal_context();
  EXPECT_EQ(c.evidence_requirements, q.analysis().evidence_requirements);
  EXPECT_EQ(c.evidence_requirements.minimum_distinct_objects, 3u);
  EXPECT_EQ(c.query_routing_intent, q.analysis().query_routing_intent);
  EXPECT_EQ(c.window_start, "2024-04-26");
  EXPECT_EQ(c.window_end, "2024-05-10");

  // Needs no time expression: the routing intent reaches the context from the analysis alone.
  const PreparedQuery count = PreparedQuery::new_("How many books did I buy?");
  EXPECT_EQ(count.temporal_context().query_routing_intent,
            query::query_semantics::QueryRoutingIntent::Count);
}

// Postgres (a) superseded by MySQL (b); c has no claim and so no state.
facts::semantic_relations::SemanticRelationStore storage_relations() {
  using facts::semantic_relations::Doc;
  const std::vector<records::source::SourceDocument> documents = {
      Doc{"a", "We use Postgres for storage.", "", "2024-01-01"}.make(),
      Doc{"b", "We now use MySQL for storage, no longer Postgres.", "", "2024-03-01"}.make(),
      Doc{"c", "Lunch at noon.", "", "2024-02-01"}.make(),
  };
  auto built = facts::semantic_relations::SemanticRelationStore::try_from_documents(documents, {});
  // The fatal gtest assertions cannot be used in a function that returns a value, so a failed
  // build is reported here without leaving the helper.
  EXPECT_TRUE(built.ok()) << built.error().message();
  return std::move(built).value();
}

TEST_F(PreparedQueryTest, SemanticAllowListHoldsBackSupersededCandidates) {
  const facts::semantic_relations::SemanticRelationStore relations = storage_relations();
  // Confirms the premise of the table: a is the only superseded document. If this changed, the
  // expected lists below would no longer mean anything.
  ASSERT_EQ(relations.superseded_document_ids(), std::vector<std::string_view>{"a"});
  const facts::semantic_relations::SemanticRelationStore empty;
  using Ids = std::vector<std::string_view>;
  struct Case {
    std::string name;
    std::string query;
    const facts::semantic_relations::SemanticRelationStore* store;
    std::optional<DocIdSet> allowed;
    Ids candidates;
    // No list and an empty list are different results: the first places no restriction, the second
    // admits no document.
    std::optional<DocIdSet> expected;
  };
  // A new list is made only when a superseded document is among the candidates. It then holds the
  // remaining candidates, cut down to the caller's list if there is one: candidates a, b, c with a
  // list of a, c, zz leave just c. In the other cases the caller's list comes back untouched,
  // including ids such as zz that are not candidates, and a missing list stays missing.
  const std::vector<Case> cases = {
      {"one superseded candidate, no caller list", "storage", &relations, std::nullopt,
       Ids{"b", "a", "c"}, DocIdSet{"b", "c"}},
      {"intersected with the caller's list", "storage", &relations, DocIdSet{"a", "c", "zz"},
       Ids{"a", "b", "c"}, DocIdSet{"c"}},
      {"an empty caller list stays empty", "storage", &relations, DocIdSet{}, Ids{"a", "b"},
       DocIdSet{}},
      {"no superseded candidate keeps the caller's list", "storage", &relations,
       DocIdSet{"b", "zz"}, Ids{"b", "c"}, DocIdSet{"b", "zz"}},
      {"no superseded candidate and no list", "storage", &relations, std::nullopt, Ids{"b", "c"},
       std::nullopt},
      {"no candidates", "storage", &relations, DocIdSet{"a"}, Ids{}, DocIdSet{"a"}},
      {"a historical question sees everything", "what changed for storage", &relations,
       std::nullopt, Ids{"a", "b"}, std::nullopt},
      {"historical keeps the caller's list", "what changed for storage", &relations, DocIdSet{"a"},
       Ids{"a", "b"}, DocIdSet{"a"}},
      {"an empty store", "storage", &empty, DocIdSet{"a"}, Ids{"a", "b"}, DocIdSet{"a"}},
      {"candidates the store does not know", "storage", &relations, std::nullopt, Ids{"x", "a"},
       DocIdSet{"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PreparedQuery q = PreparedQuery::new_(c.query);
    EXPECT_EQ(q.semantic_allowed_doc_ids(c.allowed, *c.store, c.candidates), c.expected);
  }
}

TEST_F(PreparedQueryTest, AnnotationFillsTheSemanticStateAndCutsToTheLimit) {
  const facts::semantic_relations::SemanticRelationStore relations = storage_relations();
  // Builds new hits on each call, so results annotated for one case cannot affect the next.
  const auto hits = [] {
    std::vector<SearchResult> out;
    for (const char* id : {"b", "a", "c", "zz"}) {
      SearchResult h;
      h.doc_id = id;
      out.push_back(h);
    }
    // Stale relation fields from elsewhere are overwritten, also for a document without state.
    out[3].semantic_status = facts::semantic_relations::SemanticStatus::Conflicted;
    out[3].superseded_by = "b";
    out[3].relation_confidence = 0.5f;
    out[3].relation_evidence = {"old"};
    return out;
  };
  const facts::semantic_relations::DocumentSemanticState a = relations.document_state("a");
  // Fixes the stored status of a, so that a different status in the historical case can only come
  // from the question.
  ASSERT_EQ(a.status, facts::semantic_relations::SemanticStatus::Superseded);

  struct Case {
    std::string name;
    std::string query;
    size_t limit;
    std::vector<std::string> ids;
    // Left empty where the limit removes a from the results, since nothing is compared then.
    std::optional<facts::semantic_relations::SemanticStatus> a_status;
  };
  // The historical wording changes the status reported for a from Superseded to Historical. The
  // hits and their order stay the same, so annotating does not filter out superseded documents.
  const std::vector<Case> cases = {
      {"ordinary question",
       "storage",
       10,
       {"b", "a", "c", "zz"},
       facts::semantic_relations::SemanticStatus::Superseded},
      {"historical question",
       "what changed for storage",
       10,
       {"b", "a", "c", "zz"},
       facts::semantic_relations::SemanticStatus::Historical},
      {"cut to the limit in order",
       "storage",
       2,
       {"b", "a"},
       facts::semantic_relations::SemanticStatus::Superseded},
      {"limit 0", "storage", 0, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SearchResult> out = index::semantic_results::annotate_semantic_results(
        PreparedQuery::new_(c.query), hits(), relations, c.limit);
    std::vector<std::string> ids;
    for (const SearchResult& h : out)
      ids.push_back(h.doc_id);
    // Comparing the ids in order shows that the limit keeps the front of the list and that nothing
    // is re-ranked.
    ASSERT_EQ(ids, c.ids);
    for (const SearchResult& h : out) {
      SCOPED_TRACE(h.doc_id);
      const facts::semantic_relations::DocumentSemanticState state =
          relations.document_state(h.doc_id);
      // Only a has a status that depends on the question; the other hits must show exactly what
      // the store holds, which for c and zz is no status.
      EXPECT_EQ(h.semantic_status, h.doc_id == "a" ? c.a_status : state.status);
      EXPECT_EQ(h.superseded_by, state.superseded_by);
      EXPECT_EQ(h.relation_confidence, state.relation_confidence);
      EXPECT_EQ(h.relation_evidence, state.relation_evidence);
    }
  }
  // The fields come from the store: a is superseded by b with its reasons; zz has nothing.
  const std::vector<SearchResult> out = index::semantic_results::annotate_semantic_results(
      PreparedQuery::new_("storage"), hits(), relations, 4);
  // A limit of 4 keeps every hit, so index 1 is a and index 3 is zz, the one that arrived with
  // stale fields.
  EXPECT_EQ(out[1].superseded_by, "b");
  EXPECT_FALSE(out[1].relation_evidence.empty());
  EXPECT_EQ(out[3].semantic_status, std::nullopt);
  EXPECT_EQ(out[3].superseded_by, std::nullopt);
  EXPECT_EQ(out[3].relation_confidence, std::nullopt);
  EXPECT_TRUE(out[3].relation_evidence.empty());
}

}  // namespace
}  // namespace kelvarin::query::query_plan
