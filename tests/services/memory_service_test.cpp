/*
 * Checks the search side of a memory service with GoogleTest, from reordering a plain hit list by
 * tags up to a store on disk. Small builders make documents, an in-memory index or tagged
 * memories. The tests wrap these in a service, query it through its read view or directly, and
 * compare ids or id and score pairs. Two kinds of search are kept apart: the cached one reads what
 * is already published, while the service's own search first flushes pending edits. The disk tests
 * must close the first store before they open the same directory again.
 */
#include "services/memory_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "index/model/doc_table.hpp"
#include "index/model/memory_index.hpp"
#include "index/model/search_results.hpp"
#include "pipeline/store/index_store.hpp"
#include "pipeline/store/store_support.hpp"
#include "query/query_plan.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::services {
namespace {

using index::model::SearchResult;
using pipeline::store::IndexStore;
using pipeline::store::RecordMap;
using pipeline::store::testing::doc;
using pipeline::store::testing::read_file;
using pipeline::store::testing::write_file;
using query::query_plan::PreparedQuery;
using records::DocRecord;

using Ranked = std::vector<std::pair<std::string, float>>;

// The call is qualified on purpose: a plain ranked(hits) in here would find this function itself
// and recurse without end.
Ranked ranked(const std::vector<SearchResult>& hits) {
  return pipeline::store::testing::ranked(hits);
}

// Keeps the order of the hits and drops their scores, for tests where rank matters but the exact
// score does not.
std::vector<std::string> ids(const std::vector<SearchResult>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits)
    out.push_back(hit.doc_id);
  return out;
}

// ---- the tag-link boost
// ---------------------------------------------------------------------------

struct BoostHit {
  // Used twice: as the id of the hit and as the key of its record, which is how the boost can
  // match the two.
  std::string id;
  float score;
  // Absent: the hit has no stored record.
  std::optional<std::vector<std::string>> tags;
  // Reaches the boost only through the record, so it has no effect on a hit whose tags are absent.
  std::optional<std::string> group;
};

