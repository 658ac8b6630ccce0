// User searches of the memory service: identifiers, the user's own live memories, conversational
// follow-ups, the formatted answer and the agent search's renderer.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "index/model/search_results.hpp"
#include "pipeline/config.hpp"
#include "pipeline/store/index_store.hpp"
#include "records/memory_api/records.hpp"
#include "records/memory_api/search.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"
#include "support/memory_service_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::services::search_testing {
namespace {

using kelvarin::testing::memory_document;
using kelvarin::testing::memory_service_of;
namespace memory_api = records::memory_api;
using index::model::SearchResult;
using pipeline::config::PipelineOptions;
using pipeline::store::IndexStore;
using records::source::SourceDocument;

// Session, scope and filters stay at their defaults, so a test that needs them sets them on the
// returned value. An empty user stands for a search without a user.
memory_api::SearchRequest request(std::string query, std::string user, uint64_t top_k = 10) {
  memory_api::SearchRequest r;
  r.query = std::move(query);
  r.user_id = std::move(user);
  r.top_k = top_k;
  return r;
}

// Keeps the order of the answer, so comparing two of these lists checks the ranking as well as the
// membership.
std::vector<std::string> ids(const std::vector<memory_api::SearchMemory>& found) {
  std::vector<std::string> out;
  for (const auto& m : found)
    out.push_back(m.id);
  return out;
}

std::vector<std::string> ids(const std::vector<SearchResult>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits)
    out.push_back(h.doc_id);
  return out;
}

// Drops order and repeats. It suits the cases that fix which memories come back but not how they
// rank.
std::set<std::string> id_set(const std::vector<memory_api::SearchMemory>& found) {
  const std::vector<std::string> list = ids(found);
  return {list.begin(), list.end()};
}

// Records what every core search analysed and fetched while it lives.
class SearchSpy {
 public:
  // The observer is set through a static call and captures this, so the spy has to outlive the
  // searches it watches. Entry i of analysed and entry i of fetches belong to the same core
  // search.
  SearchSpy() {
    MemoryReadView::set_search_observer_for_testing([this](std::string_view text, uint64_t fetch) {
      analysed.emplace_back(text);
      fetches.push_back(fetch);
    });
  }
  // Clears the hook, since the callback would otherwise point into a destroyed spy when a later
  // test searches.
  ~SearchSpy() { MemoryReadView::set_search_observer_for_testing(nullptr); }
  // A copy would not be the object the callback writes to, and its destructor would unhook the
  // original while that one is still in use.
  SearchSpy(const SearchSpy&) = delete;
  SearchSpy& operator=(const SearchSpy&) = delete;

  std::vector<std::string> analysed;
  std::vector<uint64_t> fetches;
};

// Two users' garden notes; one of alice's is superseded by another, one has expired.
std::vector<SourceDocument> two_users() {
  // All six texts hold both "garden" and "tomato", so when a search for these words misses one,
  // the cause is the user, the superseding or the expiry and not the wording. The expiry of 1000
  // is one second after the Unix epoch, so it has passed whenever the test runs.
  return {
      memory_document("a1", "alice", "s1", "my tomato plants grow in the garden"),
      memory_document("a2", "alice", "s1", "the garden tomato harvest was small",
                      {{"supersedes_id", "a1"}}),
      memory_document("a3", "alice", "s2", "garden tomato seeds from the market",
                      {{"expires_at_ms", "1000"}}),
      memory_document("a4", "alice", "s2", "watering the garden tomato beds daily"),
      memory_document("b1", "bob", "s9", "bob grows tomato plants in his garden"),
      memory_document("b2", "bob", "s9", "garden tomato blight hit bob's beds"),
  };
}

