// The memory HTTP API as a user drives it with curl: the server program on a temporary workspace
// and a free loopback port, and the resident `kelvarin --resident-server` on its Unix socket.
// Staged adds are listed at once and searchable after the next publication, an add that waits
// for visibility is searchable when it answers, batches have bounds and one owner per token,
// deletes, supersessions and expiries change what is listed and found, the item routes take the
// memory id from the path, pages follow their cursor, and staged adds survive a killed service.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using MaClock = std::chrono::steady_clock;

// Sends requests to the memory routes with curl and checks the status, the body and what later
// listings and searches return. The helpers build a request for a target and a user, and turn
// listed content back into the generated memory ids that later calls need. Listings show an add at
// once while search waits for publication, so a test polls, asks for visibility in the request, or
// flushes. The tests on the server program must see it listening before they take a target,
// because the target copies its port. Each test finally requires the service to exit with status
// 0.
struct MaAnswer : CurlAnswer {
  // Exceptions are turned off, so a body that is not JSON gives a discarded value, for which
  // is_object() is false. The helpers below test that before they index.
  json value() const { return json::parse(body, nullptr, false); }
};

// Where requests go: the server's loopback port, or a resident's Unix socket when `socket` is
// set; with `token`, every request carries it as a bearer token.
struct MaTarget {
  uint16_t port = 0;
  // An empty path selects the loopback port; once this is set, `port` is not read.
  fs::path socket;
  std::string token;
};