// Calls the boost directly on hand-made hits, so no index or ranking model influences the numbers.
// Scores are compared as exact floats, which is why expected values are written as the same float
// products, such as 5.5f * 1.2f, and not as rounded decimals.
TEST(TagLinkBoostTest, ReordersAndBoostsByTags) {
  struct Case {
    std::string name;
    std::string query;
    // Absent: hits without a group still take part in linking. Present: a hit of another group, or
    // of none, is not collected for boosting.
    std::optional<std::string> session;
    std::vector<BoostHit> hits;
    Ranked expected;
  };
  // In the link case h6 becomes 5.5 x 1.2 = 6.6 and passes s5 at 6.0. It shares two tags with s1,
  // but a second factor would give 7.92 and lift it over s4 at 7.0. s2 shares alpha with s1 and
  // still stays at 9.0, being one of the first five. In the session case t rises to 0.84 and
  // passes w at 0.8. w shares gamma only with x of another group, so it keeps 0.8; boosted to 0.96
  // it would pass v at 0.9.
  const std::vector<Case> cases = {
      {"cues order hits of other sessions by cue count, then score; no boost follows",
       "Any food at the place?",
       "s1",
       {{"a", 3.0f, std::nullopt, std::nullopt},
        {"b", 2.0f, {{"food"}}, "other"},
        {"c", 1.0f, {{"food", "place"}}, "other"},
        {"d", 2.5f, {{"food"}}, "other"}},
       {{"c", 1.0f}, {"d", 2.5f}, {"b", 2.0f}, {"a", 3.0f}}},
      {"cues decide among equal scores when the final sort runs",
       "weekend plans",
       std::nullopt,
       {{"a", 2.0f, {{}}, std::nullopt},
        {"b", 2.0f, {{"weekend"}}, std::nullopt},
        {"c", 3.0f, {{}}, std::nullopt}},
       {{"c", 3.0f}, {"b", 2.0f}, {"a", 2.0f}}},
      {"where question: venue x1.5, weekend cue undone by the score sort",
       "  Where did we meet on the weekend?",
       std::nullopt,
       {{"a", 1.0f, {{"venue"}}, std::nullopt},
        {"b", 1.4f, {{}}, std::nullopt},
        {"c", 1.2f, {{"weekend"}}, std::nullopt}},
       {{"a", 1.5f}, {"b", 1.4f}, {"c", 1.2f}}},
      {"when question: habitual, weekend and weekday x1.5, venue not",
       "When do we go hiking?",
       std::nullopt,
       {{"a", 2.0f, {{}}, std::nullopt},
        {"b", 1.5f, {{"weekend"}}, std::nullopt},
        {"c", 1.0f, {{"habitual"}}, std::nullopt},
        {"d", 0.5f, {{"weekday"}}, std::nullopt},
        {"e", 0.4f, {{"venue"}}, std::nullopt}},
       {{"b", 1.5f * 1.5f}, {"a", 2.0f}, {"c", 1.5f}, {"d", 0.75f}, {"e", 0.4f}}},
      {"links to the first five x1.2 once; a seed is never boosted",
       "chess openings",
       std::nullopt,
       {{"s1", 10.0f, {{"alpha", "beta"}}, std::nullopt},
        {"s2", 9.0f, {{"alpha"}}, std::nullopt},
        {"s3", 8.0f, {{}}, std::nullopt},
        {"s4", 7.0f, {{}}, std::nullopt},
        {"s5", 6.0f, {{}}, std::nullopt},
        {"h6", 5.5f, {{"alpha", "beta"}}, std::nullopt},
        {"h7", 5.4f, {{"gamma"}}, std::nullopt}},
       {{"s1", 10.0f},
        {"s2", 9.0f},
        {"s3", 8.0f},
        {"s4", 7.0f},
        {"h6", 5.5f * 1.2f},
        {"s5", 6.0f},
        {"h7", 5.4f}}},
      {"in a session only its group links; a seed of another group links nothing",
       "chess openings",
       "s",
       {{"x", 4.0f, {{"gamma"}}, "other"},
        {"y", 3.0f, {{"delta"}}, "s"},
        {"z", 2.0f, {{}}, "s"},
        {"u", 1.0f, {{}}, "s"},
        {"v", 0.9f, {{}}, "s"},
        {"w", 0.8f, {{"gamma"}}, "s"},
        {"t", 0.7f, {{"delta"}}, "s"}},
       {{"x", 4.0f},
        {"y", 3.0f},
        {"z", 2.0f},
        {"u", 1.0f},
        {"v", 0.9f},
        {"t", 0.7f * 1.2f},
        {"w", 0.8f}}},
      {"no hit collected keeps the order",
       "tell me about chess",
       std::nullopt,
       {{"a", 1.0f, std::nullopt, std::nullopt},
        {"b", 3.0f, std::nullopt, std::nullopt},
        {"c", 2.0f, std::nullopt, std::nullopt}},
       {{"a", 1.0f}, {"b", 3.0f}, {"c", 2.0f}}},
      {"no hit collected in a session keeps the order",
       "what food did we eat",
       "s1",
       {{"a", 1.0f, {{"food"}}, "other"}, {"b", 3.0f, {{}}, std::nullopt}},
       {{"a", 1.0f}, {"b", 3.0f}}},
      {"a where question with no hit collected is sorted by score",
       "where is the chess club",
       std::nullopt,
       {{"a", 1.0f, std::nullopt, std::nullopt}, {"b", 3.0f, std::nullopt, std::nullopt}},
       {{"b", 3.0f}, {"a", 1.0f}}},
  };
  for (const Case& c : cases) {
    std::vector<SearchResult> hits;
    RecordMap records;
    // Hits go in as listed, not sorted by score, because several cases check whether the incoming
    // order survives.
    for (const BoostHit& h : c.hits) {
      SearchResult hit;
      hit.doc_id = h.id;
      hit.score = h.score;
      hits.push_back(hit);
      // Without tags no record is made, so the lookup by id finds nothing. A present but empty
      // list still makes a record, and the hit then counts as stored but untagged.
      if (h.tags) {
        DocRecord record;
        record.doc_id = h.id;
        record.semantic_tags = *h.tags;
        record.group_id = h.group;
        records.emplace(h.id, record);
      }
    }
    std::optional<std::string_view> session;
    // The view points into the case's own string, which lives in the cases vector beyond the call.
    if (c.session) session = *c.session;
    // Works in place: both the order and the scores of hits may change, so the list is rebuilt for
    // each case.
    MemoryReadView::apply_session_tag_link_boost(hits, c.query, session, records);
    EXPECT_EQ(ranked(hits), c.expected) << c.name;
  }
}

