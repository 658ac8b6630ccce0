// Reads and mutations of stored memories: visibility (superseded, expired), get, list pages,
// update, delete, expire and supersede, in memory and on disk.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "pipeline/config.hpp"
#include "pipeline/store/index_store.hpp"
#include "records/memory_api/identity.hpp"
#include "records/memory_api/records.hpp"
#include "records/memory_api/write.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::services::reads_testing {
namespace {

namespace memory_api = records::memory_api;
using pipeline::config::PipelineOptions;
using pipeline::store::IndexStore;
using records::source::SourceDocument;

// The fixed "now" of every test, in Unix milliseconds.
constexpr std::int64_t kNowMs = 1700000000000;

// A stored memory as the add path writes it: alice's, in session "s1", said by the user. The
// setters name what a case changes.
struct Memory {
  // The id has no default because the tests look documents up by it and memory_doc derives the
  // request id from it.
  explicit Memory(std::string memory_id) : id(std::move(memory_id)) {}
  // Like the other setters it is const and returns a changed copy, so calls can be chained and a
  // shared base such as `plain` in the update tests is never altered.
  Memory user(std::string v) const {
    return with([&](Memory& m) { m.owner = std::move(v); });
  }
  // A document without an owner, such as a workspace page.
  Memory page() const { return user(""); }
  // None stands for a memory without a session: memory_doc then leaves group_id unset and the
  // session part of the source empty.
  Memory session(std::optional<std::string> v) const {
    return with([&](Memory& m) { m.group = std::move(v); });
  }
  Memory role(std::optional<std::string> v) const {
    return with([&](Memory& m) { m.author = std::move(v); });
  }
  Memory text(std::string v) const {
    return with([&](Memory& m) { m.body = std::move(v); });
  }
  // Takes text rather than a number so that malformed expiries such as "12a" or "+" can be stored
  // too.
  Memory expires(std::string v) const {
    return with([&](Memory& m) { m.expires_at = std::move(v); });
  }
  Memory supersedes(std::string v) const {
    return with([&](Memory& m) { m.supersedes_id = std::move(v); });
  }
  Memory timestamp(std::string v) const {
    return with([&](Memory& m) { m.time = std::move(v); });
  }

  std::string id;
  // An empty owner switches memory_doc to building a page, which has no owner filter.
  std::string owner = "alice";
  std::optional<std::string> group = "s1";
  std::optional<std::string> author = "user";
  std::string body = "note";
  std::optional<std::string> expires_at;
  std::optional<std::string> supersedes_id;
  std::optional<std::string> time;

 private:
  // The setters' lambdas capture their argument by reference and move from it. That is sound
  // because `change` runs once, before the setter returns.
  template <typename F>
  Memory with(F change) const {
    Memory copy = *this;
    change(copy);
    return copy;
  }
};

SourceDocument memory_doc(const Memory& m) {
  SourceDocument d;
  d.doc_id = m.id;
  d.group_id = m.group;
  d.author_agent = m.author;
  d.timestamp = m.time;
  // Counts the body alone, without the role prefix added to the content below: "note" gives 4
  // although "user: note" has 10 bytes. The update test expects the same rule.
  d.doc_length = m.body.size();
  // A page gets no memory_user_id, and that is why get, update and delete do not find it for a
  // user.
  if (m.owner.empty()) {
    d.source = "file://notes/" + m.id + ".md";
    d.concept_ = "page";
    d.content = m.body;
  } else {
    d.source = fmt::format("memory://{}/{}/0", m.owner, m.group.value_or(""));
    d.concept_ = "memory";
    // A memory without an author still gets the "user: " prefix, while author_agent stays unset;
    // the test of an update without a role starts from that state.
    d.content = m.author.value_or("user") + ": " + m.body;
    d.filters = {{"memory_user_id", m.owner},
                 {"request_id", "req-" + m.id},
                 {"request_fingerprint", "v2:" + m.id}};
  }
  // Set after the branch because the assignment above replaces the whole filter map. Pages can
  // carry an expiry or a supersede as well.
  if (m.expires_at) d.filters["expires_at_ms"] = *m.expires_at;
  if (m.supersedes_id) d.filters["supersedes_id"] = *m.supersedes_id;
  return d;
}

// With include_inactive set, the request also finds expired and superseded memories of the user;
// other users' memories stay missing either way.
memory_api::GetRequest fetch(std::string user, std::string id, bool include_inactive = false) {
  memory_api::GetRequest request;
  request.user_id = std::move(user);
  request.memory_id = std::move(id);
  request.include_inactive = include_inactive;
  return request;
}

// A listing request: alice's default page unless a setter says otherwise.
struct Listing {
  // Fields that no setter touches keep the defaults of ListRequest, so the cases without limit()
  // run with the request's own page size.
  explicit Listing(std::string user) { request.user_id = std::move(user); }
  Listing limit(std::uint64_t v) const {
    return with([&](auto& r) { r.limit = v; });
  }
  // Takes an optional so that the next_cursor of one page can be passed straight into the request
  // for the next.
  Listing cursor(std::optional<std::string> v) const {
    return with([&](auto& r) { r.cursor = std::move(v); });
  }
  Listing session(std::string v) const {
    return with([&](auto& r) { r.session_id = std::move(v); });
  }
  Listing inactive() const {
    return with([](auto& r) { r.include_inactive = true; });
  }
  // The conversion is implicit so that a Listing can stand in the case tables and in calls to
  // list(), where a ListRequest is expected.
  operator memory_api::ListRequest() const { return request; }  // NOLINT: a builder

  memory_api::ListRequest request;

