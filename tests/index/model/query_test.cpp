// The single-index query entry: pool sizes, the date range and target, the date post-pass, the
// timing line, a failing BM25 channel and an index whose posting weights are NaN.
#include "index/model/query.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "index/build.hpp"
#include "index/index_fixture.hpp"
#include "index/model/filters.hpp"
#include "support/scoped_env.hpp"

namespace kelvarin::index::model {
namespace {

using common::date::Date;
using query::query_semantics::QueryEvidenceRelation;
using query::query_semantics::QueryRoutingIntent;
using testing::entity;
using testing::record;
using testing::term;

// Record dates, query windows and expected amounts are all counted from this day. The dereference
// relies on the literal being a valid date.
const Date kToday = *Date::parse("2024-06-15");

// Negative counts lie in the past: day(-7) is 2024-06-08. The text form is what record timestamps,
// context windows and reference dates take.
std::string day(int64_t days_from_today) {
  return kToday.plus_days(days_from_today)->to_string();
}

// Holds the process clock at noon UTC of kToday.
class TodayScope {
 public:
  // The day number times 86400 gives midnight in Unix seconds, and 43200 more gives noon, which
  // leaves twelve hours to the nearest change of date.
  TodayScope()
      : clock_(common::clock::from_unix_seconds(kToday.day_number() * 86400 + 43200)),
        use_(clock_) {}

