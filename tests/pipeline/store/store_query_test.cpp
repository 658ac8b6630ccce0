// Queries through the store: what a query may see (filters, allow-lists, superseded memories),
// how many hits come back, and the timing lines.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "facts/semantic_relations/records.hpp"
#include "index/model/search_results.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/store_support.hpp"
#include "query/query_plan.hpp"
#include "support/scoped_env.hpp"

namespace kelvarin::pipeline::store {
namespace {

using kelvarin::testing::ScopedEnv;

using facts::semantic_relations::SemanticStatus;
using query::query_plan::PreparedQuery;
using testing::doc;

// The set drops order and repeats, so a test comparing these ids says nothing about ranking. Where
// the number of hits matters, it has to be checked on the vector itself.
std::set<std::string> ids_of(const std::vector<index::model::SearchResult>& hits) {
  std::set<std::string> ids;
  for (const auto& hit : hits)
    ids.insert(hit.doc_id);
  return ids;
}

// An upsert alone publishes no snapshot. The cached query answers from what is published and does
// not refresh, so here it gives a successful, empty result rather than an error.
TEST(StoreQueryTest, NoSnapshotGivesNothingAndPrintsNothing) {
  ScopedEnv timings("KELVARIN_QUERY_TIMINGS", "");
  IndexStore store = IndexStore::new_(config::PipelineOptions{});
  store.upsert(doc("doc:chess", "# Chess club\nThe chess club meets on Tuesdays."));
  ::testing::internal::CaptureStderr();
  auto cached = store.query_prepared_cached(PreparedQuery::new_("chess club"), 5, {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(cached.ok());
  EXPECT_TRUE(cached->empty());
  // The refreshing query answers.
  ::testing::internal::CaptureStderr();
  auto refreshed = store.query_prepared(PreparedQuery::new_("chess club"), 5, {});
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ(ids_of(*refreshed), std::set<std::string>{"doc:chess"});
}

// Both memories mention storage, so a missing "a" in the ordinary answer comes from its status and
// not from a failed text match. The wording of the query is the only thing that differs between
// the first two searches.
TEST(StoreQueryTest, SupersededMemoriesAreHeldBackUnlessTheQueryAsksForHistory) {
  IndexStore store = IndexStore::new_(config::PipelineOptions{});
  store.upsert(doc("a", "We use Postgres for storage.", "2024-01-01"));
  // The later date and the words "no longer Postgres" are what let the refresh relate this memory
  // to "a" as its replacement.
  store.upsert(doc("b", "We now use MySQL for storage, no longer Postgres.", "2024-03-01"));
  ASSERT_TRUE(store.refresh_internal(false).ok());
  // Checks the setup first: if the refresh had not marked "a" as superseded, the searches below
  // would not be testing what is held back.
  ASSERT_EQ(store.relation_store().document_state("a").status, SemanticStatus::Superseded);

  auto ordinary = store.query_prepared_cached(PreparedQuery::new_("storage database"), 5, {});
  ASSERT_TRUE(ordinary.ok());
  EXPECT_EQ(ids_of(*ordinary), std::set<std::string>{"b"});

  auto history =
      store.query_prepared_cached(PreparedQuery::new_("what changed for storage"), 5, {});
  ASSERT_TRUE(history.ok());
  const index::model::SearchResult* old = nullptr;
  for (const auto& hit : *history) {
    if (hit.doc_id == "a") old = &hit;
  }
  // Has to stop the test when "a" is absent, because the next lines dereference the pointer. It
  // points into `history`, which must stay alive and unchanged until then.
  ASSERT_NE(old, nullptr);
  // The hit carries Historical although the relation store holds Superseded for the same document,
  // and it names the memory that replaced it.
  EXPECT_EQ(old->semantic_status, SemanticStatus::Historical);
  EXPECT_EQ(old->superseded_by, "b");

  // An allow-list of the superseded memory alone lets nothing through an ordinary query.
  auto allowed = store.query_prepared_cached_with_allowed_doc_ids(
      PreparedQuery::new_("storage database"), 5, {}, query::DocIdSet{"a"});
  // The list narrows the answer and does not override the status: "a" is held back and "b" is not
  // listed, so nothing is left. That is still a success, not an error.
  ASSERT_TRUE(allowed.ok());
  EXPECT_TRUE(allowed->empty());
}

TEST(StoreQueryTest, FiltersAllowListsAndLimits) {
  IndexStore store = IndexStore::new_(config::PipelineOptions{});
  // d4 has no filters at all, so it can appear only in cases that filter on nothing.
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> docs = {
      {"d1", {{"project", "alpha"}, {"kind", "note"}}},
      {"d2", {{"project", "alpha"}, {"kind", "task"}}},
      {"d3", {{"project", "beta"}, {"kind", "note"}}},
      {"d4", {}},
  };
  for (const auto& [id, filters] : docs) {
    // The texts differ only in the id, so the query matches all four documents and each case's
    // result is decided by its restrictions alone.
    auto d = doc(id, "# Release\nThe release checklist for the deploy window of " + id + ".");
    d.filters = filters;
    store.upsert(d);
  }
  ASSERT_TRUE(store.refresh_internal(false).ok());
  const PreparedQuery query = PreparedQuery::new_("release checklist deploy window");

  struct Case {
    std::string name;
    std::map<std::string, std::string> filters;
    // No value means no restriction, while an empty set admits no document. The two must stay
    // distinct, as the first case expects four hits and the empty allow-list none.
    std::optional<query::DocIdSet> allowed;
    uint64_t top_k;
    std::optional<std::set<std::string>> ids;  // none: only the count is checked
    size_t count;
  };
  // Restrictions combine by intersection: project alpha leaves d1 and d2, the list of d2 and d3
  // leaves only d2. With top_k 2 four documents match and two come back; which two depends on the
  // ranking, so that case gives no ids.
  const std::vector<Case> cases = {
      {"no restriction", {}, std::nullopt, 10, std::set<std::string>{"d1", "d2", "d3", "d4"}, 4},
      {"one filter",
       {{"project", "alpha"}},
       std::nullopt,
       10,
       std::set<std::string>{"d1", "d2"},
       2},
      {"every filter must hold",
       {{"project", "alpha"}, {"kind", "note"}},
       std::nullopt,
       10,
       std::set<std::string>{"d1"},
       1},
      {"no document holds both",
       {{"project", "beta"}, {"kind", "task"}},
       std::nullopt,
       10,
       std::set<std::string>{},
       0},
      {"unknown value", {{"project", "gamma"}}, std::nullopt, 10, std::set<std::string>{}, 0},
      {"empty allow-list", {}, query::DocIdSet{}, 10, std::set<std::string>{}, 0},
      {"allow-list ignores unknown ids",
       {},
       query::DocIdSet{"d2", "d4", "nope"},
       10,
       std::set<std::string>{"d2", "d4"},
       2},
      {"allow-list and filter",
       {{"project", "alpha"}},
       query::DocIdSet{"d2", "d3"},
       10,
       std::set<std::string>{"d2"},
       1},
      {"at most top_k", {}, std::nullopt, 2, std::nullopt, 2},
      {"top_k 0", {}, std::nullopt, 0, std::set<std::string>{}, 0},
  };
  for (const Case& c : cases) {
    // The choice tests whether the optional holds a value, not whether the set is empty, so the
    // empty allow-list really goes through the restricted call.
    auto hits = c.allowed ? store.query_prepared_cached_with_allowed_doc_ids(query, c.top_k,
                                                                             c.filters, *c.allowed)
                          : store.query_prepared_cached(query, c.top_k, c.filters);
    ASSERT_TRUE(hits.ok()) << c.name;
    // Counted on the vector because the set of ids would hide a repeat: d1 returned twice has size
    // 2 but only one id.
    EXPECT_EQ(hits->size(), c.count) << c.name;
    if (c.ids) {
      EXPECT_EQ(ids_of(*hits), *c.ids) << c.name;
    }
  }
}

TEST(StoreQueryTest, TimingLineOnlyWhenAsked) {
  IndexStore store = IndexStore::new_(config::PipelineOptions{});
  store.upsert(doc("d1", "# Chess\nThe chess club meets weekly."));
  ASSERT_TRUE(store.refresh_internal(false).ok());
  for (const bool on : {false, true}) {
    ScopedEnv timings("KELVARIN_QUERY_TIMINGS", on ? "1" : nullptr);
    ::testing::internal::CaptureStderr();
    // The document has no filters, so kind=x matches nothing. The timing line is expected all the
    // same, and the single pair is what it reports as filters=1.
    auto hits = store.query_prepared_cached(PreparedQuery::new_("chess"), 5, {{"kind", "x"}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(hits.ok());
    const bool printed = err.find("query_timing filter_ms=") != std::string::npos;
    EXPECT_EQ(printed, on) << err;
    if (on) {
      // The match ends at the equals sign, leaving the value of semantics_empty open. The elapsed
      // times are not compared either, since they vary from run to run.
      EXPECT_NE(err.find(" filters=1 segments=1 semantics_empty="), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace kelvarin::pipeline::store