 private:
  template <typename F>
  Listing with(F change) const {
    // The lambda receives the request rather than the Listing, so the setters can name request
    // fields directly.
    Listing copy = *this;
    change(copy.request);
    return copy;
  }
};

// An update request without role, time or expiry unless a setter adds them.
struct Update {
  // User, id and content are the three values each update names. The optional fields left unset
  // matter too: an update without a time or expiry removes the stored ones.
  Update(std::string user, std::string id, std::string content) {
    request.user_id = std::move(user);
    request.memory_id = std::move(id);
    request.content = std::move(content);
  }
  Update role(std::string v) const {
    return with([&](auto& r) { r.role = std::move(v); });
  }
  // Signed, because a time before 1970 is valid: -1 is one millisecond before the epoch. The
  // expiry below is unsigned and is tested up to 2^64-1.
  Update timestamp(std::int64_t v) const {
    return with([&](auto& r) { r.timestamp = v; });
  }
  Update expires(std::uint64_t v) const {
    return with([&](auto& r) { r.expires_at_ms = v; });
  }
  operator memory_api::UpdateRequest() const { return request; }  // NOLINT: a builder

  memory_api::UpdateRequest request;

 private:
  template <typename F>
  Update with(F change) const {
    Update copy = *this;
    change(copy.request);
    return copy;
  }
};

// A service over a store holding `memories`, flushed.
MemoryService service_of(const std::vector<Memory>& memories) {
  // The memories go into the store directly, past the service's add, so the service has to derive
  // its superseded ids from the stored documents.
  IndexStore store = IndexStore::new_(PipelineOptions{});
  for (const Memory& m : memories)
    store.upsert(memory_doc(m));
  MemoryService service = MemoryService::new_(std::move(store));
  // Leaves the store without unpublished changes, so a later dirty() check speaks of the mutation
  // under test and not of this setup.
  const Status flushed = service.flush();
  EXPECT_TRUE(flushed.ok()) << flushed.error().to_string();
  return service;
}

// Lists what is stored whatever its owner or state, so an expired or superseded memory still
// appears. The order is the store's own, and tests compare it exactly.
std::vector<std::string> stored_ids(const MemoryService& service) {
  std::vector<std::string> ids;
  for (const SourceDocument* d : service.store().source_documents())
    ids.push_back(d->doc_id);
  return ids;
}

// Keeps the order of the page, since the order is part of what the list tests check.
std::vector<std::string> record_ids(const std::vector<memory_api::MemoryRecord>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records)
    ids.push_back(r.id);
  return ids;
}

// The stored document (a copy), or none.
std::optional<SourceDocument> stored(const MemoryService& service, std::string_view id) {
  // The store returns a pointer to its own document. The copy lets a test hold the state from
  // before a mutation and compare it with the state after.
  const SourceDocument* d = service.store().source_document_by_id(id);
  return d == nullptr ? std::nullopt : std::optional<SourceDocument>(*d);
}

std::set<std::string> visible_ids(const MemoryService& service) {
  // An empty filter matches each live document whoever owns it, so the sets compared in the tests
  // include other users' memories and pages.
  return service.reads().visible_doc_ids_matching({});
}

class MemoryReadsTest : public ::testing::Test {
 protected:
  // Must be declared before use_clock_, which refers to it. Members are destroyed in reverse
  // order, so the override goes away while the clock still exists.
  common::clock::FixedClock clock_{common::clock::from_unix_millis(kNowMs)};
  common::clock::ScopedClockOverride use_clock_{clock_};
};

// ---- visibility and expiry ---------------------------------------------------------------------