TEST(MemorySearchTest, AUserSeesOnlyTheirOwnLiveMemories) {
  MemoryService service = memory_service_of(two_users());
  struct Case {
    std::string name;
    memory_api::SearchRequest request;
    std::set<std::string> expected;
  };
  // Asks as alice while the filter names bob. Had the filter replaced the user, b1 and b2 would
  // come back; had both applied, nothing would.
  memory_api::SearchRequest widened = request("garden tomato", "alice");
  widened.filters = std::map<std::string, std::string>{{"memory_user_id", "bob"}};
  // Narrows by request_id despite the variable's name. Of alice's two visible memories, a2 and a4,
  // only a4 is expected to carry req-a4.
  memory_api::SearchRequest by_session = request("garden tomato", "alice");
  by_session.filters = std::map<std::string, std::string>{{"request_id", "req-a4"}};
  const std::vector<Case> cases = {
      // a1 is superseded by a2 and a3 has expired.
      {"alice", request("garden tomato", "alice"), {"a2", "a4"}},
      {"bob", request("garden tomato", "bob"), {"b1", "b2"}},
      {"a memory_user_id filter of the request is ignored", widened, {"a2", "a4"}},
      {"other filters still apply", by_session, {"a4"}},
      // Without a user every user's visible memories can match.
      {"no user", request("garden tomato", ""), {"a2", "a4", "b1", "b2"}},
      {"a blank user is no user", request("garden tomato", "  "), {"a2", "a4", "b1", "b2"}},
  };
  for (const Case& c : cases) {
    auto cached = service.reads().search_cached(c.request);
    ASSERT_TRUE(cached.ok()) << c.name << ": " << cached.error().to_string();
    EXPECT_EQ(id_set(*cached), c.expected) << c.name;
    // The same request goes through both entry points. Nothing was written in between, so they
    // must agree in order too, which is why lists and not sets are compared.
    auto published = service.search(c.request);
    ASSERT_TRUE(published.ok()) << c.name << ": " << published.error().to_string();
    EXPECT_EQ(ids(*published), ids(*cached)) << c.name;
  }
}

TEST(MemorySearchTest, TheAllowListFollowsEditsAndExpiry) {
  MemoryService service = memory_service_of(two_users());
  // Cached allow-lists must not outlive the documents they were built from.
  auto before = service.search(request("garden tomato", "alice"));
  ASSERT_TRUE(before.ok()) << before.error().to_string();
  EXPECT_EQ(id_set(*before), (std::set<std::string>{"a2", "a4"}));

  // No flush follows this upsert, so the next search through the service has to pick up the
  // pending write itself. An allow-list kept from the first search would lack a5.
  service.upsert(memory_document("a5", "alice", "s3", "garden tomato trellis ideas"));
  auto added = service.search(request("garden tomato", "alice"));
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  EXPECT_EQ(id_set(*added), (std::set<std::string>{"a2", "a4", "a5"}));

  // A memory that expires later is shown until its instant, then hidden.
  const uint64_t soon = common::clock::now_unix_millis_unsigned() + 300;
  // The expiry lies 300 ms ahead, so the search right after this has to run within that time to
  // see a6 live.
  service.upsert(memory_document("a6", "alice", "s3", "garden tomato stakes",
                                 {{"expires_at_ms", std::to_string(soon)}}));
  auto live = service.search(request("garden tomato", "alice"));
  ASSERT_TRUE(live.ok()) << live.error().to_string();
  EXPECT_TRUE(id_set(*live).contains("a6"));
  // Waits until the clock is strictly past the expiry, so the check does not depend on whether the
  // exact millisecond still counts as live.
  while (common::clock::now_unix_millis_unsigned() <= soon) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Nothing is written after a6, so it can only vanish because the search compares its expiry with
  // the current time. Reading through the cached view shows that no new publish is needed for
  // that.
  auto expired = service.reads().search_cached(request("garden tomato", "alice"));
  ASSERT_TRUE(expired.ok()) << expired.error().to_string();
  EXPECT_FALSE(id_set(*expired).contains("a6"));
}