 private:
  // Must stay declared before use_: members are built in declaration order and destroyed in
  // reverse, so the override never refers to a clock that is not yet built or already gone.
  common::clock::FixedClock clock_;
  common::clock::ScopedClockOverride use_;
};

// Garden notes, each with the important term "garden" and a date relative to kToday.
MemoryIndex garden_index(LexicalBuild lexical = LexicalBuild::kBuild) {
  std::vector<records::DocRecord> records;
  auto add = [&](std::string id, std::optional<int64_t> days, std::string content) {
    records::DocRecord r = record(std::move(id), std::move(content));
    // Without a day count the timestamp stays unset, which is how doc:undated comes to have no
    // date for the range and recency rules.
    if (days) r.timestamp = day(*days);
    r.important_terms = {term("garden")};
    r.key_entities = {entity("Rosewood")};
    records.push_back(std::move(r));
  };
  add("doc:today", 0, "Watered the garden today.");
  add("doc:week-ago", -7, "Weeded the garden.");
  add("doc:month-ago", -30, "Planted garden bulbs.");
  add("doc:future", 20, "Garden tour planned.");
  add("doc:undated", std::nullopt, "Garden notes without a date.");
  // The lexical build can be skipped by tests that hand hits straight to the date post-pass and so
  // never search text.
  return MemoryIndex::from_records_internal(std::move(records), {.lexical_build = lexical});
}

// Keeps the result order, so comparing two id lists checks the ranking too. Tests that care only
// about membership sort the list first.
std::vector<std::string> ids(const std::vector<SearchResult>& hits) {
  std::vector<std::string> out;
  for (const SearchResult& h : hits)
    out.push_back(h.doc_id);
  return out;
}

// The query text, context and reference date are passed on by view or pointer. Temporaries such as
// {} or day(-29) in a call still work, because they live until the full expression ends, after the
// query has returned.
QueryOutput run(const MemoryIndex& index, std::string_view query, size_t top_k,
                const query::TemporalQueryContext& context,
                std::optional<std::string_view> reference = std::nullopt) {
  return index.query(
      {.query = query, .top_k = top_k, .context = &context, .reference_date = reference});
}

// The rows fit five times top_k with a floor of 20 without an intent, and ten times top_k with a
// floor of 25 with one. For top_k 3 without an intent, 15 is lifted to 20. The lexical limit is
// five times the pool.
TEST(QueryEntryTest, PoolSizes) {
  struct Case {
    size_t top_k;
    bool intent;
    size_t pool;
    size_t hit_limit;
  };
  // The largest size_t makes the multiplications overflow unless they saturate. Five times max / 4
  // no longer fits and must give max, not a small wrapped number, while five times max / 5 still
  // fits and only its lexical limit saturates.
  const size_t max = std::numeric_limits<size_t>::max();
  const std::vector<Case> cases = {
      {0, false, 20, 100},   {0, true, 25, 125},
      {3, false, 20, 100},   {10, true, 100, 500},
      {10, false, 50, 250},  {max / 4, false, max, max},
      {max, true, max, max}, {max / 5, false, max / 5 * 5, max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top_k);
    EXPECT_EQ(candidate_pool_size(c.top_k, c.intent), c.pool);
    // Takes the expected pool rather than the computed one, so a wrong pool size does not also
    // show up as a wrong lexical limit.
    EXPECT_EQ(lexical_hit_limit(c.pool), c.hit_limit);
  }
}

// The pool size for top_k 0 is still 20, so the empty answer cannot be put down to an empty pool.
// The second query shows that the same text does find documents once top_k allows them.
TEST(QueryEntryTest, TopKZeroGivesNoHits) {
  const TodayScope today;
  const MemoryIndex index = garden_index();
  EXPECT_TRUE(run(index, "garden", 0, {}).results.empty());
  EXPECT_EQ(run(index, "garden", 3, {}).results.size(), 3u);
}

// Total and lexical score start equal and recency stays at its default, so whatever the post-pass
// adds can be read from both the total and the recency score.
SearchResult hit(std::string id, float score) {
  SearchResult h;
  h.doc_id = std::move(id);
  h.score = score;
  h.score_breakdown.lexical_score = score;
  return h;
}

TEST(DatePostPassTest, Amounts) {
  // The post-pass gets ready-made hits and needs the index only for the records' dates, so no
  // lexical index is built.
  const MemoryIndex index = garden_index(LexicalBuild::kSkip);
  const Date target = *kToday.plus_days(-7);  // doc:week-ago's date
  struct Case {
    std::string name;
    DatePostPass pass;
    // (doc id, amount added to score and recency) in output order; missing ids were dropped.
    std::vector<std::pair<std::string, float>> expected;
  };
  auto pass = [&](std::optional<Date> start, std::optional<Date> end, std::optional<Date> t,
                  bool strict, std::optional<query::TemporalQueryHint> hint = std::nullopt,
                  uint64_t window = 7) {
    DatePostPass p;
    p.start = start;
    p.end = end;
    p.target = t;
    p.strict = strict;
    p.time_hint = hint;
    // A hint counts only when nothing more definite is given: a target or either end of a range
    // switches it off.
    p.hint_applies = hint.has_value() && !t && !start && !end;
    p.window_days = window;
    p.today = kToday;
    return p;
  };
  // Equal amounts come out by ascending doc id, whatever the input order. With no range given,
  // every dated hit gets the 0.15 bonus. Present and mixed hints fade over 30 days in both
  // directions: for present, a week ago adds 0.25 x 23/30, 20 days ahead adds 0.25 x 10/30, and 30
  // days ago adds nothing. Past adds 0.03 to dates up to today, so doc:future stays at 0.15. Range
  // ends are inclusive, as doc:week-ago shows in the row with only an end. A soft range keeps
  // outside hits with no bonus.
  const std::vector<Case> cases = {
      // On the target: +0.15 range bonus and +0.45; a window away (today): only +0.15; farther
      // off: +0.15; undated: unchanged.
      {"target",
       pass(std::nullopt, std::nullopt, target, false),
       {{"doc:week-ago", 0.6f},
        {"doc:future", 0.15f},
        {"doc:month-ago", 0.15f},
        {"doc:today", 0.15f},
        {"doc:undated", 0.0f}}},
      // A window of 14 days: today is 7 days from the target, 0.45 x 0.5.
      {"target, wider window",
       pass(std::nullopt, std::nullopt, target, false, std::nullopt, 14),
       {{"doc:week-ago", 0.6f},
        {"doc:today", 0.15f + 0.225f},
        {"doc:future", 0.15f},
        {"doc:month-ago", 0.15f},
        {"doc:undated", 0.0f}}},
      // Ongoing, 7 days before today: +0.15 range bonus and 0.3 x (1 - 7/14).
      {"ongoing hint",
       pass(std::nullopt, std::nullopt, std::nullopt, false, query::TemporalQueryHint::Ongoing),
       {{"doc:today", 0.15f + 0.3f},
        {"doc:week-ago", 0.30f},
        {"doc:future", 0.15f},
        {"doc:month-ago", 0.15f},
        {"doc:undated", 0.0f}}},
      {"past hint",
       pass(std::nullopt, std::nullopt, std::nullopt, false, query::TemporalQueryHint::Past),
       {{"doc:month-ago", 0.18f},
        {"doc:today", 0.18f},
        {"doc:week-ago", 0.18f},
        {"doc:future", 0.15f},
        {"doc:undated", 0.0f}}},
      {"present hint",
       pass(std::nullopt, std::nullopt, std::nullopt, false, query::TemporalQueryHint::Present),
       {{"doc:today", 0.15f + 0.25f},
        {"doc:week-ago", 0.15f + 0.25f * (1.0f - 7.0f / 30.0f)},
        {"doc:future", 0.15f + 0.25f * (1.0f - 20.0f / 30.0f)},
        {"doc:month-ago", 0.15f},
        {"doc:undated", 0.0f}}},
      {"mixed hint",
       pass(std::nullopt, std::nullopt, std::nullopt, false, query::TemporalQueryHint::Mixed),
       {{"doc:today", 0.15f + 0.15f},
        {"doc:week-ago", 0.15f + 0.15f * (1.0f - 7.0f / 30.0f)},
        {"doc:future", 0.15f + 0.15f * (1.0f - 20.0f / 30.0f)},
        {"doc:month-ago", 0.15f},
        {"doc:undated", 0.0f}}},
      // A hard range drops undated hits and hits outside it.
      {"hard range",
       pass(kToday.plus_days(-10), kToday.plus_days(0), std::nullopt, true),
       {{"doc:today", 0.15f}, {"doc:week-ago", 0.15f}}},
      {"soft range",
       pass(kToday.plus_days(-10), kToday.plus_days(0), std::nullopt, false),
       {{"doc:today", 0.15f},
        {"doc:week-ago", 0.15f},
        {"doc:future", 0.0f},
        {"doc:month-ago", 0.0f},
        {"doc:undated", 0.0f}}},
      {"hard end only",
       pass(std::nullopt, kToday.plus_days(-7), std::nullopt, true),
       {{"doc:month-ago", 0.15f}, {"doc:week-ago", 0.15f}}},
      // A hard target window drops what lies farther than the window.
      {"hard target",
       pass(std::nullopt, std::nullopt, target, true),
       {{"doc:week-ago", 0.6f}, {"doc:today", 0.15f}}},
  };
  // doc:gone is not in the index and no row expects it, so the pass has to drop ids it cannot
  // resolve, even under soft rules. The order differs from the expected ones, so the pass must
  // also sort again.
  const std::vector<std::string> order = {"doc:today",  "doc:week-ago", "doc:month-ago",
                                          "doc:future", "doc:undated",  "doc:gone"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SearchResult> hits;
    // All hits start at 1.0, which leaves the output order to the added amounts and the tie-break
    // alone.
    for (const std::string& id : order)
      hits.push_back(hit(id, 1.0f));
    const std::vector<SearchResult> out = apply_date_post_pass(index, hits, c.pass);
    // Fatal on a mismatch, because the loop below indexes the expected list by output position.
    ASSERT_EQ(out.size(), c.expected.size()) << ::testing::PrintToString(ids(out));
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].doc_id, c.expected[i].first);
      // Compared within a few units in the last place, since the amounts are float sums and
      // products that need not round the same way in both places.
      EXPECT_FLOAT_EQ(out[i].score, 1.0f + c.expected[i].second) << out[i].doc_id;
      EXPECT_FLOAT_EQ(out[i].score_breakdown.recency_score, c.expected[i].second) << out[i].doc_id;
    }
  }
}