TEST_F(MemoryReadsTest, ExpiryTextsDecideVisibilityAndExpire) {
  // Each expiry text is judged in four ways that have to agree: is_visible, get, the set of
  // visible ids, and expire. If they parsed the text differently, a memory could be hidden yet
  // never removed.
  struct Case {
    std::string name;
    std::string expires;
    bool expired;  // invisible now and removed by expire
  };
  // An expiry reads as an unsigned 64-bit decimal with an optional leading plus, and it is due
  // once it is at or below now. So 1700000000000 has expired and 1700000000001 has not. A text
  // that does not read counts as no expiry, which keeps the memory rather than losing it.
  const std::vector<Case> cases = {
      {"a leading plus reads", "+5", true},
      {"a plus before a future time reads", fmt::format("+{}", kNowMs + 1), false},
      {"the current millisecond has already expired", fmt::format("{}", kNowMs), true},
      {"one millisecond later is live", fmt::format("{}", kNowMs + 1), false},
      {"zero", "0", true},
      {"a minus sign never reads", "-5", false},
      {"a negative zero never reads", "-0", false},
      {"letters never read", "12a", false},
      {"the empty text never reads", "", false},
      {"a lone plus never reads", "+", false},
      {"a blank never reads", " 5", false},
      {"2^64 overflows and never reads", "18446744073709551616", false},
      {"2^64-1 reads and is far away", "18446744073709551615", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // m2 has no expiry and serves as a control: it has to stay visible and survive expire in each
    // case.
    MemoryService service = service_of({Memory("m1").expires(c.expires), Memory("m2")});
    const SourceDocument doc = *stored(service, "m1");
    EXPECT_EQ(service.reads().is_visible(doc), !c.expired);
    auto live = service.reads().get(fetch("alice", "m1"));
    ASSERT_TRUE(live.ok()) << live.error().to_string();
    // A hidden memory is an empty result, not an error.
    EXPECT_EQ(live->has_value(), !c.expired);
    // Expiry only hides the memory at first: until expire runs, the document is still stored and
    // can be fetched on request.
    auto any = service.reads().get(fetch("alice", "m1", true));
    ASSERT_TRUE(any.ok()) << any.error().to_string();
    EXPECT_TRUE(any->has_value());
    EXPECT_EQ(visible_ids(service),
              (c.expired ? std::set<std::string>{"m2"} : std::set<std::string>{"m1", "m2"}));

    auto removed = service.expire("alice");
    ASSERT_TRUE(removed.ok()) << removed.error().to_string();
    EXPECT_EQ(*removed, c.expired ? 1u : 0u);
    EXPECT_EQ(stored(service, "m1").has_value(), !c.expired);
    EXPECT_TRUE(stored(service, "m2").has_value());
  }
}

TEST_F(MemoryReadsTest, AClockBeforeTheEpochCountsAsZero) {
  // Expiries are unsigned, so now is raised to 0 here. "0" is then due, as 0 <= 0, and "1" is
  // still ahead. Compared with -5000 as it is, "0" would lie in the future and nothing would be
  // removed.
  clock_.set(common::clock::from_unix_millis(-5000));
  MemoryService service =
      service_of({Memory("due").expires("0"), Memory("later").expires("1"), Memory("never")});
  EXPECT_EQ(visible_ids(service), (std::set<std::string>{"later", "never"}));
  auto removed = service.expire("alice");
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(stored_ids(service), (std::vector<std::string>{"later", "never"}));
}

TEST_F(MemoryReadsTest, VisibilityFollowsTheClock) {
  MemoryService service = service_of({Memory("m1").expires(fmt::format("{}", kNowMs + 10))});
  const SourceDocument doc = *stored(service, "m1");
  EXPECT_TRUE(service.reads().is_visible(doc));
  // Moves now exactly onto the expiry, and equality already counts as expired. The same copy of
  // the document is judged twice, so the answer has to come from the clock at the time of the
  // call.
  clock_.advance(std::chrono::milliseconds(10));
  EXPECT_FALSE(service.reads().is_visible(doc));
}

TEST_F(MemoryReadsTest, VisibleDocIdsMatchEveryPairOfTheFilter) {
  // Of alice's memories only a3 is live: a1 is superseded by a3 and a2 has expired. b1 names a3 as
  // well, but it belongs to bob.
  MemoryService service = service_of({
      Memory("a1"),
      Memory("a2").expires("1"),
      Memory("a3").supersedes("a1"),
      Memory("b1").user("bob").supersedes("a3"),
      Memory("page").page(),
  });
  struct Case {
    std::string name;
    MemoryService::FilterMap filters;
    std::set<std::string> expected;
  };
  // In the first case a3 is still listed although b1 supersedes an id of that name, because a
  // supersede acts within its owner's memories alone. The pair of alice and req-a1 matches a
  // stored document, yet a1 is superseded and so stays out.
  const std::vector<Case> cases = {
      {"an empty filter matches every live document, pages too", {}, {"a3", "b1", "page"}},
      {"one user", {{"memory_user_id", "alice"}}, {"a3"}},
      {"every pair must match", {{"memory_user_id", "alice"}, {"request_id", "req-a3"}}, {"a3"}},
      {"a pair that differs", {{"memory_user_id", "alice"}, {"request_id", "req-a1"}}, {}},
      {"a key nobody has", {{"topic", "x"}}, {}},
      {"another user's supersede hides nothing of alice", {{"memory_user_id", "bob"}}, {"b1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service.reads().visible_doc_ids_matching(c.filters), c.expected) << c.name;
  }
}

// ---- get -------------------------------------------------------------------------------------

TEST_F(MemoryReadsTest, GetReturnsTheUsersMemoriesOnly) {
  MemoryService service = service_of({
      Memory("m1").supersedes("m0").timestamp("2024-05-01T10:00:00+00:00"),
      Memory("m0").text("old"),
      Memory("b1").user("bob"),
      Memory("page").page(),
  });
  struct Case {
    std::string name;
    memory_api::GetRequest request;
    bool found;
  };
  // The braces fill GetRequest in the order user, id, include_inactive. The cases for another
  // user's memory and for the page set the flag, which shows that it lifts expiry and supersede
  // but not ownership.
  const std::vector<Case> cases = {
      {"a live memory", {"alice", "m1", false}, true},
      {"a superseded memory is hidden", {"alice", "m0", false}, false},
      {"a superseded memory on request", {"alice", "m0", true}, true},
      {"another user's memory is missing", {"alice", "b1", true}, false},
      {"its owner sees it", {"bob", "b1", false}, true},
      {"a document without an owner", {"alice", "page", true}, false},
      {"an unknown id", {"alice", "nope", true}, false},
  };
  for (const Case& c : cases) {
    auto got = service.reads().get(c.request);
    // A miss is reported as success with an empty value, so a caller cannot tell another user's
    // memory from an unknown id.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(got->has_value(), c.found) << c.name;
    if (got->has_value()) {
      // Compares the entire record with one made from the stored document, so a field altered or
      // dropped on the way would show.
      EXPECT_EQ(**got, memory_api::memory_record(*stored(service, c.request.memory_id))) << c.name;
    }
  }
  auto m1 = service.reads().get(fetch("alice", "m1"));
  ASSERT_TRUE(m1.ok() && m1->has_value());
  // The role prefix is part of the stored content and is returned with it, not stripped.
  EXPECT_EQ((*m1)->content, "user: note");
  EXPECT_EQ((*m1)->supersedes_id, "m0");
  EXPECT_EQ((*m1)->created_at, "2024-05-01T10:00:00+00:00");
}

TEST_F(MemoryReadsTest, GetRefusesBadIdentifiers) {
  MemoryService service = service_of({Memory("m1")});
  // White space alone counts as empty, and 257 bytes is one over the limit. The fourth case has
  // two bad fields and expects the message about the user, so user_id is checked before memory_id.
  const std::vector<std::pair<memory_api::GetRequest, std::string>> cases = {
      {{"alice", "", false}, "memory_id must not be empty"},
      {{"alice", " \t", true}, "memory_id must not be empty"},
      {{"", "m1", false}, "user_id must not be empty"},
      {{"al\x01ice", "", false}, "user_id must not contain control characters"},
      {{"alice", std::string(257, 'm'), false}, "memory_id must be at most 256 bytes"},
  };
  for (const auto& [request, message] : cases) {
    auto got = service.reads().get(request);
    ASSERT_FALSE(got.ok()) << message;
    EXPECT_EQ(got.error().to_string(), message);
  }
}

// ---- list ------------------------------------------------------------------------------------

struct ListCase {
  std::string name;
  memory_api::ListRequest request;
  // The expected ids in page order, not as a set.
  std::vector<std::string> ids;
  // None means that nothing follows the page. Otherwise it is the last id of the page.
  std::optional<std::string> next_cursor;
};

TEST_F(MemoryReadsTest, ListPagesByIdAfterTheCursor) {
  // alice has three live memories (m1, m3, m5), an expired and a superseded one; bob has one
  // without a session.
  MemoryService service = service_of({
      Memory("m1"),
      Memory("m2").user("bob"),
      Memory("m3").supersedes("m7"),
      Memory("m4").user("bob").session(std::nullopt),
      Memory("m5").session("s2"),
      Memory("m6").expires("1"),
      Memory("m7").session("s2"),
      Memory("m0").page(),
  });
  // The cursor is exclusive and compared as text, so it need not be a stored id: "m10" sorts after
  // "m1" and before "m3", and the page starts at m3. With limit 2 the cursor is m3 because m5
  // follows. With limit 3 the page is just as full but nothing follows, so a full page alone must
  // not yield a cursor.
  const std::vector<ListCase> cases = {
      {"limit 2: the two smallest ids, the cursor at the second",
       Listing("alice").limit(2),
       {"m1", "m3"},
       "m3"},
      {"continuing after that cursor: the third, no cursor",
       Listing("alice").limit(2).cursor("m3"),
       {"m5"},
       std::nullopt},
      {"limit 0 counts as 1", Listing("alice").limit(0), {"m1"}, "m1"},
      {"limit 1000 lists everything here",
       Listing("alice").limit(1000),
       {"m1", "m3", "m5"},
       std::nullopt},
      {"a page that ends exactly at the last memory has no cursor",
       Listing("alice").limit(3),
       {"m1", "m3", "m5"},
       std::nullopt},
      {"a cursor that is no id", Listing("alice").cursor("m10"), {"m3", "m5"}, std::nullopt},
      {"a cursor past the end", Listing("alice").cursor("m5"), {}, std::nullopt},
      {"inactive memories on request",
       Listing("alice").inactive(),
       {"m1", "m3", "m5", "m6", "m7"},
       std::nullopt},
      {"one session", Listing("alice").session("s1"), {"m1", "m3"}, std::nullopt},
      {"one session, inactive too",
       Listing("alice").session("s2").inactive(),
       {"m5", "m7"},
       std::nullopt},
      {"a session skips memories without one", Listing("bob").session("s1"), {"m2"}, std::nullopt},
      {"without a session filter they are listed", Listing("bob"), {"m2", "m4"}, std::nullopt},
      {"a user without memories", Listing("carol"), {}, std::nullopt},
  };
  for (const ListCase& c : cases) {
    auto page = service.reads().list(c.request);
    ASSERT_TRUE(page.ok()) << c.name << ": " << page.error().to_string();
    EXPECT_EQ(record_ids(page->data), c.ids) << c.name;
    EXPECT_EQ(page->next_cursor, c.next_cursor) << c.name;
  }
  // The loop above compares ids only; this checks that a listed record carries the same content as
  // the stored document.
  auto page = service.reads().list(Listing("alice").limit(1));
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->data.size(), 1u);
  EXPECT_EQ(page->data[0], memory_api::memory_record(*stored(service, "m1")));
}

TEST_F(MemoryReadsTest, ListPagesHoldAtMostOneHundred) {
  std::vector<Memory> memories;
  // Three padded digits make the text order equal the numeric order. Without them "m10" would sort
  // before "m2" and the ids expected below would be wrong.
  for (int i = 0; i < 150; ++i)
    memories.push_back(Memory(fmt::format("m{:03}", i)));
  MemoryService service = service_of(memories);

  auto first = service.reads().list(Listing("alice").limit(1000));
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // The requested 1000 is cut to 100 without an error, and the cursor m099 tells the caller that
  // more remains.
  ASSERT_EQ(first->data.size(), 100u);
  EXPECT_EQ(first->data.front().id, "m000");
  EXPECT_EQ(first->data.back().id, "m099");
  EXPECT_EQ(first->next_cursor, "m099");

  // Continues strictly after m099, which leaves 150 - 100 = 50 memories, m100 to m149, and no
  // further cursor.
  auto second = service.reads().list(Listing("alice").limit(1000).cursor(first->next_cursor));
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  ASSERT_EQ(second->data.size(), 50u);
  EXPECT_EQ(second->data.front().id, "m100");
  EXPECT_EQ(second->next_cursor, std::nullopt);
}

TEST_F(MemoryReadsTest, ListOrdersIdsByBytes) {
  // Upper case sorts before lower case, and bytes above 0x7F after both.
  MemoryService service = service_of({Memory("b"), Memory("\xc3\xa9"), Memory("B"), Memory("a")});
  // Three of the four ids fit, so the one that starts with byte 0xC3 is left for the second page.
  auto page = service.reads().list(Listing("alice").limit(3));
  ASSERT_TRUE(page.ok()) << page.error().to_string();
  EXPECT_EQ(record_ids(page->data), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(page->next_cursor, "b");
  // The cursor comparison has to treat bytes as unsigned, as the sort does. With signed bytes 0xC3
  // would count as smaller than "b", and this page would come back empty.
  auto rest = service.reads().list(Listing("alice").cursor("b"));
  ASSERT_TRUE(rest.ok()) << rest.error().to_string();
  EXPECT_EQ(record_ids(rest->data), (std::vector<std::string>{"\xc3\xa9"}));
}

TEST_F(MemoryReadsTest, ListRefusesBadIdentifiers) {
  MemoryService service = service_of({Memory("m1")});
  // An optional session or cursor that is present but empty is refused, which differs from leaving
  // it out: without them the list is unfiltered or starts at the beginning.
  const std::vector<std::pair<memory_api::ListRequest, std::string>> cases = {
      {Listing(""), "user_id must not be empty"},
      {Listing("alice").session(""), "session_id must not be empty"},
      {Listing("alice").cursor(""), "cursor must not be empty"},
      {Listing("alice").cursor("m\n1"), "cursor must not contain control characters"},
  };
  for (const auto& [request, message] : cases) {
    auto page = service.reads().list(request);
    ASSERT_FALSE(page.ok()) << message;
    EXPECT_EQ(page.error().to_string(), message);
  }
}

// ---- update ----------------------------------------------------------------------------------

// The memory every update case starts from: an assistant's message with a time, an expiry in the
// future and a supersede, and key phrases from an earlier enrichment.
Memory update_fixture() {
  // The expiry lies 60000 ms, one minute, after the fixed now, so the memory is live and can be
  // updated. m0 itself is not stored; the supersede is there to show that an update keeps it.
  return Memory("m1")
      .role("assistant")
      .text("old text")
      .expires(fmt::format("{}", kNowMs + 60000))
      .supersedes("m0")
      .timestamp("2024-05-01T10:00:00+00:00");
}

TEST_F(MemoryReadsTest, UpdateReplacesContentRoleTimeAndExpiry) {
  struct Case {
    std::string name;
    memory_api::UpdateRequest request;
    std::string content;
    std::string role;
    std::optional<std::string> created_at;
    // None means that the filter key itself has to be gone, not that it holds an empty text.
    std::optional<std::string> expires;  // the stored text
  };
  // Time and expiry are replaced as a whole, so leaving them out clears them, while a missing role
  // keeps the stored one. A timestamp of -1 gives 1969-12-31T23:59:59.999. The spaces around
  // "spaced" survive, since content is not trimmed. The size limit applies before the prefix:
  // 1048576 bytes are accepted although "assistant: " makes the stored text 11 bytes longer.
  const std::vector<Case> cases = {
      {"no time or expiry given: both are removed, the role is kept",
       Update("alice", "m1", "new text"), "assistant: new text", "assistant", std::nullopt,
       std::nullopt},
      {"a new role, time and expiry",
       Update("alice", "m1", "  spaced  ")
           .role("user")
           .timestamp(-1)
           .expires(18446744073709551615u),
       "user:   spaced  ", "user", "1969-12-31T23:59:59.999+00:00", "18446744073709551615"},
      {"an expiry in the past is stored as given",
       Update("alice", "m1", "x").timestamp(1714557600000).expires(5), "assistant: x", "assistant",
       "2024-05-01T10:00:00+00:00", "5"},
      {"content of exactly 1048576 bytes", Update("alice", "m1", std::string(1048576, 'x')),
       "assistant: " + std::string(1048576, 'x'), "assistant", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand instead of through service_of because Memory has no setter for key phrases. No
    // flush is called before the update here.
    IndexStore store = IndexStore::new_(PipelineOptions{});
    SourceDocument before = memory_doc(update_fixture());
    before.key_phrases = {{.text = "old text", .kind = "semantic_tag"}};
    before.key_phrase_extraction_hash = "hash-of-old-text";
    store.upsert(before);
    MemoryService service = MemoryService::new_(std::move(store));

    auto updated = service.update(c.request);
    ASSERT_TRUE(updated.ok()) << updated.error().to_string();
    ASSERT_TRUE(updated->has_value());
    const SourceDocument after = *stored(service, "m1");
    // The record handed back has to describe the document as stored after the update, not as it
    // was before.
    EXPECT_EQ(**updated, memory_api::memory_record(after));
    EXPECT_EQ(after.content, c.content);
    EXPECT_EQ(after.author_agent, c.role);
    // The length follows the new content without its role prefix, as memory_doc does: "new text"
    // gives 8.
    EXPECT_EQ(after.doc_length, c.request.content.size());
    EXPECT_EQ(after.timestamp, c.created_at);
    auto expires = after.filters.find("expires_at_ms");
    // Looked up with find because the key may rightly be absent, and at() would throw then.
    EXPECT_EQ(expires == after.filters.end() ? std::nullopt : std::optional(expires->second),
              c.expires);
    // The phrases and their hash were taken from the old text. Left in place they would describe
    // content that no longer exists.
    EXPECT_TRUE(after.key_phrases.empty());
    EXPECT_EQ(after.key_phrase_extraction_hash, "");
    // Everything else stays: owner, request bookkeeping, supersede, session, source.
    for (const char* key : {"memory_user_id", "request_id", "request_fingerprint"}) {
      EXPECT_EQ(after.filters.at(key), before.filters.at(key)) << key;
    }
    EXPECT_EQ(after.filters.at("supersedes_id"), "m0");
    EXPECT_EQ(after.group_id, before.group_id);
    EXPECT_EQ(after.source, before.source);
    EXPECT_EQ(after.concept_, before.concept_);
    // The replacement keeps hiding m0 after its own text has changed.
    EXPECT_EQ(service.reads().superseded_ids(), (MemoryService::SupersededIds{{"alice", "m0"}}));
    // The update is published: nothing is left for a flush.
    EXPECT_FALSE(service.store().dirty());
  }
}

TEST_F(MemoryReadsTest, UpdateChangesNothingWhenRefusedOrNotFound) {
  struct Case {
    std::string name;
    Memory stored_memory;
    memory_api::UpdateRequest request;
    // Separates the two ways an update can do nothing: a refused request has a message, a memory
    // that cannot be updated gives an empty result.
    std::optional<std::string> error;  // none: the result is absent without an error
  };
  const Memory plain = Memory("m1");
  // The cases also fix the order of the checks. Bad ids are refused first. Then the memory is
  // looked up, so an unknown id with empty content is merely absent. Content, role and time are
  // judged only for a memory that was found. The self-superseding m1 hides itself, and a kept role
  // has to be valid too, so a stored "tool" is refused.
  const std::vector<Case> cases = {
      {"a missing memory with empty content", plain, Update("alice", "nope", ""), std::nullopt},
      {"another user's memory", plain, Update("bob", "m1", "mine now"), std::nullopt},
      {"a superseded memory", Memory("m1").supersedes("m1"), Update("alice", "m1", "x"),
       std::nullopt},
      {"an expired memory", Memory("m1").expires("5"), Update("alice", "m1", "x"), std::nullopt},
      {"a document without an owner", Memory("m1").page(), Update("alice", "m1", "x"),
       std::nullopt},
      {"empty content", plain, Update("alice", "m1", ""),
       "content must be non-empty and at most 1048576 bytes"},
      {"white space only", plain, Update("alice", "m1", " \n\t\u3000"),
       "content must be non-empty and at most 1048576 bytes"},
      {"one byte too long", plain, Update("alice", "m1", std::string(1048577, 'x')),
       "content must be non-empty and at most 1048576 bytes"},
      {"a stored role that is neither user nor assistant", Memory("m1").role("tool"),
       Update("alice", "m1", "x"), "role must be user or assistant"},
      {"a role in the wrong case", plain, Update("alice", "m1", "x").role("User"),
       "role must be user or assistant"},
      {"a time past the calendar", plain,
       Update("alice", "m1", "x").timestamp(memory_api::kMaxTimestampMs + 1),
       "timestamp must be a valid Unix timestamp in milliseconds"},
      {"a time before the calendar", plain,
       Update("alice", "m1", "x").timestamp(memory_api::kMinTimestampMs - 1),
       "timestamp must be a valid Unix timestamp in milliseconds"},
      {"an empty memory id", plain, Update("alice", "", "x"), "memory_id must not be empty"},
      {"an empty user id", plain, Update("", "m1", "x"), "user_id must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryService service = service_of({c.stored_memory});
    const SourceDocument before = *stored(service, "m1");
    auto updated = service.update(c.request);
    if (c.error) {
      ASSERT_FALSE(updated.ok());
      EXPECT_EQ(updated.error().to_string(), *c.error);
    } else {
      ASSERT_TRUE(updated.ok()) << updated.error().to_string();
      EXPECT_FALSE(updated->has_value());
    }
    // Compares the whole document, so a field changed before a later check refused the request
    // would be caught.
    EXPECT_EQ(*stored(service, "m1"), before);
    // service_of left the store flushed, so a dirty store here would mean that the refused update
    // had touched it.
    EXPECT_FALSE(service.store().dirty());
  }
}

TEST_F(MemoryReadsTest, UpdateOfAMemoryWithoutARoleWritesUser) {
  // The stored document has no author_agent at all, so there is no role to keep and the update
  // falls back to "user" in both the record and the content prefix.
  MemoryService service = service_of({Memory("m1").role(std::nullopt)});
  auto updated = service.update(Update("alice", "m1", "x"));
  ASSERT_TRUE(updated.ok()) << updated.error().to_string();
  ASSERT_TRUE(updated->has_value());
  EXPECT_EQ((*updated)->role, "user");
  EXPECT_EQ((*updated)->content, "user: x");
}

// ---- delete ----------------------------------------------------------------------------------

TEST_F(MemoryReadsTest, DeleteRemovesTheUsersMemoryLiveOrNot) {
  struct Case {
    std::string name;
    std::string user;
    std::string id;
    bool removed;
  };
  // Unlike update, delete also reaches expired and superseded memories, so a user can remove what
  // normal reads no longer show. Ownership still applies: bob cannot delete alice's memory, and a
  // page belongs to nobody.
  const std::vector<Case> cases = {
      {"a live memory", "alice", "live", true},
      {"an expired memory", "alice", "expired", true},
      {"a superseded memory", "alice", "old", true},
      {"another user's memory", "bob", "live", false},
      {"a document without an owner", "alice", "page", false},
      {"an unknown id", "alice", "nope", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because a successful delete would change what the following cases
    // start from.
    MemoryService service =
        service_of({Memory("live").supersedes("old"), Memory("expired").expires("7"), Memory("old"),
                    Memory("page").page()});
    const std::vector<std::string> before = stored_ids(service);
    auto deleted = service.delete_(c.user, c.id);
    ASSERT_TRUE(deleted.ok()) << deleted.error().to_string();
    EXPECT_EQ(*deleted, c.removed);
    // A document that was not removed has to be still there, except "nope", which was never
    // stored.
    EXPECT_EQ(stored(service, c.id).has_value(), !c.removed && c.id != "nope");
    // Exactly one document may go; deleting "live", for example, must not take the superseded
    // "old" with it.
    EXPECT_EQ(stored_ids(service).size(), before.size() - (c.removed ? 1 : 0));
    EXPECT_FALSE(service.store().dirty());
  }
}

TEST_F(MemoryReadsTest, DeletingTheReplacementUncoversTheOldMemory) {
  MemoryService service = service_of({Memory("new").supersedes("old"), Memory("old")});
  EXPECT_EQ(visible_ids(service), (std::set<std::string>{"new"}));
  auto deleted = service.delete_("alice", "new");
  ASSERT_TRUE(deleted.ok() && *deleted);
  // The set of hidden ids has to shrink with the delete. If the entry stayed, "old" would remain
  // invisible with no stored memory to account for it.
  EXPECT_TRUE(service.reads().superseded_ids().empty());
  EXPECT_EQ(visible_ids(service), (std::set<std::string>{"old"}));
}

TEST_F(MemoryReadsTest, DeleteRefusesBadIdentifiers) {
  MemoryService service = service_of({Memory("m1")});
  // The id is called doc_id in these messages, whereas get and update call it memory_id. Byte
  // 0x7F, the DEL character, counts as a control character although it lies above the printable
  // ones.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "m1", "user_id must not be empty"},
      {"alice", "", "doc_id must not be empty"},
      {"alice", "m\x7f", "doc_id must not contain control characters"},
  };
  for (const auto& [user, id, message] : cases) {
    auto deleted = service.delete_(user, id);
    ASSERT_FALSE(deleted.ok()) << message;
    EXPECT_EQ(deleted.error().to_string(), message);
  }
  EXPECT_EQ(stored_ids(service), (std::vector<std::string>{"m1"}));
}

// ---- expire ----------------------------------------------------------------------------------

TEST_F(MemoryReadsTest, ExpireRemovesOnlyTheUsersDueMemories) {
  // For alice a1 is due, and so is a5, whose "+" reads and whose time equals now. a2 is one
  // millisecond short, and the "-5" of a3 does not read and so never falls due. b1 is due as well
  // but belongs to bob.
  MemoryService service = service_of({
      Memory("a1").expires("5"),
      Memory("a2").expires(fmt::format("{}", kNowMs + 1)),
      Memory("a3").expires("-5").supersedes("a4"),
      Memory("a4"),
      Memory("a5").expires(fmt::format("+{}", kNowMs)).supersedes("a6"),
      Memory("a6"),
      Memory("b1").user("bob").expires("5"),
  });
  auto removed = service.expire("alice");
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(stored_ids(service), (std::vector<std::string>{"a2", "a3", "a4", "a6", "b1"}));
  // a5 no longer hides a6; a3 (which never expires) still hides a4.
  EXPECT_EQ(service.reads().superseded_ids(), (MemoryService::SupersededIds{{"alice", "a4"}}));
  // b1 is still stored but not visible: it has expired, and nobody has run expire for bob.
  EXPECT_EQ(visible_ids(service), (std::set<std::string>{"a2", "a3", "a6"}));
  EXPECT_FALSE(service.store().dirty());

  // Nothing due: 0, nothing changes.
  const std::uint64_t revision = service.store().store_revision();
  auto again = service.expire("alice");
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(service.store().store_revision(), revision);
  // A user without memories is an ordinary result of 0, while the blank user id further down is an
  // error.
  auto nobody = service.expire("carol");
  ASSERT_TRUE(nobody.ok());
  EXPECT_EQ(*nobody, 0u);

  auto refused = service.expire(" ");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "user_id must not be empty");
}

// ---- supersede -------------------------------------------------------------------------------

TEST_F(MemoryReadsTest, SupersedeMarksTheReplacement) {
  struct Case {
    std::string name;
    std::string user;
    std::string replacement;
    std::string old_id;
    // Tells whether the replacement was found and marked. It says nothing about whether old_id
    // exists.
    bool marked;
    std::set<std::string> visible_after;
  };
  // Before each call new, old and b-old are visible, and expired is not. The old id is recorded as
  // given, without a check that it exists or belongs to the user, so "ghost" and "b-old" are
  // marked yet hide nothing. The replacement has to belong to the user but may itself be expired.
  const std::vector<Case> cases = {
      {"an old memory of the user is hidden", "alice", "new", "old", true, {"new", "b-old"}},
      {"an old id that does not exist hides nothing",
       "alice",
       "new",
       "ghost",
       true,
       {"new", "old", "b-old"}},
      {"naming the replacement itself hides it", "alice", "new", "new", true, {"old", "b-old"}},
      {"another user's memory is not hidden",
       "alice",
       "new",
       "b-old",
       true,
       {"new", "old", "b-old"}},
      {"a hidden replacement can still supersede",
       "alice",
       "expired",
       "old",
       true,
       {"new", "b-old"}},
      {"another user's replacement is missing",
       "bob",
       "new",
       "old",
       false,
       {"new", "old", "b-old"}},
      {"an unknown replacement", "alice", "nope", "old", false, {"new", "old", "b-old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryService service =
        service_of({Memory("new"), Memory("old"), Memory("expired").expires("1"),
                    Memory("b-old").user("bob")});
    // Empty for "nope", which is not stored; the last check of the else branch then compares empty
    // with empty.
    const std::optional<SourceDocument> before = stored(service, c.replacement);
    auto marked = service.supersede(c.user, c.replacement, c.old_id);
    ASSERT_TRUE(marked.ok()) << marked.error().to_string();
    EXPECT_EQ(*marked, c.marked);
    EXPECT_EQ(visible_ids(service), c.visible_after);
    if (c.marked) {
      SourceDocument expected = *before;
      expected.filters["supersedes_id"] = c.old_id;
      SourceDocument after = *stored(service, c.replacement);
      // The recording stamp is taken out on both sides, so that supersedes_id is the one
      // difference the comparison allows.
      after.filters.erase("kelvarin_recorded_at");
      expected.filters.erase("kelvarin_recorded_at");
      EXPECT_EQ(after, expected);
      // Entries pair the user with the old id. That is why alice's mark on "b-old" cannot hide
      // bob's memory of that name.
      EXPECT_EQ(service.reads().superseded_ids(),
                (MemoryService::SupersededIds{{c.user, c.old_id}}));
    } else {
      EXPECT_TRUE(service.reads().superseded_ids().empty());
      // A call that finds no replacement must leave the document as it was, its recording stamp
      // included.
      EXPECT_EQ(stored(service, c.replacement), before);
    }
    EXPECT_FALSE(service.store().dirty());
  }
}

TEST_F(MemoryReadsTest, SupersedeReplacesAnEarlierOldId) {
  MemoryService service =
      service_of({Memory("first"), Memory("new").supersedes("first"), Memory("second")});
  // A memory holds a single supersedes_id, so naming "second" overwrites "first" instead of adding
  // to it.
  auto marked = service.supersede("alice", "new", "second");
  ASSERT_TRUE(marked.ok() && *marked);
  EXPECT_EQ(stored(service, "new")->filters.at("supersedes_id"), "second");
  EXPECT_FALSE(visible_ids(service).contains("second"));
  // "first" is named by no stored memory any more: it is visible again at once, as after a
  // reopen.
  EXPECT_TRUE(visible_ids(service).contains("first"));
  EXPECT_EQ(service.reads().superseded_ids(), (MemoryService::SupersededIds{{"alice", "second"}}));
}

TEST_F(MemoryReadsTest, SupersedeRefusesBadIdentifiers) {
  MemoryService service = service_of({Memory("m1")});
  // The ids are checked in the order of the arguments, each under its own name. An old id need not
  // exist, but it has to be well formed: 257 bytes is one too many.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"", "m1", "m0", "user_id must not be empty"},
      {"alice", "", "m0", "replacement_id must not be empty"},
      {"alice", "m1", "", "old_id must not be empty"},
      {"alice", "m1", std::string(257, 'o'), "old_id must be at most 256 bytes"},
  };
  for (const auto& [user, replacement, old_id, message] : cases) {
    auto marked = service.supersede(user, replacement, old_id);
    ASSERT_FALSE(marked.ok()) << message;
    EXPECT_EQ(marked.error().to_string(), message);
  }
  EXPECT_TRUE(service.reads().superseded_ids().empty());
}

TEST_F(MemoryReadsTest, RebuildSupersededIdsReadsTheStoredMemories) {
  MemoryService service =
      service_of({Memory("a1").supersedes("x"), Memory("b1").user("bob").supersedes("x"),
                  Memory("page").page().supersedes("y")});
  // Two users may supersede the same id without clashing, as the entries are pairs. The page also
  // names an id, "y", but has no owner and therefore adds nothing.
  const MemoryService::SupersededIds expected = {{"alice", "x"}, {"bob", "x"}};
  EXPECT_EQ(service.reads().superseded_ids(), expected);
  auto marked = service.supersede("alice", "a1", "z");
  ASSERT_TRUE(marked.ok() && *marked);
  // A rebuild from the stored documents has to give what supersede left in place: alice's entry
  // moves from x to z and bob's is untouched.
  service.rebuild_superseded_ids();
  EXPECT_EQ(service.reads().superseded_ids(),
            (MemoryService::SupersededIds{{"alice", "z"}, {"bob", "x"}}));
}

// ---- on disk ---------------------------------------------------------------------------------

// The service of a store directory as another process would read it.
MemoryService reopened(const std::filesystem::path& dir) {
  // Opened for reading, since the service under test still has the same directory open for
  // writing. What this store sees must therefore have reached the disk already.
  auto store = IndexStore::at_path_for_reading(dir);
  EXPECT_TRUE(store.ok()) << store.error().to_string();
  return MemoryService::new_(std::move(store).value());
}

TEST_F(MemoryReadsTest, EveryMutationIsOnDiskWhenItReturns) {
  kelvarin::testing::TempDir tmp("memory-reads");
  const std::filesystem::path dir = tmp.path() / "memory";
  {
    // The inner block ends the life of this store before the service opens the same directory.
    auto store = IndexStore::at_path(dir, PipelineOptions{});
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    for (const Memory& m :
         std::vector<Memory>{Memory("m1"), Memory("m2"), Memory("m3").expires("5"), Memory("m4")}) {
      store->upsert(memory_doc(m));
    }
    // Publishes the four upserts, so the service opened next starts from documents on disk.
    ASSERT_TRUE(store->refresh_internal(true).ok());
  }
  auto service = MemoryService::at_path(dir, PipelineOptions{});
  ASSERT_TRUE(service.ok()) << service.error().to_string();

  auto updated = service->update(Update("alice", "m1", "changed").role("assistant"));
  ASSERT_TRUE(updated.ok() && updated->has_value());
  {
    auto got = reopened(dir).reads().get(fetch("alice", "m1"));
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ((*got)->content, "assistant: changed");
  }

  auto marked = service->supersede("alice", "m4", "m2");
  ASSERT_TRUE(marked.ok() && *marked);
  // m2 is hidden by m4, and m3 with its expiry of 5 has long expired, which leaves m1 and m4. Both
  // are judged from the files alone, since the reopened store shares no state with the service.
  EXPECT_EQ(visible_ids(reopened(dir)), (std::set<std::string>{"m1", "m4"}));

  auto deleted = service->delete_("alice", "m1");
  ASSERT_TRUE(deleted.ok() && *deleted);
  // m3 is still listed, because expiry hides a memory but does not remove it from disk until
  // expire runs.
  EXPECT_EQ(stored_ids(reopened(dir)), (std::vector<std::string>{"m2", "m3", "m4"}));

  auto expired = service->expire("alice");
  ASSERT_TRUE(expired.ok()) << expired.error().to_string();
  // Just m3 was due. m2 is superseded but has no expiry, so it stays stored.
  EXPECT_EQ(*expired, 1u);
  EXPECT_EQ(stored_ids(reopened(dir)), (std::vector<std::string>{"m2", "m4"}));
}

}  // namespace
}  // namespace kelvarin::services::reads_testing