// ---- opening and searching
// ------------------------------------------------------------------------

std::vector<records::source::SourceDocument> documents() {
  // Takes the document by value, so the result of doc() can be given filters before it enters the
  // returned list.
  auto with_filters = [](records::source::SourceDocument d,
                         std::map<std::string, std::string> filters) {
    d.filters = std::move(filters);
    return d;
  };
  // The word chess stands in three documents: doc:chess, doc:chess-cafe and, in passing,
  // doc:music. doc:art shares the group of doc:music but lacks the word, so a group filter on a
  // chess query must leave it out. doc:chess has two headings, yet it counts as one document and
  // is returned once. Changing these texts changes the expected ids further down.
  return {
      with_filters(doc("doc:chess",
                       "# Chess club\nThe chess club meets on Tuesdays in room 4.\n\n## Openings\n"
                       "Members study the Sicilian defence.",
                       "2025-01-10"),
                   {{"topic", "games"}}),
      with_filters(
          doc("doc:chess-cafe", "# Chess cafe\nA cafe where chess players meet.", "2025-01-11"),
          {{"topic", "food"}}),
      doc("doc:garden", "# Garden\nTomatoes need water every morning.", "2025-01-11"),
      doc("doc:music", "# Music\nThe choir rehearses on Fridays with the chess teacher.",
          "2025-01-12", "group:arts"),
      doc("doc:art", "# Art\nThe painting class meets on Tuesdays.", "2025-01-13", "group:arts"),
  };
}

// The query index an engine command would hold: built by a refreshed in-memory store.
struct BuiltIndex {
  // Owned here because index() hands out a reference into the store's snapshot, not a copy. Keep
  // the BuiltIndex alive, and do not refresh its store, while that reference is in use.
  IndexStore store = IndexStore::new_(pipeline::config::PipelineOptions{});
  const index::model::MemoryIndex& index() const {
    // Works only for a snapshot with the single-index layout; std::get throws
    // std::bad_variant_access for another alternative.
    return *std::get<pipeline::config::MemoryIndexSnapshot::Single>(store.snapshot()->layout).index;
  }
};

BuiltIndex built_index(const std::vector<records::source::SourceDocument>& docs) {
  BuiltIndex built;
  for (const auto& d : docs)
    built.store.upsert(d);
  // The refresh comes after the upserts so that the snapshot read by index() includes them. EXPECT
  // and not ASSERT, because GoogleTest's fatal assertions return without a value and cannot be
  // used in a function that returns one.
  EXPECT_TRUE(built.store.refresh_internal(false).ok());
  return built;
}

// An index without documents must give a working service: searches succeed with an empty list and
// do not report an error.
TEST(MemoryServiceTest, EmptyQueryIndexAnswersNoHits) {
  const index::model::MemoryIndex empty = index::model::MemoryIndex::from_records_internal({});
  auto service = MemoryService::from_query_index(empty, pipeline::config::PipelineOptions{});
  ASSERT_TRUE(service.ok()) << service.error().to_string();
  EXPECT_EQ(service->reads().docs_count(), 0u);
  EXPECT_FALSE(service->receipts_path().has_value());
  // Fatal, because the next check dereferences the pointer.
  ASSERT_NE(service->reads().query_index(), nullptr);
  EXPECT_TRUE(service->reads().query_index()->docs().empty());
  for (const char* query : {"chess club", "where do we meet on weekends", ""}) {
    auto hits = service->search_with_filters(query, "cli", std::nullopt, 5, {}, std::nullopt);
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    EXPECT_TRUE(hits->empty()) << query;
  }
  auto records = service->reads().diagnostic_records();
  ASSERT_TRUE(records.ok());
  // Expects an empty JSON array; a null JSON value would not compare equal to it.
  EXPECT_EQ(*records, nlohmann::json::array());
}

