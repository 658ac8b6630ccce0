// The store's query dispatch over a single index: which documents a query may see (filters,
// allow-list, superseded memories), the semantic annotation of the hits, top_k and the timing
// line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "facts/semantic_relations/store.hpp"
#include "index/index_fixture.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/search_results.hpp"
#include "pipeline/config.hpp"
#include "pipeline/dispatch_support.hpp"
#include "pipeline/persistence.hpp"
#include "query/query_plan.hpp"
#include "records/source.hpp"
#include "support/scoped_env.hpp"

namespace kelvarin::pipeline::persistence {
namespace {

using facts::semantic_relations::SemanticRelationStore;
using facts::semantic_relations::SemanticStatus;
using index::model::MemoryIndex;
using index::model::QueryOutput;
using index::model::SearchResult;
using query::DocIdSet;
using query::query_plan::PreparedQuery;
using Filters = std::map<std::string, std::string>;

struct Memory {
  std::string id;
  std::string content;
  std::string timestamp;
  Filters filters;
};

// The relation store's Postgres/MySQL pair (b supersedes a) and two more storage notes.
const std::vector<Memory>& memories() {
  static const std::vector<Memory> all = {
      {"a", "We use Postgres for storage.", "2024-01-01", {{"user", "alice"}, {"project", "db"}}},
      {"b",
       "We now use MySQL for storage, no longer Postgres.",
       "2024-03-01",
       {{"user", "alice"}, {"project", "db"}}},
      {"c",
       "Storage quotas for the backup volume were raised.",
       "2024-02-01",
       {{"user", "bob"}, {"project", "db"}}},
      {"d",
       "Storage shelves for the chess club trophies arrived.",
       "2024-02-15",
       {{"user", "alice"}, {"project", "club"}}},
  };
  return all;
}

// The memories as a store holds them: source documents, relation store and a snapshot.
struct Store {
  records::source::DocumentMap documents;
  SemanticRelationStore relations;
  config::MemoryIndexSnapshot snapshot;
};

Store make_store(bool with_relations) {
  Store store;
  std::vector<records::source::SourceDocument> sources;
  std::vector<records::DocRecord> records;
  for (const Memory& m : memories()) {
    auto [d, r] = testing::memory_parts(m.id, m.content, m.timestamp, m.filters);
    store.documents[m.id] = d;
    sources.push_back(d);
    records.push_back(std::move(r));
  }
  if (with_relations) {
    auto built = SemanticRelationStore::try_from_documents(sources, {});
    EXPECT_TRUE(built.ok()) << built.error().message();
    store.relations = std::move(built).value();
  }
  store.snapshot.layout = config::MemoryIndexSnapshot::Single{
      std::make_shared<const MemoryIndex>(MemoryIndex::from_records_internal(std::move(records)))};
  return store;
}

QueryOutput dispatch(const Store& store, const PreparedQuery& prepared, uint64_t top_k,
                     const Filters& filters = {},
                     const std::optional<DocIdSet>& allowed = std::nullopt,
                     bool with_snapshot = true) {
  const config::PipelineOptions options;
  Result<QueryOutput> out = execute_prepared_on_snapshot_parts(
      {options, store.documents, store.relations, with_snapshot ? &store.snapshot : nullptr},
      {.prepared = prepared,
       .top_k = top_k,
       .filters = filters,
       .allowed_ids = allowed ? &*allowed : nullptr});
  EXPECT_TRUE(out.ok()) << out.error().message();
  return out.ok() ? std::move(out).value() : QueryOutput{};
}

std::vector<std::string> sorted_ids(const std::vector<SearchResult>& hits) {
  std::vector<std::string> ids;
  for (const SearchResult& h : hits)
    ids.push_back(h.doc_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

const SearchResult* hit(const std::vector<SearchResult>& hits, const std::string& id) {
  for (const SearchResult& h : hits)
    if (h.doc_id == id) return &h;
  return nullptr;
}

// Holds the process clock at noon UTC of 2024-06-15, so recency reads the same every run.
class DispatchTest : public ::testing::Test {
 protected:
  common::clock::FixedClock clock_{common::clock::from_unix_seconds(1718452800)};
  common::clock::ScopedClockOverride use_{clock_};
};

TEST_F(DispatchTest, TheFixtureSupersedesPostgresOnly) {
  const Store store = make_store(true);
  EXPECT_EQ(store.relations.superseded_document_ids(), std::vector<std::string_view>{"a"});
  EXPECT_EQ(store.relations.document_state("a").superseded_by, "b");
}

TEST_F(DispatchTest, WhoSeesWhat) {
  const Store with_relations = make_store(true);
  const Store without_relations = make_store(false);
  using Ids = std::vector<std::string>;
  struct Case {
    std::string name;
    const Store* store;
    std::string query;
    Filters filters;
    std::optional<DocIdSet> allowed;
    Ids expected;
  };
  const std::string ordinary = "storage";
  const std::string historical = "what changed for storage";
  const std::vector<Case> cases = {
      {"ordinary query hides the superseded memory",
       &with_relations,
       ordinary,
       {},
       {},
       Ids{"b", "c", "d"}},
      {"historical query sees every memory",
       &with_relations,
       historical,
       {},
       {},
       Ids{"a", "b", "c", "d"}},
      {"no relations, nothing hidden",
       &without_relations,
       ordinary,
       {},
       {},
       Ids{"a", "b", "c", "d"}},
      {"one pair with superseded in force",
       &with_relations,
       ordinary,
       {{"user", "alice"}},
       {},
       Ids{"b", "d"}},
      {"one pair, historical",
       &with_relations,
       historical,
       {{"user", "alice"}},
       {},
       Ids{"a", "b", "d"}},
      {"one pair, no relations",
       &without_relations,
       ordinary,
       {{"user", "alice"}},
       {},
       Ids{"a", "b", "d"}},
      {"two pairs are a strict AND",
       &with_relations,
       ordinary,
       {{"user", "alice"}, {"project", "db"}},
       {},
       Ids{"b"}},
      {"two pairs, no relations",
       &without_relations,
       ordinary,
       {{"user", "alice"}, {"project", "club"}},
       {},
       Ids{"d"}},
      {"two pairs no document carries together",
       &with_relations,
       ordinary,
       {{"user", "bob"}, {"project", "club"}},
       {},
       Ids{}},
      {"one pair nobody carries, superseded in force",
       &with_relations,
       ordinary,
       {{"user", "carol"}},
       {},
       Ids{}},
      {"one pair nobody carries, no relations",
       &without_relations,
       ordinary,
       {{"user", "carol"}},
       {},
       Ids{}},
      {"one pair, one unknown key",
       &without_relations,
       ordinary,
       {{"user", "alice"}, {"team", "x"}},
       {},
       Ids{}},
      {"allow-list drops superseded and unknown ids",
       &with_relations,
       ordinary,
       {},
       DocIdSet{"a", "c", "zz"},
       Ids{"c"}},
      {"allow-list under a historical query",
       &with_relations,
       historical,
       {},
       DocIdSet{"a", "b", "zz"},
       Ids{"a", "b"}},
      {"allow-list without relations",
       &without_relations,
       ordinary,
       {},
       DocIdSet{"a", "zz"},
       Ids{"a"}},
      {"allow-list and filters",
       &with_relations,
       ordinary,
       {{"user", "alice"}},
       DocIdSet{"a", "b", "c", "d"},
       Ids{"b", "d"}},
      {"empty allow-list", &with_relations, ordinary, {}, DocIdSet{}, Ids{}},
      {"empty allow-list, no relations", &without_relations, ordinary, {}, DocIdSet{}, Ids{}},
      {"allow-list of unknown ids only", &without_relations, ordinary, {}, DocIdSet{"zz"}, Ids{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QueryOutput out =
        dispatch(*c.store, PreparedQuery::new_(c.query), 10, c.filters, c.allowed);
    EXPECT_EQ(sorted_ids(out.results), c.expected);
  }
}

TEST_F(DispatchTest, HitsCarryTheirSemanticState) {
  const Store store = make_store(true);

  const QueryOutput ordinary = dispatch(store, PreparedQuery::new_("storage"), 10);
  const SearchResult* b = hit(ordinary.results, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->semantic_status, SemanticStatus::Current);
  EXPECT_EQ(b->superseded_by, std::nullopt);
  const SearchResult* c = hit(ordinary.results, "c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->semantic_status, store.relations.document_state("c").status);

  const QueryOutput history = dispatch(store, PreparedQuery::new_("what changed for storage"), 10);
  const SearchResult* a = hit(history.results, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->semantic_status, SemanticStatus::Historical);
  EXPECT_EQ(a->superseded_by, "b");
  EXPECT_EQ(a->relation_confidence, store.relations.document_state("a").relation_confidence);
  EXPECT_EQ(a->relation_evidence,
            std::vector<std::string>{"storage changed from 'postgres' to 'mysql'"});
}

TEST_F(DispatchTest, AtMostTopKHits) {
  const Store store = make_store(false);
  for (const uint64_t top_k : {0u, 1u, 2u, 4u, 9u}) {
    SCOPED_TRACE(top_k);
    const QueryOutput out = dispatch(store, PreparedQuery::new_("storage"), top_k);
    EXPECT_EQ(out.results.size(), std::min<uint64_t>(top_k, 4));
  }
}

TEST_F(DispatchTest, SingleIndexIgnoresTheSegmentedModes) {
  const Store store = make_store(true);
  const PreparedQuery prepared = PreparedQuery::new_("storage");
  const std::vector<std::string> expected = {"b", "c", "d"};
  for (const config::IndexMode& mode :
       {config::IndexMode::single(),
        config::IndexMode::segmented(segments::routing::SegmentRoutingStrategy::Sparse, 2),
        config::IndexMode::adaptive(segments::routing::SegmentRoutingStrategy::Sparse, 1, 3)}) {
    SCOPED_TRACE(static_cast<int>(mode.kind));
    config::PipelineOptions options;
    options.index_mode = mode;
    Result<QueryOutput> out = execute_prepared_on_snapshot_parts(
        {options, store.documents, store.relations, &store.snapshot},
        {.prepared = prepared, .top_k = 5, .filters = {}});
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(sorted_ids(out.value().results), expected);
  }
}

TEST_F(DispatchTest, NoSnapshotGivesTheEmptyOutputSilently) {
  const Store store = make_store(true);
  const kelvarin::testing::ScopedEnv env("KELVARIN_QUERY_TIMINGS", "");
  ::testing::internal::CaptureStderr();
  const QueryOutput out = dispatch(store, PreparedQuery::new_("storage"), 5, {{"user", "alice"}},
                                   std::nullopt, /*with_snapshot=*/false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(out, QueryOutput{});
}

TEST_F(DispatchTest, FilterTimingLineOnlyWhenAsked) {
  const Store with_relations = make_store(true);
  const Store without_relations = make_store(false);
  struct Case {
    std::string name;
    const char* env;
    const Store* store;
    Filters filters;
    std::string expected;  // the tail of the line after filter_ms; empty: no line
  };
  const std::vector<Case> cases = {
      {"empty value",
       "",
       &with_relations,
       {{"user", "alice"}},
       " filters=1 segments=1 semantics_empty=false"},
      {"any value",
       "0",
       &without_relations,
       {{"user", "alice"}, {"project", "db"}},
       " filters=2 segments=1 semantics_empty=true"},
      {"no filters", "1", &with_relations, {}, " filters=0 segments=1 semantics_empty=false"},
      {"unset", nullptr, &with_relations, {{"user", "alice"}}, ""},
  };
  const std::regex line("query_timing filter_ms=\\d+\\.\\d{3}(.*)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kelvarin::testing::ScopedEnv env("KELVARIN_QUERY_TIMINGS", c.env);
    ::testing::internal::CaptureStderr();
    dispatch(*c.store, PreparedQuery::new_("storage"), 5, c.filters);
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    for (size_t start = 0; start < err.size();) {
      const size_t end = err.find('\n', start);
      ASSERT_NE(end, std::string::npos) << err;
      const std::string text = err.substr(start, end - start);
      if (text.rfind("query_timing ", 0) == 0) lines.push_back(text);
      start = end + 1;
    }
    if (c.expected.empty()) {
      EXPECT_TRUE(lines.empty()) << err;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << err;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, line)) << lines[0];
    EXPECT_EQ(match[1].str(), c.expected);
    // The filter line comes first, before the index's own.
    EXPECT_EQ(err.rfind("query_timing ", 0), 0u) << err;
  }
}

}  // namespace
}  // namespace kelvarin::pipeline::persistence