TEST(MemorySearchTest, IdentifiersAreCheckedBeforeABlankQueryAnswersNothing) {
  MemoryService service = memory_service_of(two_users());
  struct Case {
    std::string name;
    std::string query;
    std::string user;
    std::optional<std::string> session;
    std::optional<std::string> error;  // none: an empty answer
  };
  // The third row has both a bad user and a blank query and must give the error, which fixes the
  // order of the checks. A session of 257 bytes is one over the limit. An absent session is fine
  // but an empty one is an error, whereas an empty user is accepted. In the bad user, the hex
  // escape ends before the "i", which is not a hex digit.
  const std::vector<Case> cases = {
      {"blank query", "   ", "alice", "s1", std::nullopt},
      {"empty query", "", "", std::nullopt, std::nullopt},
      {"bad user with a blank query", " ", "al\x01ice", std::nullopt,
       "user_id must not contain control characters"},
      {"bad session", "garden", "alice", std::string(257, 's'),
       "session_id must be at most 256 bytes"},
      {"empty session", "garden", "alice", "", "session_id must not be empty"},
  };
  for (const Case& c : cases) {
    memory_api::SearchRequest r = request(c.query, c.user);
    r.session_id = c.session;
    // Both entry points must give the same error or the same empty answer.
    for (bool cached : {false, true}) {
      auto found = cached ? service.reads().search_cached(r) : service.search(r);
      if (c.error) {
        ASSERT_FALSE(found.ok()) << c.name;
        EXPECT_EQ(found.error().code(), ErrorCode::kInvalidArgument) << c.name;
        EXPECT_EQ(found.error().message(), *c.error) << c.name;
      } else {
        ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().to_string();
        EXPECT_TRUE(found->empty()) << c.name;
      }
    }
  }
}