// curl against the target: the status, the response headers and the body.
MaAnswer ma_curl(const MaTarget& target, const std::string& method, const std::string& path,
                 const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args;
  // The header is left out altogether when there is no token, so servers without authentication
  // see a plain request.
  if (!target.token.empty()) {
    args.push_back("-H");
    args.push_back("authorization: Bearer " + target.token);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  if (target.socket.empty()) {
    // MaAnswer is an aggregate with a CurlAnswer base and no fields of its own, so the braces put
    // curl's answer into that base.
    return {se_curl_url(method, "http://127.0.0.1:" + std::to_string(target.port) + path, args)};
  }
  // curl connects to the socket whatever the URL says, so `localhost` only supplies the host name
  // that HTTP needs.
  args.push_back("--unix-socket");
  args.push_back(target.socket.string());
  return {se_curl_url(method, "http://localhost" + path, args)};
}

MaAnswer ma_post(const MaTarget& target, const std::string& path, const json& body) {
  // The explicit header replaces the form type curl would send by default, and --data-binary
  // passes the body on unaltered.
  return ma_curl(target, "POST", path,
                 {"-H", "content-type: application/json", "--data-binary", body.dump()});
}

std::string ma_detail(const json& body) {
  // Any other shape, including a body that is not JSON, gives an empty string, so a comparison
  // with the expected text fails instead of throwing.
  return body.is_object() && body.contains("detail") && body["detail"].is_string()
             ? body["detail"].get<std::string>()
             : "";
}

// One add request of a single user message; `more` adds members to the message.
json ma_request(const std::string& request_id, const std::string& user, const std::string& content,
                const json& more = json::object()) {
  json message{{"role", "user"}, {"content", content}};
  // Members of `more` are added beside role and content, as with {"expires_at_ms": 5}, and one of
  // the same name would replace the value set above.
  message.update(more);
  return json{{"request_id", request_id},
              {"messages", json::array({message})},
              {"user_id", user},
              {"session_id", "s1"}};
}

// GET "/v1/memories" with `query`; the parsed body (null when it is not JSON).
json ma_list(const MaTarget& target, const std::string& query) {
  // The query goes into the URL as it stands, so callers must pass text that needs no escaping.
  const MaAnswer answer = ma_curl(target, "GET", "/v1/memories?" + query);
  // ASSERT can only be used in functions returning void, so a wrong status is recorded here and
  // the caller still gets a value.
  EXPECT_EQ(answer.status, 200) << query << ": " << answer.body;
  return answer.value();
}

// Every page of GET "/v1/memories" with `query`, following next_cursor: the ids in order.
std::vector<std::string> ma_walk(const MaTarget& target, const std::string& query) {
  std::vector<std::string> ids;
  std::string cursor;
  // The bound on pages ends the walk even if the server kept handing back the same cursor. With
  // 150 memories and the default page of 100, the loop runs twice.
  for (int page = 0; page < 100; ++page) {
    const json list = ma_list(target, query + (cursor.empty() ? "" : "&cursor=" + cursor));
    if (!list.is_object() || !list["data"].is_array()) break;
    for (const json& record : list["data"])
      ids.push_back(record.value("id", ""));
    // A null cursor marks the last page.
    if (!list["next_cursor"].is_string()) break;
    cursor = list["next_cursor"].get<std::string>();
  }
  return ids;
}

// The id of the listed memory whose content holds `needle`, or "".
std::string ma_id_of(const json& list, const std::string& needle) {
  // The first match in listing order wins, so the needle has to be unique. Where two memories
  // mention an otter, the tests look for "below the weir" and "above the weir" instead.
  if (!list.is_object() || !list["data"].is_array()) return "";
  for (const json& record : list["data"]) {
    if (record.value("content", "").find(needle) != std::string::npos) {
      return record.value("id", "");
    }
  }
  return "";
}

std::size_t ma_count(const json& list) {
  // An unreadable listing counts as 0, the same as an empty one; it is the status check in ma_list
  // that tells the two apart.
  return list.is_object() && list["data"].is_array() ? list["data"].size() : 0;
}

// The ids of the hits of a search on `path`, in rank order; empty when the search fails.
std::vector<std::string> ma_search(const MaTarget& target, const std::string& user,
                                   const std::string& query,
                                   const std::string& path = "/v1/memories/search") {
  const MaAnswer answer =
      ma_post(target, path, {{"query", query}, {"user_id", user}, {"top_k", 10}});
  std::vector<std::string> ids;
  const json body = answer.value();
  if (answer.status != 200 || !body.is_object() || !body["data"].is_array()) return ids;
  for (const json& hit : body["data"])
    ids.push_back(hit.value("id", ""));
  return ids;
}

bool ma_found(const MaTarget& target, const std::string& user, const std::string& query,
              const std::string& id) {
  const std::vector<std::string> ids = ma_search(target, user, query);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Asks `check` until it holds or `limit` has passed; whether it held.
bool ma_eventually(const std::function<bool()>& check, MaClock::duration limit) {
  // The check comes before the clock, so it runs at least once even when `limit` is already zero
  // or negative. After a failed try inside the limit there is a 40 ms pause and another try, so
  // the last one may start slightly late.
  const auto end = MaClock::now() + limit;
  for (;;) {
    if (check()) return true;
    if (MaClock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
}

// The write journals of the workspace's stores, with their sizes.
std::vector<std::pair<fs::path, std::uintmax_t>> ma_journals(const fs::path& root) {
  std::vector<std::pair<fs::path, std::uintmax_t>> found;
  std::error_code error;
  // The error_code overloads keep a missing folder, or one that changes while the server is
  // running, from throwing; the search then ends with what it has found. It is recursive because a
  // journal may lie at any depth below `.kelvarin`.
  for (fs::recursive_directory_iterator it(root / ".kelvarin", error), end; it != end;
       it.increment(error)) {
    if (error) break;
    if (it->path().filename() == "pending-adds.jsonl") {
      // When the size cannot be read, file_size returns the largest uintmax_t, so such a journal
      // does not pass for an empty one.
      found.emplace_back(it->path(), fs::file_size(it->path(), error));
    }
  }
  return found;
}

std::uint64_t ma_now_ms() {
  // Expiry times are compared with the server's clock, so this needs wall-clock time since the
  // epoch. MaClock is steady and serves only to measure waits.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The server program on a workspace whose one page names no animal, so that searches find only
// the memories the tests add.
class MaServed : public ServedWorkspace {
 public:
  explicit MaServed(std::vector<std::string> options = {})
      : ServedWorkspace(std::move(options), "# Notes\n\nNothing about animals here.\n") {}
  // The port is copied at the time of the call, so a target taken before a restart does not follow
  // the server and has to be taken again.
  MaTarget target(std::string token = {}) const { return MaTarget{port(), {}, std::move(token)}; }
};

TEST(MemoryApiEndToEnd, StagedAddsAreListedAtOnceAndSearchableAfterPublication) {
  MaServed server;
  ASSERT_TRUE(server.listening()) << server.process().err();
  const MaTarget target = server.target();

  const MaAnswer staged =
      ma_post(target, "/add", ma_request("r1", "u", "The heron nests by the old mill pond"));
  ASSERT_EQ(staged.status, 200) << staged.body;
  // A generic JSON object: its keys in ascending order.
  EXPECT_EQ(staged.body, R"({"published":false,"request_id":"r1","session_id":"s1","success":true,)"
                         R"("user_id":"u"})");
  // Taken once the answer is in, so that the time spent on the listing checks below counts against
  // the one second allowed for publication.
  const MaClock::time_point answered = MaClock::now();

  const MaAnswer listed = ma_curl(target, "GET", "/v1/memories?user_id=u");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json list = listed.value();
  ASSERT_EQ(ma_count(list), 1u) << listed.body;
  const std::string heron = list["data"][0].value("id", "");
  EXPECT_NE(list["data"][0].value("content", "").find("heron nests"), std::string::npos);
  EXPECT_EQ(list["data"][0]["user_id"], "u");
  EXPECT_EQ(list["data"][0]["session_id"], "s1");
  EXPECT_TRUE(list["next_cursor"].is_null());
  // A typed record: its fields in declared order.
  const nlohmann::ordered_json in_order = nlohmann::ordered_json::parse(listed.body);
  std::vector<std::string> keys;
  for (const auto& item : in_order["data"][0].items())
    keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "content", "role", "user_id", "session_id",
                                      "created_at", "expires_at_ms", "supersedes_id", "metadata"}));

  // The next publication, 250 ms after the add, makes it searchable.
  EXPECT_TRUE(ma_eventually([&] { return ma_found(target, "u", "heron mill", heron); },
                            std::chrono::milliseconds(1000) - (MaClock::now() - answered)))
      << "not found within 1 s";

  const MaAnswer visible = ma_post(target, "/add?wait_for_visibility=true",
                                   ma_request("r2", "u", "The kingfisher dives at dawn"));
  ASSERT_EQ(visible.status, 200) << visible.body;
  const json receipt = visible.value();
  // A waiting add leaves the member out altogether instead of setting it to true.
  EXPECT_FALSE(receipt.contains("published")) << visible.body;
  EXPECT_EQ(receipt["success"], true);
  EXPECT_EQ(receipt["request_id"], "r2");
  EXPECT_EQ(receipt["user_id"], "u");
  EXPECT_EQ(receipt["session_id"], "s1");
  // The receipt carries no memory id, so the id is looked up in the listing by a word that occurs
  // in this memory alone.
  const std::string kingfisher = ma_id_of(ma_list(target, "user_id=u"), "kingfisher");
  ASSERT_FALSE(kingfisher.empty());
  // This is a single search without polling, since the point of waiting is that the memory can be
  // found as soon as the answer arrives.
  EXPECT_TRUE(ma_found(target, "u", "kingfisher dawn", kingfisher)) << "found when answered";
  // The same query from another user must not return the memory.
  EXPECT_FALSE(ma_found(target, "someone-else", "kingfisher dawn", kingfisher));

  // Another letter case, a number and a repeated key are all refused; the value is not read
  // leniently. The count of three further down also shows that none of these adds was stored.
  for (const char* query : {"wait_for_visibility=TRUE", "wait_for_visibility=1",
                            "wait_for_visibility=true&wait_for_visibility=true"}) {
    const MaAnswer refused =
        ma_post(target, std::string("/add?") + query, ma_request("r3", "u", "Never stored"));
    EXPECT_EQ(refused.status, 400) << query;
    // rfind from position 0 can match only at the very start, so this tests a prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(refused.body.rfind("Failed to deserialize query string: ", 0), 0u)
        << query << ": " << refused.body;
  }
  // The next requests separate the kinds of bad body: valid JSON lacking a required field gives
  // 422, text that is not JSON gives 400, and a wrong content type gives 415.
  const MaAnswer incomplete = ma_post(target, "/add", {{"user_id", "u"}, {"request_id", "r5"}});
  EXPECT_EQ(incomplete.status, 422);
  EXPECT_EQ(incomplete.body, R"({"detail":"invalid request"})");
  const MaAnswer malformed = ma_curl(
      target, "POST", "/delete", {"-H", "content-type: application/json", "-d", "{\"user_id\""});
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body.rfind("Failed to parse the request body as JSON: ", 0), 0u)
      << malformed.body;
  const MaAnswer untyped =
      ma_curl(target, "POST", "/add", {"-d", ma_request("r6", "u", "x").dump()});
  EXPECT_EQ(untyped.status, 415);
  EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`");
  const MaAnswer no_top_k = ma_post(target, "/search", {{"query", "heron"}, {"user_id", "u"}});
  EXPECT_EQ(no_top_k.status, 422);
  EXPECT_EQ(no_top_k.body, R"({"detail":"invalid request"})");
  // An unknown query key is ignored, unlike a bad value for a known one, so this add succeeds.
  const MaAnswer other_key =
      ma_post(target, "/v1/memories?verbose=yes", ma_request("r4", "u", "The wren sings loud"));
  EXPECT_EQ(other_key.status, 200) << other_key.body;
  // Heron, kingfisher and wren make three; a larger number would mean that a refused request had
  // been stored.
  EXPECT_EQ(ma_count(ma_list(target, "user_id=u")), 3u);

  for (const char* path : {"/flush", "/v1/memories/refresh"}) {
    const MaAnswer flushed = ma_curl(target, "POST", path);
    EXPECT_EQ(flushed.status, 204) << path << ": " << flushed.body;
    EXPECT_EQ(flushed.body, "") << path;
  }
  // Once flushed, the staged adds need no journal entry any more. A workspace without a journal
  // file passes as well, since the loop then has nothing to check.
  for (const auto& [journal, size] : ma_journals(server.root()))
    EXPECT_EQ(size, 0u) << journal;

  // The memory search writes each hit in declared order, the provider search as a generic
  // object.
  const MaAnswer declared =
      ma_post(target, "/search", {{"query", "heron"}, {"user_id", "u"}, {"top_k", 5}});
  ASSERT_EQ(declared.status, 200) << declared.body;
  // Only the first key is compared, which is enough to tell the two forms apart: declared order
  // begins with `id`, sorted order with `content`.
  EXPECT_EQ(declared.body.rfind(R"({"data":[{"id":)", 0), 0u) << declared.body;
  const MaAnswer sorted = ma_post(target, "/provider-memory/search",
                                  {{"query", "heron"}, {"user_id", "u"}, {"top_k", 5}});
  ASSERT_EQ(sorted.status, 200) << sorted.body;
  EXPECT_EQ(sorted.body.rfind(R"({"data":[{"content":)", 0), 0u) << sorted.body;
  // A workspace that does not exist is answered as forbidden, not as missing.
  const MaAnswer missing_root =
      ma_post(target, "/provider-memory/search",
              {{"query", "heron"},
               {"user_id", "u"},
               {"top_k", 5},
               {"workspace", (server.root() / "no-such-folder").string()}});
  EXPECT_EQ(missing_root.status, 403);
  EXPECT_EQ(ma_detail(missing_root.value()), "invalid workspace root") << missing_root.body;

  EXPECT_EQ(server.process().finish(true), 0) << server.process().err();
}

TEST(MemoryApiEndToEnd, BatchesAreBoundedAndPagesFollowTheirCursor) {
  MaServed server;
  ASSERT_TRUE(server.listening()) << server.process().err();
  const MaTarget target = server.target();
  // Numbers run from `from` to `from + count - 1`, so batch(128, 22) makes b128 to b149 and
  // follows batch(0, 128) without a gap or a repeat.
  auto batch = [](int from, int count) {
    json requests = json::array();
    for (int i = from; i < from + count; ++i) {
      requests.push_back(ma_request("b" + std::to_string(i), "u",
                                    "Field note number " + std::to_string(i) + " about reeds"));
    }
    return requests;
  };

  // These are the sizes just outside the range; 128, the largest that is allowed, is accepted
  // below. Starting at 1000 keeps the refused request ids apart from the ones used later.
  for (int size : {0, 129}) {
    const MaAnswer refused = ma_post(target, "/add/batch", batch(1000, size));
    EXPECT_EQ(refused.status, 422) << size;
    EXPECT_EQ(refused.body, R"({"detail":"batch must contain between 1 and 128 requests"})")
        << size;
  }
  EXPECT_EQ(ma_count(ma_list(target, "user_id=u")), 0u) << "a refused batch writes nothing";

  const MaAnswer full = ma_post(target, "/add/batch", batch(0, 128));
  ASSERT_EQ(full.status, 200) << full.body.substr(0, 400);
  const json results = full.value();
  ASSERT_TRUE(results.is_array());
  ASSERT_EQ(results.size(), 128u);
  // The results must come back in the order of the requests, one for each, because a caller
  // matches them by position.
  for (int i = 0; i < 128; ++i) {
    EXPECT_EQ(results[i]["request_id"], "b" + std::to_string(i)) << i;
    EXPECT_EQ(results[i]["success"], true) << i;
    EXPECT_EQ(results[i]["published"], false) << i;
  }
  // 128 and 22 make the 150 memories that the paging checks count on. Waiting for visibility
  // applies to the whole batch.
  const MaAnswer rest = ma_post(target, "/add/batch?wait_for_visibility=true", batch(128, 22));
  ASSERT_EQ(rest.status, 200) << rest.body.substr(0, 400);
  ASSERT_EQ(rest.value().size(), 22u);
  EXPECT_FALSE(rest.value()[0].contains("published")) << rest.body.substr(0, 400);

  // 150 memories: a page of 100, then the last 50, in ascending id order, each once.
  const json first = ma_list(target, "user_id=u&limit=100");
  ASSERT_EQ(ma_count(first), 100u);
  ASSERT_TRUE(first["next_cursor"].is_string()) << first["next_cursor"];
  // The cursor is the id of the last memory on the page, and the next page starts after it, so
  // nothing is shown twice.
  EXPECT_EQ(first["next_cursor"], first["data"][99]["id"]);
  const json second =
      ma_list(target, "user_id=u&limit=100&cursor=" + first["next_cursor"].get<std::string>());
  ASSERT_EQ(ma_count(second), 50u);
  EXPECT_TRUE(second["next_cursor"].is_null()) << second["next_cursor"];
  std::vector<std::string> ids;
  for (const json* page : {&first, &second}) {
    for (const json& record : (*page)["data"])
      ids.push_back(record["id"].get<std::string>());
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // A set drops repeats, so 150 entries show that the two pages do not overlap and leave nothing
  // out.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 150u);
  EXPECT_EQ(ma_count(ma_list(target, "user_id=u")), 100u) << "100 when the limit is absent";
  // A limit above the maximum is cut to 100, not refused.
  EXPECT_EQ(ma_count(ma_list(target, "user_id=u&limit=1000")), 100u);
  // A limit of 0 is raised to 1, so the page holds one memory and its cursor still moves forward.
  const json one = ma_list(target, "user_id=u&limit=0");
  ASSERT_EQ(ma_count(one), 1u);
  EXPECT_EQ(one["data"][0]["id"], ids.front());
  EXPECT_EQ(one["next_cursor"], ids.front());
  // ids[99] is the hundredth memory, which leaves ids[100] to ids[149]. Those 50 fill the page
  // exactly, and the cursor must still be null instead of pointing to an empty page.
  const json last = ma_list(target, "user_id=u&limit=50&cursor=" + ids[99]);
  EXPECT_EQ(ma_count(last), 50u);
  EXPECT_TRUE(last["next_cursor"].is_null()) << "exactly a page remained";
  // A cursor at the last id gives an empty page, not an error.
  EXPECT_EQ(ma_count(ma_list(target, "user_id=u&cursor=" + ids.back())), 0u);
  EXPECT_EQ(ma_count(ma_list(target, "user_id=nobody")), 0u);

  // A superseded memory leaves the default listing and stays in the inactive one.
  const MaAnswer superseded = ma_post(
      target, "/supersede", {{"user_id", "u"}, {"old_id", ids[0]}, {"replacement_id", ids[1]}});
  ASSERT_EQ(superseded.status, 200) << superseded.body;
  EXPECT_EQ(superseded.body, R"({"affected":1,"success":true})");
  const json head = ma_list(target, "user_id=u&limit=2");
  EXPECT_EQ(head["data"][0]["id"], ids[1]) << "the superseded memory is left out";
  const json inactive = ma_list(target, "user_id=u&limit=2&include_inactive=true");
  EXPECT_EQ(inactive["data"][0]["id"], ids[0]);
  // The walk covers a page of 100 and one of 49, since only ids[0] has left the active listing.
  EXPECT_EQ(ma_walk(target, "user_id=u").size(), 149u);
  // Comparing the whole vectors checks the order across pages as well as the presence of the
  // superseded memory.
  EXPECT_EQ(ma_walk(target, "user_id=u&include_inactive=true"), ids);

  // A missing user_id fails while the query string is read and gives 400; a present but blank one
  // is read and then rejected with 422.
  const MaAnswer no_user = ma_curl(target, "GET", "/v1/memories?limit=3");
  EXPECT_EQ(no_user.status, 400);
  EXPECT_EQ(no_user.body.rfind("Failed to deserialize query string: ", 0), 0u) << no_user.body;
  const MaAnswer blank_user = ma_curl(target, "GET", "/v1/memories?user_id=");
  EXPECT_EQ(blank_user.status, 422);
  EXPECT_EQ(blank_user.body, R"({"detail":"invalid list request"})");

  EXPECT_EQ(server.process().finish(true), 0) << server.process().err();
}

TEST(MemoryApiEndToEnd, AJwtSubjectMustOwnEveryRequestOfABatch) {
  // The settings have a directory of their own, apart from the workspace that is served.
  TempDir settings_dir("ma-settings");
  const fs::path settings = settings_dir.path() / "server.toml";
  se_write(settings, "jwt_secret = \"k3y\"\n");
  ::chmod(settings.c_str(), 0600);
  MaServed server({"--settings", settings.string()});
  ASSERT_TRUE(server.listening()) << server.process().err();
  const long now = static_cast<long>(std::time(nullptr));
  // The token is signed with the key from the settings file and expires 600 seconds from now, well
  // after the test should be over.
  const MaTarget alice =
      server.target(se_jwt("k3y", "{\"sub\":\"alice\",\"exp\":" + std::to_string(now + 600) + "}"));

  // The first request belongs to the token's subject and the second does not. The whole batch must
  // be refused, so ownership has to be checked before anything is written.
  const MaAnswer refused = ma_post(alice, "/add/batch",
                                   json::array({ma_request("a1", "alice", "Alice saw a heron"),
                                                ma_request("a2", "bob", "Bob saw an otter")}));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"detail":"user is not authorized"})");
  EXPECT_EQ(ma_count(ma_list(alice, "user_id=alice")), 0u) << "nothing written";
  EXPECT_EQ(ma_curl(alice, "GET", "/v1/memories?user_id=bob").status, 403);

  const MaAnswer single = ma_post(alice, "/add", ma_request("a3", "bob", "Bob saw a badger"));
  EXPECT_EQ(single.status, 403);
  EXPECT_EQ(single.body, R"({"detail":"user is not authorized"})");

  // The token's subject is compared before the body is read as a request.
  const MaAnswer unread = ma_post(alice, "/add", {{"user_id", "bob"}});
  EXPECT_EQ(unread.status, 403);
  EXPECT_EQ(unread.body, R"({"detail":"user is not authorized"})");
  const MaAnswer search =
      ma_post(alice, "/search", {{"query", "otter"}, {"user_id", "bob"}, {"top_k", 5}});
  EXPECT_EQ(search.status, 403);
  EXPECT_EQ(search.body, R"({"detail":"user is not authorized"})");

  // The request ids a1 and a2 from the refused batch are used again, and both memories must now be
  // stored.
  const MaAnswer owned = ma_post(alice, "/add/batch",
                                 json::array({ma_request("a1", "alice", "Alice saw a heron"),
                                              ma_request("a2", "alice", "Alice saw an otter")}));
  EXPECT_EQ(owned.status, 200) << owned.body;
  EXPECT_EQ(ma_count(ma_list(alice, "user_id=alice")), 2u);

  EXPECT_EQ(server.process().finish(true), 0) << server.process().err();
}

TEST(MemoryApiEndToEnd, DeleteSupersedeAndExpireChangeWhatIsListedAndFound) {
  MaServed server;
  ASSERT_TRUE(server.listening()) << server.process().err();
  const MaTarget target = server.target();
  // The clock is read once so that both expiry times share a base: d4 ran out 60 seconds ago and
  // d5 has an hour left.
  const std::uint64_t now_ms = ma_now_ms();
  const json requests = json::array({ma_request("d1", "u", "The heron nests by the mill"),
                                     ma_request("d2", "u", "The otter fishes below the weir"),
                                     ma_request("d3", "u", "The otter now fishes above the weir"),
                                     ma_request("d4", "u", "The badger sleeps under the oak",
                                                {{"expires_at_ms", now_ms - 60'000}}),
                                     ma_request("d5", "u", "The falcon hunts over the moor",
                                                {{"expires_at_ms", now_ms + 3'600'000}})});
  const MaAnswer added = ma_post(target, "/add/batch?wait_for_visibility=true", requests);
  ASSERT_EQ(added.status, 200) << added.body;
  // Inactive memories are included because the expired badger is missing from the default listing
  // and its id is needed below.
  const json everything = ma_list(target, "user_id=u&include_inactive=true");
  const std::string heron = ma_id_of(everything, "heron");
  const std::string old_otter = ma_id_of(everything, "below the weir");
  const std::string new_otter = ma_id_of(everything, "above the weir");
  const std::string badger = ma_id_of(everything, "badger");
  const std::string falcon = ma_id_of(everything, "falcon");
  ASSERT_EQ(ma_count(everything), 5u) << everything;

  // An add that has already expired is stored but hidden.
  const json listed = ma_list(target, "user_id=u");
  EXPECT_EQ(ma_count(listed), 4u);
  EXPECT_EQ(ma_id_of(listed, "badger"), "");
  EXPECT_FALSE(ma_found(target, "u", "badger oak", badger));
  EXPECT_TRUE(ma_found(target, "u", "falcon moor", falcon));

  const MaAnswer deleted = ma_post(target, "/delete", {{"user_id", "u"}, {"doc_id", heron}});
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"affected":1,"success":true})");
  EXPECT_FALSE(ma_found(target, "u", "heron mill", heron)) << "gone from searches when answered";
  // Deleting again is not an error; the answer is still 200, with `affected` saying that nothing
  // changed.
  const MaAnswer again = ma_post(target, "/delete", {{"user_id", "u"}, {"doc_id", heron}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"affected":0,"success":true})");
  // A memory of another user is treated as absent: the count is 0, and the falcon is still there
  // for the checks below.
  const MaAnswer other_user = ma_post(target, "/delete", {{"user_id", "v"}, {"doc_id", falcon}});
  EXPECT_EQ(other_user.body, R"({"affected":0,"success":true})");
  // Without doc_id the message names the missing field, whereas the request without user_id that
  // follows gets the general one.
  const MaAnswer no_id = ma_post(target, "/delete", {{"user_id", "u"}});
  EXPECT_EQ(no_id.status, 422);
  EXPECT_EQ(no_id.body, R"({"detail":"missing field `doc_id`"})");
  const MaAnswer unreadable = ma_post(target, "/delete", {{"doc_id", falcon}});
  EXPECT_EQ(unreadable.status, 422);
  EXPECT_EQ(unreadable.body, R"({"detail":"invalid request"})");

  // The old memory has to be found first, or its absence after the supersession would prove
  // nothing.
  ASSERT_TRUE(ma_found(target, "u", "otter weir", old_otter));
  const MaAnswer superseded =
      ma_post(target, "/supersede",
              {{"user_id", "u"}, {"old_id", old_otter}, {"replacement_id", new_otter}});
  EXPECT_EQ(superseded.status, 200);
  EXPECT_EQ(superseded.body, R"({"affected":1,"success":true})");
  const std::vector<std::string> otters = ma_search(target, "u", "otter weir");
  EXPECT_EQ(std::count(otters.begin(), otters.end(), old_otter), 0);
  EXPECT_EQ(std::count(otters.begin(), otters.end(), new_otter), 1);
  const json replacement =
      ma_curl(target, "GET", "/v1/memories/" + new_otter + "?user_id=u").value();
  // The link is kept on the replacement and points back to the memory it replaces.
  EXPECT_EQ(replacement["supersedes_id"], old_otter) << replacement;
  // An unknown replacement changes nothing, so the falcon does not become superseded by an id that
  // does not exist.
  const MaAnswer no_replacement = ma_post(
      target, "/supersede", {{"user_id", "u"}, {"old_id", falcon}, {"replacement_id", "nope"}});
  EXPECT_EQ(no_replacement.body, R"({"affected":0,"success":true})");
  const MaAnswer incomplete = ma_post(target, "/supersede", {{"user_id", "u"}, {"old_id", falcon}});
  EXPECT_EQ(incomplete.status, 422);
  EXPECT_EQ(incomplete.body, R"({"detail":"invalid request"})");

  // Of the two memories with an expiry only the badger's has passed, so one is affected. Unlike
  // hiding, this removes it from the inactive listing too.
  const MaAnswer expired = ma_post(target, "/expire", {{"user_id", "u"}});
  EXPECT_EQ(expired.status, 200);
  EXPECT_EQ(expired.body, R"({"affected":1,"success":true})");
  const json after = ma_list(target, "user_id=u&include_inactive=true");
  EXPECT_EQ(ma_id_of(after, "badger"), "") << "the due memory is removed";
  EXPECT_EQ(ma_id_of(after, "falcon"), falcon) << "one not yet due stays";
  EXPECT_EQ(ma_post(target, "/expire", {{"user_id", "u"}}).body,
            R"({"affected":0,"success":true})");
  // A number in place of text is reported in the same words as an empty user.
  const MaAnswer not_text = ma_post(target, "/expire", {{"user_id", 7}});
  EXPECT_EQ(not_text.status, 422);
  EXPECT_EQ(not_text.body, R"({"detail":"user_id must not be empty"})");

  EXPECT_EQ(server.process().finish(true), 0) << server.process().err();
}

TEST(MemoryApiEndToEnd, ItemRoutesTakeTheMemoryIdFromThePath) {
  MaServed server;
  ASSERT_TRUE(server.listening()) << server.process().err();
  const MaTarget target = server.target();
  // The heron is given an expiry so that the update below has one to clear, and the badger belongs
  // to user v so that requests by u can be tested against it.
  const json requests = json::array({ma_request("i1", "u", "The heron nests by the mill",
                                                {{"expires_at_ms", ma_now_ms() + 3'600'000}}),
                                     ma_request("i2", "u", "The otter fishes below the weir"),
                                     ma_request("i3", "v", "The badger sleeps under the oak")});
  ASSERT_EQ(ma_post(target, "/add/batch", requests).status, 200);
  const json listed = ma_list(target, "user_id=u");
  const std::string heron = ma_id_of(listed, "heron");
  const std::string otter = ma_id_of(listed, "otter");
  const std::string badger = ma_id_of(ma_list(target, "user_id=v"), "badger");
  ASSERT_FALSE(heron.empty() || otter.empty() || badger.empty());

  // The stray memory_id in the query must lose to the id in the path; if it won, the answer would
  // be 404, as for `zzz` below.
  const MaAnswer got = ma_curl(target, "GET", "/v1/memories/" + heron + "?user_id=u&memory_id=zzz");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.value()["id"], heron);
  EXPECT_EQ(got.body.rfind("{\"id\":\"" + heron + "\",\"content\":", 0), 0u) << got.body;
  EXPECT_TRUE(got.value()["expires_at_ms"].is_number_unsigned()) << got.body;
  const MaAnswer no_user = ma_curl(target, "GET", "/v1/memories/" + heron);
  EXPECT_EQ(no_user.status, 400);
  EXPECT_EQ(no_user.body.rfind("Failed to deserialize query string: ", 0), 0u) << no_user.body;
  const MaAnswer unknown = ma_curl(target, "GET", "/v1/memories/zzz?user_id=u");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");
  // A memory owned by another user is answered like one that does not exist, so the status does
  // not reveal that the id is in use.
  EXPECT_EQ(ma_curl(target, "GET", "/v1/memories/" + badger + "?user_id=u").status, 404);

  auto patch = [&](const std::string& id, const json& body) {
    return ma_curl(target, "PATCH", "/v1/memories/" + id,
                   {"-H", "content-type: application/json", "--data-binary", body.dump()});
  };
  // The body names the otter while the path names the heron. Only the heron may change, which the
  // checks on both records confirm.
  const MaAnswer updated = patch(
      heron, {{"user_id", "u"}, {"memory_id", otter}, {"content", "The heron moved to the weir"}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  const json record = updated.value();
  EXPECT_EQ(record["id"], heron);
  EXPECT_NE(record.value("content", "").find("moved to the weir"), std::string::npos) << record;
  EXPECT_TRUE(record["expires_at_ms"].is_null()) << "no expiry given: the expiry is cleared";
  EXPECT_NE(ma_curl(target, "GET", "/v1/memories/" + otter + "?user_id=u")
                .value()
                .value("content", "")
                .find("below the weir"),
            std::string::npos)
      << "the body's memory id is ignored";
  EXPECT_TRUE(ma_found(target, "u", "heron moved", heron)) << "visible when answered";

  // Content made only of spaces counts as empty, although its length is not zero.
  const MaAnswer blank = patch(heron, {{"user_id", "u"}, {"content", "   "}});
  EXPECT_EQ(blank.status, 422);
  EXPECT_EQ(blank.body, R"({"detail":"content must be non-empty and at most 1048576 bytes"})");
  const MaAnswer bad_role = patch(heron, {{"user_id", "u"}, {"content", "x"}, {"role", "system"}});
  EXPECT_EQ(bad_role.status, 422);
  EXPECT_EQ(bad_role.body, R"({"detail":"role must be user or assistant"})");
  const MaAnswer foreign = patch(badger, {{"user_id", "u"}, {"content", "Not mine"}});
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, "");
  // The 404 alone does not show that nothing was written, so the owner reads the memory back.
  EXPECT_NE(ma_curl(target, "GET", "/v1/memories/" + badger + "?user_id=v")
                .value()
                .value("content", "")
                .find("badger sleeps"),
            std::string::npos);

  const MaAnswer removed = ma_curl(target, "DELETE", "/v1/memories/" + heron + "?user_id=u");
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  // Here a second removal gives 404, while the /delete route answers 200 with `affected` 0.
  const MaAnswer removed_again = ma_curl(target, "DELETE", "/v1/memories/" + heron + "?user_id=u");
  EXPECT_EQ(removed_again.status, 404);
  EXPECT_EQ(removed_again.body, "");
  EXPECT_EQ(ma_curl(target, "GET", "/v1/memories/" + heron + "?user_id=u").status, 404);
  EXPECT_EQ(ma_curl(target, "DELETE", "/v1/memories/" + badger + "?user_id=u").status, 404);
  // The missing user is rejected with 400 before the memory is looked up, so the otter is
  // untouched.
  EXPECT_EQ(ma_curl(target, "DELETE", "/v1/memories/" + otter).status, 400);

  EXPECT_EQ(server.process().finish(true), 0) << server.process().err();
}

TEST(MemoryApiEndToEnd, StagedAddsSurviveAKilledService) {
  // No publication before the kill: the adds exist only in the journal and the live state.
  MaServed server({"--refresh-interval-ms", "60000"});
  ASSERT_TRUE(server.listening()) << server.process().err();
  const std::vector<std::string> animals{"heron",  "otter", "badger", "falcon", "salmon",
                                         "beaver", "lynx",  "osprey", "marten", "plover"};
  for (std::size_t i = 0; i < animals.size(); ++i) {
    const MaAnswer staged =
        ma_post(server.target(), "/add",
                ma_request("k" + std::to_string(i), "u", "The " + animals[i] + " was seen today"));
    ASSERT_EQ(staged.status, 200) << staged.body;
  }
  EXPECT_EQ(ma_count(ma_list(server.target(), "user_id=u")), 10u);
  // This confirms the setup: were the memory already published, the rest of the test would not
  // depend on the journal.
  EXPECT_EQ(ma_search(server.target(), "u", "heron").size(), 0u) << "nothing published yet";
  // Sizes are added up over all journals, because the test does not assume which store received
  // the adds.
  std::uintmax_t journaled = 0;
  for (const auto& [journal, size] : ma_journals(server.root()))
    journaled += size;
  EXPECT_GT(journaled, 0u) << "the adds are journaled before they are answered";
  // A process ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
  // SIGKILL cannot be caught, so the service gets no chance to publish on its way out.
  EXPECT_EQ(server.kill(), 128 + SIGKILL);

  ASSERT_TRUE(server.start()) << server.process().err();
  // The target is taken again because the restarted server may listen on another port.
  const MaTarget target = server.target();
  const json listed = ma_list(target, "user_id=u");
  // Listings must be complete as soon as the server listens, so the count is checked without
  // polling.
  EXPECT_EQ(ma_count(listed), 10u) << listed;
  for (const std::string& animal : animals) {
    const std::string id = ma_id_of(listed, animal);
    ASSERT_FALSE(id.empty()) << animal;
    // Search may lag behind the listing after a restart, so each animal gets up to 5 seconds to
    // become findable.
    EXPECT_TRUE(
        ma_eventually([&] { return ma_found(target, "u", animal, id); }, std::chrono::seconds(5)))
        << animal;
  }
  EXPECT_EQ(server.process().finish(true), 0) << server.process().err();
}

TEST(MemoryApiEndToEnd, TheResidentServesTheSameRoutesOnItsSocket) {
  TempDir workspace("ma");
  se_write(workspace.path() / "notes.md", "# Notes\n\nNothing about animals here.\n");
  ServerProcess resident({"--resident-server"}, KELVARIN_BINARY, workspace.path());
  ASSERT_TRUE(resident.wait_for(".sock\n")) << resident.err();
  MaTarget target;
  // The socket can be looked up only after the resident has announced it. Setting it makes ma_curl
  // ignore the port, so all the helpers work here without change.
  target.socket = se_resident_socket(workspace.path());
  ASSERT_FALSE(target.socket.empty());

  const MaAnswer staged =
      ma_post(target, "/add", ma_request("r1", "u", "The heron nests by the old mill pond"));
  ASSERT_EQ(staged.status, 200) << staged.body;
  // The receipt must match the server program's byte for byte, which ties both front ends to the
  // same format.
  EXPECT_EQ(staged.body, R"({"published":false,"request_id":"r1","session_id":"s1","success":true,)"
                         R"("user_id":"u"})");
  const std::string heron = ma_id_of(ma_list(target, "user_id=u"), "heron");
  ASSERT_FALSE(heron.empty());
  EXPECT_TRUE(ma_eventually([&] { return ma_found(target, "u", "heron mill", heron); },
                            std::chrono::seconds(2)));

  const MaAnswer visible = ma_post(target, "/add?wait_for_visibility=true",
                                   ma_request("r2", "u", "The kingfisher dives at dawn"));
  ASSERT_EQ(visible.status, 200) << visible.body;
  EXPECT_FALSE(visible.value().contains("published"));
  const std::string kingfisher = ma_id_of(ma_list(target, "user_id=u"), "kingfisher");
  EXPECT_TRUE(ma_found(target, "u", "kingfisher dawn", kingfisher));

  EXPECT_EQ(ma_post(target, "/delete", {{"user_id", "u"}, {"doc_id", heron}}).body,
            R"({"affected":1,"success":true})");
  // Only the kingfisher remains, so the deletion shows in the listing as soon as it has been
  // answered.
  EXPECT_EQ(ma_count(ma_list(target, "user_id=u")), 1u);
  EXPECT_EQ(ma_curl(target, "POST", "/flush").status, 204);
  // As with the server program, a flush on the socket must leave no staged add behind in a
  // journal.
  for (const auto& [journal, size] : ma_journals(workspace.path()))
    EXPECT_EQ(size, 0u) << journal;

  EXPECT_EQ(resident.finish(true), 0) << resident.err();
}

}  // namespace
}  // namespace kelvarin::testing