// The window starts today and ends ten days ago. Taken literally it contains no day, and the hard
// filter would then drop every note; swapped, it covers days -10 to 0 and keeps the two notes
// dated inside it.
TEST(QueryEntryTest, ReversedRangeIsSwappedAndFiltersTheDocuments) {
  const TodayScope today;
  const MemoryIndex index = garden_index();
  query::TemporalQueryContext context;
  context.window_start = day(0);
  context.window_end = day(-10);
  context.hard_temporal_filter = true;
  context.explicit_temporal = true;
  std::vector<std::string> got = ids(run(index, "garden", 10, context).results);
  // Only membership matters here, so the ranking is sorted away.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"doc:today", "doc:week-ago"}));

  // The caller's allow-list still holds inside the range.
  const query::DocIdSet allowed = {"doc:week-ago", "doc:month-ago"};
  // The two restrictions intersect: doc:month-ago is allowed but 30 days old, doc:today is in
  // range but not allowed, and only doc:week-ago passes both. The context holds a pointer, so the
  // set must outlive the query.
  context.allowed_doc_ids = &allowed;
  EXPECT_EQ(ids(run(index, "garden", 10, context).results),
            (std::vector<std::string>{"doc:week-ago"}));
}

TEST(QueryEntryTest, RelativeTimeResolvesAgainstTheReferenceDate) {
  const TodayScope today;
  const MemoryIndex index = garden_index();
  // Left empty so that the target date can come only from the word in the query text. Against the
  // process clock "yesterday" would be 2024-06-14, a date no note has; against the reference date
  // it is 2024-05-16.
  const query::TemporalQueryContext context;
  // "yesterday" seen from the day after doc:month-ago's date is that date: it leads with +0.6.
  const QueryOutput out = run(index, "garden yesterday", 10, context, day(-29));
  ASSERT_FALSE(out.results.empty());
  EXPECT_EQ(out.results[0].doc_id, "doc:month-ago");
  // The 0.6 is the 0.15 range bonus plus the full 0.45 for lying exactly on the target, as in the
  // target row of the post-pass test.
  EXPECT_FLOAT_EQ(out.results[0].score_breakdown.recency_score, 0.6f);
}