TEST(MemorySearchTest, FoundMemoriesCarryTheirStoredFields) {
  MemoryService service = memory_service_of(two_users());
  // Only b2 holds "blight", so with a top_k of 1 it has to outrank bob's other memory.
  auto found = service.search(request("bob blight", "bob", 1));
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  ASSERT_EQ(found->size(), 1u);
  const memory_api::SearchMemory& m = found->front();
  EXPECT_EQ(m.id, "b2");
  // The text given to the fixture has no "user: " in front. The answer returns the content in its
  // stored form, with the role prefix.
  EXPECT_EQ(m.content, "user: garden tomato blight hit bob's beds");
  EXPECT_GT(m.score, 0.0f);
  EXPECT_EQ(m.created_at, "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(m.role, "user");
  EXPECT_EQ(m.user_id, "bob");
  EXPECT_EQ(m.session_id, "s9");

  // Hits of documents that are gone or hidden are dropped; the rest keep their order.
  std::vector<SearchResult> hits(4);
  // The formatter is given hits and no user, so b1 of bob and a4 of alice both stay. Only the
  // unknown id and the superseded memory fall out.
  hits[0].doc_id = "b1";
  hits[1].doc_id = "missing";
  hits[2].doc_id = "a1";  // superseded
  hits[3].doc_id = "a4";
  // Evidence is attached to the last hit, which moves from index 3 to index 1 once two are
  // dropped. It must move along with its own memory.
  hits[3].relation_evidence = {"user waters daily"};
  const std::vector<memory_api::SearchMemory> formatted =
      service.reads().format_search_response(hits);
  EXPECT_EQ(ids(formatted), (std::vector<std::string>{"b1", "a4"}));
  EXPECT_EQ(formatted[1].relation_evidence, std::vector<std::string>{"user waters daily"});
}

// Sessions g0..g5 of alice, each with turns about Alice and Bob, enough for a wide fetch.
std::vector<SourceDocument> conversations() {
  // Gives 6 x 5 = 30 memories. Turns 0, 2 and 4 of a session are about roses, 18 in all, and turns
  // 1 and 3 about hiking, 12 in all. Every text names Alice, so a query with her name can match
  // the whole store.
  std::vector<SourceDocument> documents;
  for (int group = 0; group < 6; ++group) {
    for (int turn = 0; turn < 5; ++turn) {
      const std::string id = fmt::format("g{}-t{}", group, turn);
      const std::string text = turn % 2 == 0
                                   ? fmt::format("Alice planted roses in bed {} today", turn)
                                   : fmt::format("Bob and Alice went hiking trip {}", group);
      documents.push_back(memory_document(id, "alice", fmt::format("g{}", group), text));
    }
  }
  return documents;
}

TEST(MemorySearchTest, AFollowUpIsAnsweredInItsSessionsContext) {
  kelvarin::testing::TempDir dir("memory-search");
  {
    // The store lives in its own block so that it is closed before the service opens the same
    // directory.
    auto store = IndexStore::at_path(dir.path(), PipelineOptions{});
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    for (const SourceDocument& d : conversations())
      store->upsert(d);
    ASSERT_TRUE(store->refresh_internal(true).ok());
  }
  struct Case {
    std::string name;
    bool rerank_option;
    std::optional<std::string> scope;
    uint64_t top_k;
    uint64_t follow_up_fetch;
  };
  // With the rerank option on, the follow-up fetches the larger of 200 and top_k: 10 becomes 200,
  // while 500 stays 500. With it off, the fetch is top_k itself.
  const std::vector<Case> cases = {
      {"follow-up", true, std::nullopt, 10, 200},
      {"a large top_k is its own fetch", true, std::nullopt, 500, 500},
      {"keyed by the scope", true, "team", 10, 200},
      {"rerank option off", false, std::nullopt, 10, 10},
  };
  // The loop variable must stay a reference, because the session name below is computed from its
  // address inside the vector.
  for (const Case& c : cases) {
    PipelineOptions options;
    options.conversational_rerank = c.rerank_option;
    auto service = MemoryService::at_path(dir.path(), options);
    ASSERT_TRUE(service.ok()) << service.error().to_string();
    // Yields chat-0 to chat-3. The cases share one directory, so a repeated name would let a case
    // start with the turns of an earlier one.
    const std::string session = "chat-" + std::to_string(&c - cases.data());
    // A scope takes the user's place as the key of the conversation state: "team" in the third
    // case, "alice" in the others.
    const std::string state_user = c.scope.value_or("alice");
    const auto state_file =
        service->reads().conversation_state()->store.session_path(state_user, session);
    ASSERT_TRUE(state_file);

    // Created after the service is open and anew for each case, so it holds just the two searches
    // below.
    SearchSpy spy;
    memory_api::SearchRequest first =
        request("Tell me about Alice and her roses", "alice", c.top_k);
    first.session_id = session;
    first.scope = c.scope;
    auto opened = service->search(first);
    ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().to_string();
    // The opening search alone must already write the state to disk, before any follow-up arrives.
    EXPECT_TRUE(std::filesystem::exists(*state_file)) << c.name;

    // Copying keeps the user, session, scope and top_k, so the follow-up lands in the same
    // conversation and differs only in its text.
    memory_api::SearchRequest follow = first;
    follow.query = "what about Bob?";
    auto answered = service->search(follow);
    ASSERT_TRUE(answered.ok()) << c.name << ": " << answered.error().to_string();
    // The wider fetch must not leak into the answer: 200 fetched candidates are cut back to a
    // top_k of 10. For a top_k of 500 the answer ends at the 30 memories stored.
    EXPECT_EQ(answered->size(), std::min<uint64_t>(c.top_k, 30)) << c.name;

    // One core search per request. This has to stop the test on failure, since the second entries
    // are read below.
    ASSERT_EQ(spy.fetches.size(), 2u) << c.name;
    // The opening question has nothing before it to follow up on, so its fetch is not widened even
    // with the option on.
    EXPECT_EQ(spy.fetches[0], c.top_k) << c.name;
    EXPECT_EQ(spy.fetches[1], c.follow_up_fetch) << c.name;
    // The follow-up is analysed with what the session asked before, whatever the option.
    EXPECT_NE(spy.analysed[1].find("previously asked: Tell me about Alice"), std::string::npos)
        << c.name << ": " << spy.analysed[1];

    const auto* state = service->reads().conversation_state()->store.get(
        state_user, session, common::clock::now_unix_millis_unsigned());
    ASSERT_NE(state, nullptr) << c.name;
    // Both turns are counted with the rerank option off as well.
    EXPECT_EQ(state->turn_count, 2u) << c.name;
    // Newest first, and kept as the user typed it, without the earlier question that was added for
    // the analysis.
    EXPECT_EQ(state->recent_queries.front(), "what about Bob?") << c.name;
  }
}

TEST(MemorySearchTest, SearchesWithoutASessionLeaveNoConversationState) {
  kelvarin::testing::TempDir dir("memory-search");
  auto service = MemoryService::at_path(dir.path(), PipelineOptions{});
  ASSERT_TRUE(service.ok()) << service.error().to_string();
  for (const SourceDocument& d : conversations())
    service->upsert(d);
  ASSERT_TRUE(service->flush().ok());

  // A session is named here but the query is blank, so the search answers nothing and must not
  // open a conversation either.
  memory_api::SearchRequest blank = request("  ", "alice");
  blank.session_id = "s1";
  auto nothing = service->search(blank);
  ASSERT_TRUE(nothing.ok()) << nothing.error().to_string();
  EXPECT_TRUE(nothing->empty());

  SearchSpy spy;
  auto plain = service->query_plain("what about Bob?", 5);
  ASSERT_TRUE(plain.ok()) << plain.error().to_string();
  EXPECT_EQ(plain->size(), 5u);
  // Checked before the next search adds its own entry. The wording is that of a follow-up, yet
  // without a session the fetch stays at 5.
  EXPECT_EQ(spy.fetches, std::vector<uint64_t>{5});
  auto without_session = service->search(request("what about Bob?", "alice", 5));
  ASSERT_TRUE(without_session.ok()) << without_session.error().to_string();

  // Checked after all three searches, and for the whole directory, so state saved under any user
  // or session would show up.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "conversation_state"));
}

TEST(MemorySearchTest, TheAgentSearchHandsItsHitsToTheRenderer) {
  MemoryService service = memory_service_of(conversations());
  const MemoryService::FilterMap filters = {{"memory_user_id", "alice"}};
  // The reference answer: the same query, limit and filters without a renderer. Twelve memories
  // are about hiking, so a limit of 4 can be filled.
  auto expected = service.reads().search_with_filters_cached_and_allowed_doc_ids(
      "hiking trip", "codex", std::nullopt, 4, filters, std::nullopt, nullptr);
  ASSERT_TRUE(expected.ok()) << expected.error().to_string();
  ASSERT_EQ(expected->size(), 4u);

  std::string seen_query;
  std::vector<std::string> seen_ids;
  auto rendered = service.reads().search_agent_cached(
      "hiking trip", "codex", std::nullopt, 4, filters,
      [&](const MemoryReadView& from, std::string_view query,
          std::vector<SearchResult> hits) -> Result<nlohmann::json> {
        // Compares addresses: the renderer must be handed the very view that was searched, not a
        // copy of it.
        EXPECT_EQ(&from, &service.reads());
        // The query arrives as a view, so it is copied into a string that is still valid after the
        // callback returns.
        seen_query = query;
        seen_ids = ids(hits);
        return nlohmann::json{{"count", hits.size()}};
      });
  ASSERT_TRUE(rendered.ok()) << rendered.error().to_string();
  // What the renderer returns comes back unchanged. The JSON library compares numbers by value, so
  // the unsigned count equals the signed 4.
  EXPECT_EQ(*rendered, (nlohmann::json{{"count", 4}}));
  EXPECT_EQ(seen_query, "hiking trip");
  EXPECT_EQ(seen_ids, ids(*expected));
}

TEST(MemorySearchTest, TheLargestTopKAnswersAsTheStoresSizeWould) {
  MemoryService service = memory_service_of(conversations());
  // With the largest 64-bit value, adding to top_k or multiplying it without a bound would wrap
  // round to a small number and cut the answer short.
  const uint64_t largest = std::numeric_limits<uint64_t>::max();
  auto all = service.search(request("Alice roses hiking", "alice", largest));
  // 30 is the number of memories in the store, so a larger limit cannot bring back more.
  auto sized = service.search(request("Alice roses hiking", "alice", 30));
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  ASSERT_TRUE(sized.ok()) << sized.error().to_string();
  EXPECT_EQ(ids(*all), ids(*sized));
  // Two empty lists would also be equal, so this keeps the comparison above from passing on no
  // results.
  EXPECT_FALSE(all->empty());
}

}  // namespace
}  // namespace kelvarin::services::search_testing