// Runs the service's own search over a ready index, first with exact answers for single queries,
// then by comparing searches with each other.
TEST(MemoryServiceTest, SearchWithFiltersOverAQueryIndex) {
  // Declared before the service, so it is destroyed after it and the index outlives its user.
  const BuiltIndex built = built_index(documents());
  auto service =
      MemoryService::from_query_index(built.index(), pipeline::config::PipelineOptions{});
  ASSERT_TRUE(service.ok()) << service.error().to_string();
  EXPECT_EQ(service->reads().docs_count(), 5u);
  ASSERT_NE(service->reads().query_index(), nullptr);
  EXPECT_EQ(service->reads().query_index()->docs().size(), 5u);

  struct Case {
    std::string name;
    std::string query;
    uint64_t top_k;
    MemoryService::FilterMap filters;
    std::optional<std::string> reference_date;
    std::vector<std::string> expected;  // exact ids in order
  };
  // A metadata filter also drops documents that lack the key: with topic food the query chess
  // keeps doc:chess-cafe, while doc:chess has topic games and doc:music has no topic at all. The
  // group filter goes through the same map under the key group_id, although the group is not among
  // a document's filters.
  const std::vector<Case> cases = {
      {"best hits first", "sicilian defence", 5, {}, std::nullopt, {"doc:chess"}},
      {"top_k cuts", "chess club", 1, {}, std::nullopt, {"doc:chess"}},
      {"metadata filter", "chess", 5, {{"topic", "food"}}, std::nullopt, {"doc:chess-cafe"}},
      {"group filter", "chess", 5, {{"group_id", "group:arts"}}, std::nullopt, {"doc:music"}},
      {"an empty user filter is no user",
       "tomatoes water",
       5,
       {{"memory_user_id", ""}},
       std::nullopt,
       {}},
      {"reference date", "tomatoes water", 5, {}, "2025-01-12", {"doc:garden"}},
      {"nothing matches", "zebra crossing", 5, {}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> date;
    if (c.reference_date) date = *c.reference_date;
    auto hits =
        service->search_with_filters(c.query, "cli", std::nullopt, c.top_k, c.filters, date);
    ASSERT_TRUE(hits.ok()) << c.name << ": " << hits.error().to_string();
    EXPECT_EQ(ids(*hits), c.expected) << c.name;
  }

  // The three chess documents are all found; a smaller top_k keeps the best of them.
  auto all = service->search_with_filters("chess", "cli", std::nullopt, 10, {}, std::nullopt);
  ASSERT_TRUE(all.ok());
  std::vector<std::string> all_ids = ids(*all);
  // Only membership is checked here, so a sorted copy is compared; the order in all stays as
  // ranked for the prefix checks that follow.
  std::sort(all_ids.begin(), all_ids.end());
  EXPECT_EQ(all_ids, (std::vector<std::string>{"doc:chess", "doc:chess-cafe", "doc:music"}));
  const Ranked all_ranked = ranked(*all);
  // Each smaller search must equal the front part of the full one, scores included; 0 gives an
  // empty list. The values may not exceed the number of hits in all_ranked, here three, or begin()
  // + top_k would run past its end.
  for (uint64_t top_k : {0, 1, 2, 3}) {
    auto cut = service->search_with_filters("chess", "cli", std::nullopt, top_k, {}, std::nullopt);
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(ranked(*cut), Ranked(all_ranked.begin(), all_ranked.begin() + top_k)) << top_k;
  }
  // The same service answers the same again: a search changes nothing.
  auto again = service->search_with_filters("chess", "cli", std::nullopt, 10, {}, std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(ranked(*again), ranked(*all));
}

// The query matches three documents and top_k leaves room for them, so the single answer is the
// work of the allowed set alone. The set is passed by pointer; other tests here pass nullptr for
// no restriction.
TEST(MemoryServiceTest, AllowedDocIdsRestrictTheCachedSearch) {
  const BuiltIndex built = built_index(documents());
  auto service =
      MemoryService::from_query_index(built.index(), pipeline::config::PipelineOptions{});
  ASSERT_TRUE(service.ok()) << service.error().to_string();
  const query::DocIdSet allowed = {"doc:music"};
  auto hits = service->reads().search_with_filters_cached_and_allowed_doc_ids(
      "chess", "cli", std::nullopt, 5, {}, std::nullopt, &allowed);
  ASSERT_TRUE(hits.ok()) << hits.error().to_string();
  EXPECT_EQ(ids(*hits), std::vector<std::string>{"doc:music"});
}

// Guards the agreement of two entry points: one takes a prepared plan, the other the raw text.
// Neither answer is compared with a fixed list; order and scores must simply be equal.
TEST(MemoryServiceTest, APlannedSearchAnswersAsTheSearchOfItsText) {
  const BuiltIndex built = built_index(documents());
  auto service =
      MemoryService::from_query_index(built.index(), pipeline::config::PipelineOptions{});
  ASSERT_TRUE(service.ok()) << service.error().to_string();
  const query::DocIdSet allowed = {"doc:music", "doc:chess-cafe"};
  struct Case {
    std::string name;
    std::string query;
    MemoryService::FilterMap filters;
    std::optional<std::string> reference_date;
    // Null means no restriction. Otherwise it points at the local set above, which outlives the
    // cases.
    const query::DocIdSet* allowed;
  };
  const std::vector<Case> cases = {
      {"plain", "chess club", {}, std::nullopt, nullptr},
      {"white space around a where question",
       "  where do chess players meet?  ",
       {},
       std::nullopt,
       nullptr},
      {"metadata filter", "chess", {{"topic", "food"}}, std::nullopt, nullptr},
      {"reference date", "what did I water yesterday", {}, "2025-01-12", nullptr},
      {"allowed documents", "chess", {}, std::nullopt, &allowed},
      {"nothing matches", "zebra crossing", {}, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> date;
    if (c.reference_date) date = *c.reference_date;
    // The reference date has to enter when the plan is built, since search_prepared takes no date.
    // The text search gets the same date as an argument.
    const PreparedQuery plan = c.reference_date ? PreparedQuery::new_at(c.query, *c.reference_date)
                                                : PreparedQuery::new_(c.query);
    auto planned = service->reads().search_prepared(plan, "cli", 5, c.filters, c.allowed);
    auto by_text = service->reads().search_with_filters_cached_and_allowed_doc_ids(
        c.query, "cli", std::nullopt, 5, c.filters, date, c.allowed);
    ASSERT_TRUE(planned.ok()) << c.name << ": " << planned.error().to_string();
    ASSERT_TRUE(by_text.ok()) << c.name << ": " << by_text.error().to_string();
    EXPECT_EQ(ranked(*planned), ranked(*by_text)) << c.name;
  }
}

// Every file of a directory tree by its path, with its bytes.
std::map<std::string, std::string> files_under(const std::filesystem::path& root) {
  // Keyed and thus sorted by path, so two listings compare equal whatever order the directory
  // iterator yields.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      // Paths are relative to the root. Only names and bytes are recorded, so a file rewritten
      // with identical content does not show up as a change.
      files.emplace(entry.path().lexically_relative(root).string(), read_file(entry.path()));
    }
  }
  return files;
}

// Follows one unflushed edit: cached searches must neither see it nor write it out, then the
// publishing search must do both.
TEST(MemoryServiceTest, CachedSearchesReadThePublishedStoreAndWriteNothing) {
  kelvarin::testing::TempDir dir("memory-service");
  const std::filesystem::path store_dir = dir.path() / "memory";
  {
    // The inner scope destroys this store before the same directory is opened again, so m1 can
    // reach the second store only through the files.
    auto store = IndexStore::at_path(store_dir, pipeline::config::PipelineOptions{});
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    store->upsert(doc("m1", "user: The chess club meets on Tuesdays.", std::nullopt, "session-1"));
    ASSERT_TRUE(store->refresh_internal(true).ok());
  }
  // An edit that its writer has not flushed yet.
  auto store = IndexStore::at_path(store_dir, pipeline::config::PipelineOptions{});
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  // No refresh follows, so m2 exists only as a pending edit in this store object, which then moves
  // into the service with the edit.
  store->upsert(doc("m2", "user: The choir sings on Fridays.", std::nullopt, "session-1"));
  auto service = MemoryService::at_path(store_dir, std::move(store).value());
  ASSERT_TRUE(service.ok()) << service.error().to_string();
  // Taken after the service is open, so files that opening may create are not mistaken for writes
  // of a search.
  const std::map<std::string, std::string> before = files_under(store_dir);

  for (const char* query : {"chess club", "choir Fridays"}) {
    auto hits = service->reads().search_with_filters_cached_and_allowed_doc_ids(
        query, "cli", std::nullopt, 5, {}, std::nullopt, nullptr);
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    // The query is wrapped in a string_view because == between two const char pointers would
    // compare addresses, not text. The choir query must stay empty: only the unflushed m2 would
    // match it.
    const std::vector<std::string> expected = std::string_view(query) == "chess club"
                                                  ? std::vector<std::string>{"m1"}
                                                  : std::vector<std::string>{};
    EXPECT_EQ(ids(*hits), expected) << query;
  }
  // The edit must still be pending: a cached search that flushed it, or dropped it, would break
  // the next part.
  EXPECT_TRUE(service->store().dirty());
  EXPECT_EQ(files_under(store_dir), before);

  // The publishing search flushes the edit first.
  auto hits =
      service->search_with_filters("choir Fridays", "cli", std::nullopt, 5, {}, std::nullopt);
  ASSERT_TRUE(hits.ok()) << hits.error().to_string();
  EXPECT_EQ(ids(*hits), std::vector<std::string>{"m2"});
  EXPECT_FALSE(service->store().dirty());
  // Shows that the flush reached the disk and not just the snapshot in memory.
  EXPECT_NE(files_under(store_dir), before);
}

// Memories as the add path stores them: the metadata keys the service reads.
std::vector<records::source::SourceDocument> memories() {
  auto memory = [](std::string id, std::string content,
                   std::map<std::string, std::string> filters) {
    records::source::SourceDocument d =
        doc(std::move(id), std::move(content), std::nullopt, "session-1");
    d.filters = std::move(filters);
    return d;
  };
  // m2 and m4 both name a memory they supersede, but only m2 has a user, so the pair (u1, m1) is
  // the single one expected. m3 alone carries an expiry. Tests pick these by position, so keep the
  // order.
  return {
      memory("m1", "user: I moved to Lisbon.", {{"memory_user_id", "u1"}, {"request_id", "r1"}}),
      memory("m2", "user: I moved to Porto.",
             {{"memory_user_id", "u1"}, {"request_id", "r2"}, {"supersedes_id", "m1"}}),
      memory("m3", "user: Dentist on Friday.",
             {{"memory_user_id", "u2"}, {"request_id", "r3"}, {"expires_at_ms", "1767225600000"}}),
      // No user: it supersedes nothing.
      memory("m4", "user: Chess on Monday.", {{"request_id", "r4"}, {"supersedes_id", "m3"}}),
  };
}

// Builds the service over documents already in a store and checks what it derives from their
// metadata on construction, with no search or flush in between.
TEST(MemoryServiceTest, NewReadsSupersededAndExpiringMemories) {
  struct Case {
    std::string name;
    std::vector<records::source::SourceDocument> docs;
    // Pairs of user and superseded document id; the user is part of the key.
    MemoryService::SupersededIds superseded;
    bool expiring;
  };
  // The last case takes positions 0, 1 and 3, leaving out m3. That turns the expiring flag off,
  // while m4 now names a document that is not there and still adds no pair.
  const std::vector<Case> cases = {
      {"empty store", {}, {}, false},
      {"memories", memories(), {{"u1", "m1"}}, true},
      {"no expiring memory", {memories()[0], memories()[1], memories()[3]}, {{"u1", "m1"}}, false},
  };
  for (const Case& c : cases) {
    MemoryService service = MemoryService::new_(
        IndexStore::with_documents(pipeline::config::PipelineOptions{}, c.docs));
    EXPECT_EQ(service.reads().docs_count(), c.docs.size()) << c.name;
    EXPECT_EQ(service.reads().superseded_ids(), c.superseded) << c.name;
    EXPECT_EQ(service.reads().has_expiring_memories(), c.expiring) << c.name;
    EXPECT_FALSE(service.receipts_path().has_value()) << c.name;
    // A store without a directory gives session states none either, so they stay in memory.
    EXPECT_FALSE(service.reads().conversation_state()->store.dir().has_value()) << c.name;
  }
}

// Checks ownership: a second service handed to the first must survive a move of the first.
TEST(MemoryServiceTest, RetainedWorkspaceStoreTravelsWithTheService) {
  MemoryService main = MemoryService::new_(IndexStore::new_(pipeline::config::PipelineOptions{}));
  EXPECT_EQ(main.workspace_store(), nullptr);
  main.retain_workspace_store(MemoryService::new_(
      IndexStore::with_documents(pipeline::config::PipelineOptions{}, memories())));
  MemoryService moved = std::move(main);
  // Fatal, as the workspace service is dereferenced right after.
  ASSERT_NE(moved.workspace_store(), nullptr);
  EXPECT_EQ(moved.workspace_store()->reads().docs_count(), memories().size());
  // The workspace's documents are not the service's own.
  EXPECT_EQ(moved.reads().docs_count(), 0u);
}

// Opens the same stored memories twice, with and without side files, and checks that opening and
// flushing neither alter those files nor create them. The one receipt expected in the first round
// comes from receipts.jsonl, since receipts.json holds an empty array, even though receipts_path()
// names the latter.
TEST(MemoryServiceTest, AtPathOpensAStoreAndFlushLeavesItsFilesAlone) {
  // With the receipts and audit files present and without (the journal has tests of its own).
  const std::map<std::string, std::string> side_files = {
      {"receipts.jsonl",
       "[[[\"u1\",\"r1\"],{\"request_id\":\"r1\",\"doc_ids\":[\"m1\"],\"claims\":[],"
       "\"decisions\":[],\"retired_doc_ids\":[]}]]\n"},
      {"receipts.json", "[]"},
      {"mutations.jsonl", "{\"action\":\"add\"}\n"},
  };
  for (const bool with_files : {true, false}) {
    SCOPED_TRACE(with_files ? "with side files" : "without side files");
    // A new directory for each round, so side files of the first cannot leak into the second.
    kelvarin::testing::TempDir dir("memory-service");
    const std::filesystem::path store_dir = dir.path() / "memory";
    {
      auto store = IndexStore::at_path(store_dir, pipeline::config::PipelineOptions{});
      ASSERT_TRUE(store.ok()) << store.error().to_string();
      for (const auto& d : memories())
        store->upsert(d);
      ASSERT_TRUE(store->refresh_internal(true).ok());
    }
    // Written after the first store is closed and before the service opens, because receipts are
    // read on opening.
    if (with_files) {
      for (const auto& [name, bytes] : side_files)
        write_file(store_dir / name, bytes);
    }

    auto service = MemoryService::at_path(store_dir, pipeline::config::PipelineOptions{});
    ASSERT_TRUE(service.ok()) << service.error().to_string();
    EXPECT_EQ(service->receipts_path(), store_dir / "receipts.json");
    // Session states live in the store directory; the receipts present were loaded.
    EXPECT_EQ(service->reads().conversation_state()->store.dir(),
              (store_dir / "conversation_state").string());
    EXPECT_EQ(service->receipts().size(), with_files ? 1u : 0u);
    EXPECT_EQ(service->reads().docs_count(), 4u);
    EXPECT_EQ(service->reads().superseded_ids(), (MemoryService::SupersededIds{{"u1", "m1"}}));
    EXPECT_TRUE(service->reads().has_expiring_memories());

    ASSERT_TRUE(service->flush().ok());
    // After a flush the revision on disk has caught up with the one in memory, so nothing is left
    // to persist.
    EXPECT_EQ(service->store().checkpoint_revision(), service->store().snapshot_revision());
    EXPECT_FALSE(service->store().persist_dirty());
    auto hits = service->search_with_filters("Porto", "cli", std::nullopt, 5, {}, std::nullopt);
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    // Fatal, because front() on an empty vector is undefined behaviour.
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ(hits->front().doc_id, "m2");

    auto records = service->reads().diagnostic_records();
    ASSERT_TRUE(records.ok()) << records.error().to_string();
    ASSERT_TRUE(records->is_array());
    std::vector<std::string> record_ids;
    for (const auto& record : *records)
      record_ids.push_back(record.at("doc_id").get<std::string>());
    // The ids were also added in this order, so the check fixes the sequence without telling
    // insertion order from id order.
    EXPECT_EQ(record_ids, (std::vector<std::string>{"m1", "m2", "m3", "m4"}));

    for (const auto& [name, bytes] : side_files) {
      if (with_files) {
        EXPECT_EQ(read_file(store_dir / name), bytes) << name;
      } else {
        // The flush had no new receipts or mutations to record, so it must not leave even empty
        // files behind.
        EXPECT_FALSE(std::filesystem::exists(store_dir / name)) << name;
      }
    }
  }
}

// A plain file where the directory should be makes the store fail to open. The service must pass
// that on as a failed result; the text of the error is not checked.
TEST(MemoryServiceTest, AtPathReturnsTheStoreError) {
  kelvarin::testing::TempDir dir("memory-service");
  const std::filesystem::path file = dir.path() / "not-a-directory";
  write_file(file, "x");
  auto service = MemoryService::at_path(file, pipeline::config::PipelineOptions{});
  EXPECT_FALSE(service.ok());
}

}  // namespace
}  // namespace kelvarin::services