// Ties the short overload to the full entry: an empty context and no reference date must change
// neither the hits nor their order.
TEST(QueryEntryTest, PlainQueryIsTheEntryWithNothingTemporal) {
  const TodayScope today;
  const MemoryIndex index = garden_index();
  EXPECT_EQ(index.query("garden", 4), run(index, "garden", 4, {}).results);
}

TEST(QueryEntryTest, TimingLineOnlyWhenAsked) {
  const TodayScope today;
  const MemoryIndex index = garden_index();
  // The pattern has to match the whole captured text, so it also requires exactly one line with
  // its newline and nothing else on stderr. The five candidates are the five garden notes, the
  // undated one included.
  const std::regex line(
      "index_timing total=\\d+\\.\\d{3} parse=\\d+\\.\\d{3} sparse_setup=\\d+\\.\\d{3} "
      "sparse=\\d+\\.\\d{3} lexical=\\d+\\.\\d{3} posting=\\d+\\.\\d{3} accumulate=\\d+\\.\\d{3} "
      "metadata=\\d+\\.\\d{3} rank=\\d+\\.\\d{3} graph=\\d+\\.\\d{3} entity_graph=\\d+\\.\\d{3} "
      "sequence=\\d+\\.\\d{3} evidence=\\d+\\.\\d{3} group_build=\\d+\\.\\d{3} "
      "group_sort=\\d+\\.\\d{3} candidates=5\n");
  struct Case {
    std::string name;
    const char* env;
    std::string query;
    bool printed;
  };
  // What counts is whether the variable is set, not its value: an empty string and "0" both print.
  // The last row has it set as well, but its text holds only punctuation and no line appears.
  const std::vector<Case> cases = {
      {"empty value", "", "garden", true},
      {"any value", "0", "garden", true},
      {"unset", nullptr, "garden", false},
      {"nothing to prepare", "", "?!", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row and before capturing starts, so each query sees just its own row's
    // setting. A null value stands for an unset variable.
    const kelvarin::testing::ScopedEnv env("KELVARIN_QUERY_TIMINGS", c.env);
    ::testing::internal::CaptureStderr();
    run(index, c.query, 5, {});
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.printed) {
      EXPECT_TRUE(std::regex_match(err, line)) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// Replaces the lexical channel's parser with one that fails every parse, for one scope.
class FailingParse {
 public:
  FailingParse() {
    // The setter returns the function it replaces, which is kept so that the destructor can put it
    // back.
    previous_ = build::set_lexical_parse_for_testing(
        [](const fulltext::QueryParser&, std::string_view) -> Result<fulltext::Query> {
          return Error("parser refused the text");
        });
  }
  // The hook is shared beyond this object, so without the restore every later test that parses a
  // lexical query would fail too.
  ~FailingParse() { build::set_lexical_parse_for_testing(previous_); }

 private:
  build::LexicalParseFn previous_;
};

TEST(QueryEntryTest, FailingLexicalChannelWarnsOnceAndKeepsTheOtherSignals) {
  const TodayScope today;
  const MemoryIndex index = garden_index();
  // A text no other test queries, so that no built query is cached for it.
  const std::string query = "garden rosewood failing parser probe";
  // Proves that the lexical channel finds hits in this index, so the zero count further down is
  // due to the failing parser. It runs before the parser is replaced and with a different text, so
  // it cannot leave a built query for the probe text.
  const QueryOutput healthy = run(index, "garden rosewood", 5, {});
  ASSERT_GT(healthy.diagnostics.lexical_hits, 0u);

  const FailingParse failing;
  ::testing::internal::CaptureStderr();
  const QueryOutput out = run(index, query, 5, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Exact equality also fails on a repeated warning or any other output.
  EXPECT_EQ(err, "warning: lexical BM25 query component failed: parser refused the text\n");
  EXPECT_EQ(out.diagnostics.lexical_hits, 0u);
  // Every garden note carries the term "garden" and the entity "Rosewood", so all five can still
  // be found without BM25.
  ASSERT_EQ(out.results.size(), 5u);
  for (const SearchResult& h : out.results) {
    EXPECT_EQ(h.score_breakdown.lexical_score, 0.0f) << h.doc_id;
    // A term score above zero shows that the hits rest on the remaining signals, while the lexical
    // part is exactly zero.
    EXPECT_GT(h.score_breakdown.term_score, 0.0f) << h.doc_id;
  }
}

TEST(QueryEntryTest, TimingsOfTheEntry) {
  const TodayScope today;
  const MemoryIndex index = garden_index();
  const QueryOutput out = run(index, "garden", 5, {});
  // The spans are nested: the total includes the snapshot query, which in turn includes the
  // rerank. Only this order is checked, as the durations vary from run to run.
  EXPECT_GE(out.timings.total_ms, out.timings.snapshot_query_ms);
  EXPECT_GE(out.timings.snapshot_query_ms, out.timings.rerank_ms);
  EXPECT_GT(out.timings.lexical_bm25_ms, 0.0);
  // The index is built in memory and queried directly, so no refresh time may be reported.
  EXPECT_EQ(out.timings.refresh_ms, 0.0);
  EXPECT_EQ(out.diagnostics.candidates, 5u);
}

// A core file whose every posting weight and score is NaN, loaded over the same records.
MemoryIndex nan_core_index(const std::filesystem::path& dir) {
  std::vector<records::DocRecord> records;
  // Enough documents that the sorts work past their small-range insertion sort.
  const int count = 48;
  for (int i = 0; i < count; ++i) {
    records::DocRecord r =
        record("doc:" + std::to_string(i), "Garden log " + std::to_string(i) + ".");
    // Every third record joins a group, alternating between two: 0 goes to session-0, 3 to
    // session-1, 6 to session-0. That gives 16 grouped records, eight in each, among ungrouped
    // ones.
    if (i % 3 == 0) r.group_id = "session-" + std::to_string(i % 2);
    // Each record is one day older than the one before, so "yesterday" falls on doc:1.
    r.timestamp = day(-i);
    r.important_terms = {term("garden"), term("log")};
    r.key_entities = {entity("Rosewood")};
    // The links form a ring: each record points to the next and the last, doc:47, back to doc:0.
    r.doc_links = {"doc:" + std::to_string((i + 1) % count)};
    r.top_claims = {testing::claim("user", "participated_in", "garden club", 0.5f)};
    records.push_back(std::move(r));
  }
  // The records are copied in rather than moved, because the load at the end needs the same ones
  // again.
  const MemoryIndex built =
      MemoryIndex::from_records_internal(records, {.index_claim_tokens = true,
                                                   .text_rerank_ngram = true,
                                                   .text_rerank_lcs = true,
                                                   .lexical_build = LexicalBuild::kSkip});
  // The postings of every other chunk (one per record) turn NaN, so NaN and numeric totals mix.
  PersistedMemoryCore core = built.core();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Iterates over pointers so that the lists inside core are changed, not copies of them.
  for (auto* lists : {&core.term_postings_chunk, &core.entity_postings_chunk}) {
    for (auto& list : *lists) {
      for (auto& [chunk, weight] : list) {
        if (chunk % 2 == 0) weight = nan;
      }
    }
  }
  // Every entity score turns NaN, with no numeric ones left, unlike the term and claim lists
  // below.
  for (auto& [key, list] : core.entity_to_docs) {
    for (auto& p : list)
      p.score = nan;
  }
  // Here every other posting by its position in the list turns NaN, starting with the first, so a
  // single list mixes NaN and numbers.
  for (auto* map : {&core.term_to_docs, &core.claim_to_docs}) {
    for (auto& [key, list] : *map) {
      for (size_t i = 0; i < list.size(); i += 2)
        list[i].score = nan;
    }
  }
  const std::filesystem::path path = dir / "core.bin";
  const std::vector<uint8_t> bytes = core.encode();
  // The stream is a temporary that closes at the end of this statement, so the bytes are on file
  // before the load opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  // Uses the same records and the same claim and rerank options as the build the core came from,
  // while the lexical build is no longer skipped.
  Result<MemoryIndex> loaded = MemoryIndex::load_with_binary_core(
      records, path.string(),
      {.index_claim_tokens = true, .text_rerank_ngram = true, .text_rerank_lcs = true});
  // A fatal assertion needs a function returning void, so this one records the failure and carries
  // on.
  EXPECT_TRUE(loaded.ok()) << loaded.error().to_string();
  return std::move(loaded).value();
}

TEST(QueryEntryTest, NanPostingWeightsQueryCleanlyAndAlike) {
  const TodayScope today;
  // The process id keeps test processes running at the same time from sharing a directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kelvarin-nan-core-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const MemoryIndex index = nan_core_index(dir);
  // The core file is needed only while loading; all queries below run after it is gone.
  std::filesystem::remove_all(dir);

  struct Case {
    std::string query;
    std::optional<QueryRoutingIntent> intent;
    std::optional<QueryEvidenceRelation> relation;
  };
  // The rows vary the routing intent and evidence relation, since a NaN total has to be harmless
  // in whichever ranking step they bring in.
  const std::vector<Case> cases = {
      {"garden log", std::nullopt, std::nullopt},
      {"rosewood garden", QueryRoutingIntent::Count, std::nullopt},
      {"how many garden logs", QueryRoutingIntent::Sum,
       QueryEvidenceRelation::PersonalParticipation},
      {"garden club yesterday", QueryRoutingIntent::Sequence, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    query::TemporalQueryContext context;
    context.query_routing_intent = c.intent;
    context.evidence_requirements.relation = c.relation;
    context.evidence_requirements.minimum_distinct_objects = 2;
    const QueryOutput first = run(index, c.query, 10, context);
    // NaN compares false with everything, so a plain less-than on scores is no valid ordering for
    // std::sort and could give a different order or worse. Repeating the query checks that the
    // order is stable.
    for (int again = 0; again < 3; ++again) {
      const QueryOutput next = run(index, c.query, 10, context);
      EXPECT_EQ(ids(next.results), ids(first.results));
    }
    // NaN totals never compare above 0, so they are never hits; the numeric ones are.
    EXPECT_FALSE(first.results.empty());
    for (const SearchResult& h : first.results)
      EXPECT_FALSE(std::isnan(h.score)) << h.doc_id;
  }
}

// Many strong violin notes and two weak ones, so that the weak ones fall outside the hits the
// BM25 channel keeps unrestricted.
MemoryIndex violin_index() {
  std::vector<records::DocRecord> records;
  // With top_k 5 the pool is 25 and the lexical limit 125, so 150 strong notes are enough to fill
  // the limit before a weak one is reached.
  for (int i = 0; i < 150; ++i) {
    records.push_back(
        record(fmt::format("doc:strong-{:03}", i), "violin violin violin practice violin"));
  }
  // One mention in a longer text gives BM25 a lower term frequency and a length penalty, which
  // puts both notes behind the strong ones.
  records.push_back(record("doc:weak-a", "a long note about many things and once a violin"));
  records.push_back(record("doc:weak-b", "another long note about other things and a violin"));
  return MemoryIndex::from_records_internal(std::move(records), {});
}

// An id set and the bitmap of the same documents restrict a query alike: the same hits with the
// same scores, the BM25 channel searching only the allowed documents.
TEST(QueryEntryTest, IdsAndBitmapRestrictAlike) {
  const MemoryIndex index = violin_index();
  struct Case {
    std::string name;
    query::DocIdSet allowed;
    std::vector<std::string> expected;  // sorted; empty: not checked beyond likeness
  };
  query::DocIdSet everything;
  for (const std::string& id : index.doc_u32_to_id())
    everything.insert(id);
  // doc:unknown is not in the index and must be ignored in both forms. The empty set must mean no
  // documents, not no restriction: its expected list is unchecked, but any hit would fail the
  // membership check in the loop.
  const std::vector<Case> cases = {
      {"two weak notes", {"doc:weak-a", "doc:weak-b", "doc:unknown"}, {"doc:weak-a", "doc:weak-b"}},
      {"a weak and a strong note", {"doc:weak-b", "doc:strong-149"}, {}},
      {"every note", everything, {}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    // Each context sets only one form of the restriction, so neither query can lean on the
    // other's.
    query::TemporalQueryContext by_ids;
    by_ids.allowed_doc_ids = &c.allowed;
    const QueryOutput from_ids = run(index, "violin", 5, by_ids);
    // The context keeps only a pointer to the bitmap, so this has to stay alive through the query.
    const query::DocBitmap bitmap = doc_bitmap_for_ids(index, c.allowed);
    query::TemporalQueryContext by_bitmap;
    by_bitmap.allowed_doc_bitmap = &bitmap;
    const QueryOutput from_bitmap = run(index, "violin", 5, by_bitmap);

    // Fatal because the loop reads both result lists by the same position.
    ASSERT_EQ(ids(from_ids.results), ids(from_bitmap.results)) << c.name;
    for (size_t i = 0; i < from_ids.results.size(); ++i) {
      // Exact float equality is intended: both forms should lead to the same arithmetic, not
      // merely to close scores.
      EXPECT_EQ(from_ids.results[i].score, from_bitmap.results[i].score) << c.name << " " << i;
      EXPECT_EQ(from_ids.results[i].score_breakdown, from_bitmap.results[i].score_breakdown)
          << c.name << " " << i;
      EXPECT_TRUE(c.allowed.contains(from_ids.results[i].doc_id)) << c.name;
    }
    if (!c.expected.empty()) {
      std::vector<std::string> found = ids(from_ids.results);
      std::sort(found.begin(), found.end());
      EXPECT_EQ(found, c.expected) << c.name;
      // A lexical score above zero shows that BM25 searched within the allowed notes. Filtering
      // its unrestricted top hits afterwards would have left the weak notes with none.
      for (const SearchResult& hit : from_ids.results)
        EXPECT_GT(hit.score_breakdown.lexical_score, 0.0f) << c.name << " " << hit.doc_id;
    }
  }
  // Allowing every document restricts nothing.
  query::TemporalQueryContext all;
  all.allowed_doc_ids = &everything;
  const QueryOutput open = run(index, "violin", 5, {});
  const QueryOutput allowed = run(index, "violin", 5, all);
  EXPECT_EQ(ids(open.results), ids(allowed.results));
  ASSERT_FALSE(open.results.empty());
  EXPECT_EQ(open.results.front().score, allowed.results.front().score);
}

// A restriction to most of the index's documents ranks the allowed documents as the unrestricted
// query ranks them, score for score, leaving out only the others (the BM25 channel's hits are
// found whichever way it searches).
TEST(QueryEntryTest, ARestrictionToMostDocumentsRanksTheRestAsUnrestricted) {
  std::vector<records::DocRecord> records;
  for (int i = 0; i < 60; ++i) {
    std::string content = "practice notes";
    // Gives one to seven mentions: i = 0 adds one, i = 6 adds seven, and i = 7 starts again at
    // one.
    for (int n = 0; n <= i % 7; ++n)
      content += " violin";
    // The cycles of 7 and 11 repeat together only after 77 records, so all 60 texts differ, though
    // their scores may still tie.
    content += fmt::format(" and topic {}", i % 11);
    records.push_back(record(fmt::format("doc:{:02}", i), std::move(content)));
  }
  const MemoryIndex index = MemoryIndex::from_records_internal(std::move(records), {});
  // Asks for more hits than the 60 documents, so top_k does not cut the reference ranking short.
  const QueryOutput open = run(index, "violin practice", 70, {});
  // The cases below use ranks up to 19, so at least 20 hits must exist before they are looked up.
  ASSERT_GE(open.results.size(), 20u);
  struct Case {
    std::string name;
    std::vector<size_t> left_out;  // ranks in the unrestricted answer
  };
  const std::vector<Case> cases = {
      {"the best three hits", {0, 1, 2}},
      {"scattered hits", {1, 4, 9, 15}},
      {"one weak hit", {19}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> dropped;
    // Turns ranks into ids, because a rank has meaning only within the unrestricted answer.
    for (size_t rank : c.left_out)
      dropped.insert(open.results[rank].doc_id);
    query::DocIdSet allowed;
    for (const std::string& id : index.doc_u32_to_id()) {
      if (!dropped.contains(id)) allowed.insert(id);
    }
    const query::DocBitmap bitmap = doc_bitmap_for_ids(index, allowed);
    query::TemporalQueryContext context;
    context.allowed_doc_bitmap = &bitmap;
    const QueryOutput restricted = run(index, "violin practice", 8, context);
    std::vector<SearchResult> expected;
    for (const SearchResult& hit : open.results) {
      // Takes the first eight hits that were not left out. Without ranks 1, 4, 9 and 15 these are
      // ranks 0, 2, 3, 5, 6, 7, 8 and 10; without rank 19 they are simply the first eight.
      if (!dropped.contains(hit.doc_id) && expected.size() < 8) expected.push_back(hit);
    }
    ASSERT_EQ(ids(restricted.results), ids(expected));
    for (size_t i = 0; i < expected.size(); ++i) {
      // Scores must match exactly, so document frequencies and average length have to come from
      // the whole index. Statistics taken over the allowed documents alone would shift the BM25
      // values.
      EXPECT_EQ(restricted.results[i].score, expected[i].score) << i;
      EXPECT_EQ(restricted.results[i].score_breakdown, expected[i].score_breakdown) << i;
    }
  }
}

}  // namespace
}  // namespace kelvarin::index::model
