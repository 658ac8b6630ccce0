// The provider routes through the router, in process, on a real workspace and its writer: the
// tool call's envelope (each refusal before anything runs), the memory and board tools as the
// route reaches them, deletes that searches no longer see at once, writers that are full or
// stopped, the provider batch and the store of captured documents with its audit line.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "server/route_call.hpp"
#include "server/router.hpp"
#include "server/test_state.hpp"
#include "server/workspaces.hpp"
#include "server/writer_peer.hpp"
#include "services/memory_service_audit.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using server_writer::CommandChannel;
using server_writer::StagedWriterTestPeer;

// Drives an in-process router with JSON requests on one real workspace in a temporary folder, and
// checks the answers together with what was stored. The fixture opens the workspace for each test,
// and the routers built from it share its memory and direct write lock, while a test may give a
// router a full or closed writer channel instead of the real one. Most tests write through a tool
// call, the batch or the upsert, and read back through the tools, the audit files or the store
// itself. Captures are flushed first where a test lists or compares a settled store.
constexpr const char* kPrToolCall = "/provider-memory/mcp/tools/call";
constexpr const char* kPrUpsert = "/provider-memory/mcp/documents/upsert";
constexpr const char* kPrBatch = "/provider-memory/add/batch";

// One add request as text, so that callers can join several into a JSON array by hand. User and
// session are fixed, which leaves the request id and the content as the only differences between
// two requests.
std::string pr_add_body(const std::string& request_id, const std::string& content) {
  return json{{"request_id", request_id},
              {"messages", json::array({{{"role", "user"}, {"content", content}}})},
              {"user_id", "u1"},
              {"session_id", "s1"}}
      .dump();
}

// A captured turn of `provider` in `session`.
json pr_document(const std::string& id, const std::string& content,
                 const std::string& provider = "claude", const std::string& session = "s1",
                 const std::string& group = "claude-session:s1") {
  return json{{"doc_id", id},
              {"source", "claude://session/" + id},
              {"content", content},
              {"concept", "session-turn"},
              {"group_id", group},
              {"doc_length", content.size()},
              {"filters", {{"provider", provider}, {"session_id", session}, {"turn", group}}}};
}

// The lines of every "mutations.jsonl" under `root`.
std::vector<json> pr_audit_lines(const fs::path& root) {
  // Lines keep their order within one file, but the order in which the directory walk meets
  // several files is unspecified. Callers that take the last element as the newest entry therefore
  // count on a single audit file. A line that is not JSON makes the parse throw, which fails the
  // test.
  std::vector<json> lines;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() != "mutations.jsonl") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      lines.push_back(json::parse(line));
  }
  return lines;
}

// Owns the workspace and each router built on it for one test. `router()` may be called several
// times in a test, and the references it returned earlier stay valid until TearDown.
class ProviderRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare this path as text with the root that the service reports and send it as
    // the workspace, so it must be free of symlinks. A temporary folder reached through a link
    // could otherwise have two spellings.
    root_ = fs::canonical(dir_.path());
    auto opened =
        open_workspace_runtime(root_,
                               memory_pipeline_options(std::nullopt, false, false, false, true,
                                                       segments::routing::SegmentRoutingStrategy{}),
                               server_writer::WriteSchedule{});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences an
    // empty `opened_`. TearDown still runs, and resetting an empty optional does nothing.
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    opened_.emplace(std::move(opened).value());
  }
  void TearDown() override {
    // The routers hold copies of the workspace's writer, memory and lock, so they go before the
    // opened workspace that these came from.
    routers_.clear();
    opened_.reset();
  }

  // The router of a service whose primary workspace is the opened one, or the opened one with
  // `writer` in place of its own.
  const Router& router(std::optional<server_writer::StagedWriter> writer = std::nullopt) {
    // A copy, so that swapping the writer touches this router alone. `opened_` keeps the working
    // writer for routers built later and for tests that reach into the runtime directly.
    WorkspaceRuntime runtime = opened_->runtime;
    if (writer) runtime.writer = *writer;
    AppState state = server_test_state(root_);
    // The state and the registered primary workspace must refer to the same writer, memory and
    // lock, or a route using one would not see what a route using the other does. These copies are
    // taken before the runtime is moved into the registry below.
    state.writer = runtime.writer;
    state.memory = runtime.memory;
    state.direct_write_lock = runtime.direct_write_lock;
    state.registry = WorkspaceRegistry::create({}, {}, {root_}, 2, nullptr);
    state.registry->register_primary(std::move(runtime));
    // Each router lives on the heap, so growth of the vector moves only the pointers. Tests rely
    // on this when they keep using a first router after building a second one.
    routers_.push_back(std::make_unique<Router>(app_router(std::move(state))));
    return *routers_.back();
  }

  // A tool call in the workspace as "claude".
  json call_body(const std::string& tool, const json& arguments) const {
    return json{{"workspace", root_.string()},
                {"provider", "claude"},
                {"tool", tool},
                {"arguments", arguments}};
  }
  HttpResponse call(const Router& r, const std::string& tool, const std::string& arguments) {
    // The arguments are parsed here, so they must be valid JSON or the test itself throws.
    // Malformed or unusual bodies are sent with `route_send` directly.
    return route_send(r, {"POST", kPrToolCall, call_body(tool, json::parse(arguments)).dump()});
  }
  json call_ok(const Router& r, const std::string& tool, const std::string& arguments) {
    // The status is checked with EXPECT because a fatal assertion cannot be used in a function
    // that returns a value. After a failure the caller gets a JSON null, on which a following
    // `at()` throws and so ends the test.
    const HttpResponse answer = call(r, tool, arguments);
    EXPECT_EQ(answer.status, 200) << tool << " " << arguments << ": " << answer.body;
    return answer.status == 200 ? json::parse(answer.body) : json();
  }

  // Declared first and therefore destroyed last, so the folder outlives everything that was opened
  // in it.
  kelvarin::testing::TempDir dir_{"provider-routes"};
  fs::path root_;
  std::optional<OpenedWorkspace> opened_;
  std::vector<std::unique_ptr<Router>> routers_;
};

// Several bodies carry more than one fault, and the expected answer tells which check comes first.
// The first body lacks a workspace and misspells the provider, yet gets the 403 for the workspace.
// The search with a blank query and a `limit` gets "unknown search argument", so argument names
// are checked before the query's value.
TEST_F(ProviderRoutesTest, TheEnvelopeIsCheckedInOrderBeforeAnyToolRuns) {
  const Router& r = router();
  // Already quoted and escaped by the dump, so it is spliced into the raw bodies without further
  // quotes.
  const std::string ws = json(root_.string()).dump();
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      // The workspace is resolved before the provider is read.
      {R"({"provider":"Claude","tool":"info"})", 403, R"({"detail":"invalid workspace root"})"},
      {R"({"workspace":")" + (root_ / "missing").string() + R"(","tool":"info"})", 403,
       R"({"detail":"invalid workspace root"})"},
      {R"({"workspace":"/","provider":"claude","tool":"info"})", 403,
       R"({"detail":"workspace root is not allowed"})"},
      {R"({"workspace":)" + ws + R"(,"provider":"Claude","tool":"info"})", 422,
       R"({"detail":"invalid provider"})"},
      {R"({"workspace":)" + ws + R"(,"provider":"claude-code","tool":"info"})", 422,
       R"({"detail":"invalid provider"})"},
      {R"({"workspace":)" + ws + R"(,"provider":"","tool":"info"})", 422,
       R"({"detail":"invalid provider"})"},
      {R"({"workspace":)" + ws + R"(,"provider":"claude","tool":42})", 422,
       R"({"detail":"tool is required"})"},
      {R"({"workspace":)" + ws + R"(,"provider":"claude"})", 422,
       R"({"detail":"tool is required"})"},
      {R"({"workspace":)" + ws + R"(,"provider":"claude","tool":""})", 422,
       R"({"detail":"unknown memory tool: "})"},
      {R"({"workspace":)" + ws + R"(,"provider":"claude","tool":"Info"})", 422,
       R"({"detail":"unknown memory tool: Info"})"},
      {R"({"workspace":)" + ws + R"(,"provider":"claude","tool":"info","arguments":null})", 422,
       R"({"detail":"arguments must be an object"})"},
      {R"({"workspace":)" + ws +
           R"(,"provider":"claude","tool":"search","session_id":"a",)"
           R"("arguments":{"session_id":"b","query":"q"}})",
       422, R"({"detail":"session_id context does not match tool arguments"})"},
      // The body's session is merged into the arguments, which "info" refuses.
      {R"({"workspace":)" + ws + R"(,"provider":"claude","tool":"info","session_id":"a"})", 422,
       R"({"detail":"info takes no arguments"})"},
      {R"({"workspace":)" + ws + R"(,"provider":"claude","tool":"info","arguments":{"x":1}})", 422,
       R"({"detail":"info takes no arguments"})"},
      {R"({"workspace":)" + ws +
           R"(,"provider":"claude","tool":"search","arguments":{"query":" ","limit":1}})",
       422, R"({"detail":"unknown search argument"})"},
      {R"({"workspace":)" + ws +
           R"(,"provider":"claude","tool":"search","arguments":{"query":"  "}})",
       422, R"({"detail":"query is required"})"},
      {R"({"workspace":)" + ws +
           R"(,"provider":"claude","tool":"list_memories","arguments":{"query":"x"}})",
       422, R"({"detail":"unknown list_memories argument"})"},
  };
  // Nonfatal checks let the remaining cases run after a mismatch, and each message shows the body
  // concerned.
  for (const Case& c : cases) {
    const HttpResponse answer = route_send(r, {"POST", kPrToolCall, c.body});
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }

  // A missing `arguments` is an empty object; a body session that is not a string changes
  // nothing; "gemini-cli" and "quorel_runtime" are providers.
  for (const std::string provider : {"gemini-cli", "quorel_runtime"}) {
    // "info" is a sharp probe here: it refuses any argument, as the cases above show, so a 200
    // proves that the null session was not merged into the arguments.
    const HttpResponse info = route_send(r, {"POST", kPrToolCall,
                                             json{{"workspace", root_.string()},
                                                  {"provider", provider},
                                                  {"tool", "info"},
                                                  {"session_id", nullptr}}
                                                 .dump()});
    EXPECT_EQ(info.status, 200) << provider << ": " << info.body;
    EXPECT_EQ(json::parse(info.body).at("root"), root_.string());
  }
}

TEST_F(ProviderRoutesTest, TheBodysSessionReachesTheToolWhenTheArgumentIsNotAText) {
  const Router& r = router();
  json body =
      call_body("add_memory",
                {{"content", "The kiln fires at dawn"}, {"request_id", "r1"}, {"session_id", 7}});
  // Two differing strings would be refused as a mismatch. Here the argument is the number 7, so
  // the body's "a" replaces it, and the response must name session "a".
  body["session_id"] = "a";
  const HttpResponse added = route_send(r, {"POST", kPrToolCall, body.dump()});
  ASSERT_EQ(added.status, 200) << added.body;
  const json response = json::parse(added.body);
  EXPECT_EQ(response.at("session_id"), "a");
  // The call names no user, so the response shows the one that the tool fills in.
  EXPECT_EQ(response.at("user_id"), "mcp");
  EXPECT_EQ(response.at("request_id"), "r1");
}

TEST_F(ProviderRoutesTest, CountArgumentsAreClampedAsTheToolsAsk) {
  const Router& r = router();
  // One stored memory is enough for every search below to have a hit, whatever count it asks for.
  const std::string one = "[" + pr_add_body("r1", "Heron sighting") + "]";
  ASSERT_EQ(route_send(r, {"POST", kPrBatch, one}).status, 200);
  // How many hits each search asks of the store.
  std::vector<uint64_t> fetched;
  // The observer is set through a static function and captures the local `fetched` by reference,
  // so it has to be cleared before this test returns. Otherwise a later search would write through
  // a dangling reference.
  services::MemoryReadView::set_search_observer_for_testing(
      [&](std::string_view, uint64_t fetch) { fetched.push_back(fetch); });
  // Each fragment starts with a comma so that it can follow the query member, and the empty one
  // leaves `top_k` out. Whole numbers from zero up are clamped to 1 through 20, so 0 becomes 1 and
  // 50 becomes 20. A negative number, a fraction or a string counts as absent and gives the
  // default of 5.
  const std::vector<std::pair<std::string, uint64_t>> searches = {{R"(,"top_k":0)", 1},
                                                                  {R"(,"top_k":7)", 7},
                                                                  {R"(,"top_k":50)", 20},
                                                                  {R"(,"top_k":-3)", 5},
                                                                  {R"(,"top_k":2.5)", 5},
                                                                  {R"(,"top_k":"7")", 5},
                                                                  {"", 5}};
  for (const auto& [top_k, expected] : searches) {
    fetched.clear();
    const json found = call_ok(r, "search", R"({"query":"heron sighting")" + top_k + "}");
    EXPECT_FALSE(found.at("results").empty()) << top_k;
    // Comparing the whole vector also proves that one search asks the store exactly once.
    EXPECT_EQ(fetched, std::vector<uint64_t>{expected}) << "top_k" << top_k;
  }
  services::MemoryReadView::set_search_observer_for_testing({});

  std::vector<json> captures;
  // 105 documents exceed the listing's cap of 100, so the answer to a limit of 500 shows the cap
  // and not a store that ran out. The contents are identical, and only the ids, "turn-000" to
  // "turn-104", keep the documents apart.
  for (int i = 0; i < 105; ++i) {
    captures.push_back(pr_document(fmt::format("turn-{:03}", i), "turn text"));
  }
  const HttpResponse stored = route_send(
      r, {"POST", kPrUpsert,
          json{{"workspace", root_.string()}, {"provider", "claude"}, {"documents", captures}}
              .dump()});
  ASSERT_EQ(stored.status, 200) << stored.body;
  // Makes the captures visible to reads before the listings count them.
  ASSERT_EQ(route_send(r, {"POST", "/flush", ""}).status, 204);
  // A limit of 0 is raised to 1 and 500 is cut to 100, while a missing or negative limit gives the
  // default of 20.
  const std::vector<std::pair<std::string, uint64_t>> listings = {
      {R"({"limit":0})", 1}, {R"({"limit":500})", 100}, {"{}", 20}, {R"({"limit":-1})", 20}};
  for (const auto& [arguments, expected] : listings) {
    const json listed = call_ok(r, "list_memories", arguments);
    EXPECT_EQ(listed.at("count"), expected) << arguments;
    EXPECT_EQ(listed.at("memories").size(), expected) << arguments;
  }
}

TEST_F(ProviderRoutesTest, MemoryToolsRoundTripAndADeleteIsInvisibleAtOnce) {
  const Router& r = router();
  // No flush follows, so the search below also requires that a memory is readable as soon as its
  // add is answered.
  const json added = call_ok(r, "add_memory",
                             R"({"content":"The staging database moved to port 6543",)"
                             R"("request_id":"m1","session_id":"s1"})");
  ASSERT_TRUE(added.is_object()) << added.dump();
  EXPECT_EQ(added.at("success"), true);

  // Taken after the add and before the delete, as the baseline for the document count checked
  // further down.
  const json before = call_ok(r, "info", "{}");
  EXPECT_EQ(before.at("root"), root_.string());
  const json found = call_ok(r, "search", R"({"query":"staging database port"})");
  ASSERT_FALSE(found.at("results").empty()) << found.dump();
  const json hit = found.at("results").at(0);
  const std::string id = hit.at("id");
  EXPECT_NE(hit.at("content").get<std::string>().find("6543"), std::string::npos) << hit.dump();

  // The id is padded with blanks on purpose: the tool has to trim it before the lookup, and the
  // record returned carries the bare id.
  const json record = call_ok(r, "get_memory", json{{"memory_id", " " + id + " "}}.dump());
  EXPECT_EQ(record.at("id"), id) << record.dump();

  EXPECT_EQ(call_ok(r, "delete_memory", json{{"memory_id", id}}.dump()),
            (json{{"deleted", true}, {"memory_id", id}}));
  // No later write is needed for the published view to drop it.
  const json after = call_ok(r, "search", R"({"query":"staging database port"})");
  for (const json& result : after.at("results")) {
    EXPECT_NE(result.at("id"), id);
  }
  // The count must fall by exactly one, which shows that the document left the store's totals as
  // well as the search results.
  EXPECT_EQ(call_ok(r, "info", "{}").at("docs_count"), before.at("docs_count").get<uint64_t>() - 1);
  const json missing{{"detail", "memory not found: " + id}};
  EXPECT_EQ(call(r, "get_memory", json{{"memory_id", id}}.dump()).body, missing.dump());
  // Deleting an id that is already gone is a success with `deleted` false, unlike `get_memory`,
  // which reports it as not found. A client may therefore repeat a delete without handling an
  // error.
  EXPECT_EQ(call_ok(r, "delete_memory", json{{"memory_id", id}}.dump()),
            (json{{"deleted", false}, {"memory_id", id}}));
}

TEST_F(ProviderRoutesTest, BoardToolsRunThroughTheRouteWithOnePostPerRequestId) {
  const Router& r = router();
  const json board = call_ok(r, "board_open", R"({"key":"pr-81-review","title":"PR 81"})");
  const std::string board_id = board.at("board_id");
  EXPECT_EQ(board.at("owner"), "mcp");
  EXPECT_EQ(board.at("workspace"), root_.string());

  // The same text is sent twice under one request id. The second call must return the first post
  // unchanged, its `post_id` included, and the board read below must hold a single post.
  const std::string post = json{
      {"board_id", board_id},
      {"content", "The parser failure comes from the empty input"},
      {"request_id", "p1"}}.dump();
  const json first = call_ok(r, "board_post", post);
  const json again = call_ok(r, "board_post", post);
  EXPECT_EQ(first, again);
  EXPECT_EQ(first.at("provider"), "claude");
  EXPECT_EQ(first.at("author_agent_id"), "claude");

  const json read = call_ok(r, "board_read", json{{"board_id", board_id}}.dump());
  ASSERT_EQ(read.at("posts").size(), 1u);
  EXPECT_EQ(read.at("posts").at(0), first);
  const json searched =
      call_ok(r, "board_search", json{{"board_id", board_id}, {"query", "parser failure"}}.dump());
  ASSERT_EQ(searched.at("posts").size(), 1u);
  EXPECT_EQ(call_ok(r, "board_get",
                    json{{"board_id", board_id}, {"post_id", first.at("post_id")}}.dump()),
            first);
  // Compared with the answer that opened the board, so the post made in between must not alter
  // what `board_info` reports.
  EXPECT_EQ(call_ok(r, "board_info", json{{"board_id", board_id}}.dump()), board);
  // An argument that other board tools accept is still refused by name here. The plain `call` is
  // used because `call_ok` would record the refusal as a failure.
  EXPECT_EQ(call(r, "board_list", R"({"board_id":"x"})").body,
            R"({"detail":"unknown board_list argument: board_id"})");
}

TEST_F(ProviderRoutesTest, AFullOrStoppedWriterAnswersEachToolFamilyItsOwnWay) {
  const std::string add = R"({"content":"c","request_id":"r","session_id":"s1"})";
  // The post names no board, and the expected 429 shows that it still gets as far as the writer's
  // queue instead of being refused for that.
  const std::string post = R"({"content":"c","request_id":"r","session_id":"s1"})";

  // A channel without room refuses every command: the pending write limit.
  const Router& full = router(StagedWriterTestPeer::over(std::make_shared<CommandChannel>(0)));
  EXPECT_EQ(call(full, "board_post", post).status, 429);
  EXPECT_EQ(call(full, "board_post", post).body, R"({"detail":"pending write limit reached"})");
  EXPECT_EQ(call(full, "delete_memory", R"({"memory_id":"m"})").status, 429);
  // `add_memory` does not pass the writer's status on. It answers 422 and puts the original status
  // in the detail, so a full queue appears as "429 Too Many Requests" in the text, while
  // `board_post` and `delete_memory` answer 429 themselves.
  const HttpResponse add_full = call(full, "add_memory", add);
  EXPECT_EQ(add_full.status, 422);
  EXPECT_EQ(add_full.body, R"({"detail":"provider write failed with 429 Too Many Requests"})");

  // The channel has its normal capacity, so the refusals below come from the closed receiver and
  // not from a lack of room. That is why they carry 503 where the full channel gave 429.
  auto closed = std::make_shared<CommandChannel>(server_writer::kChannelCapacity);
  closed->close_receiver();
  const Router& stopped = router(StagedWriterTestPeer::over(closed));
  const HttpResponse post_stopped = call(stopped, "board_open", R"({"key":"k","title":"t"})");
  EXPECT_EQ(post_stopped.status, 503);
  EXPECT_EQ(post_stopped.body, R"({"detail":"resident memory writer stopped"})");
  EXPECT_EQ(call(stopped, "add_memory", add).body,
            R"({"detail":"provider write failed with 503 Service Unavailable"})");
  // Reads on the live service do not need the writer.
  EXPECT_EQ(call(stopped, "board_list", "{}").status, 200);
}

TEST_F(ProviderRoutesTest, TheProviderBatchIsVisibleWhenAnsweredAndRefusesWhileTheLockIsHeld) {
  const Router& r = router();
  const std::string two = "[" + pr_add_body("b1", "Otters cross the weir at dusk") + "," +
                          pr_add_body("b2", "Otters den under the boathouse") + "]";
  // Nothing is flushed between this answer and the search below, so both memories must be
  // published before the batch is answered. The search asks for ten hits, so its limit cannot be
  // what yields two.
  const HttpResponse added = route_send(r, {"POST", kPrBatch, two});
  ASSERT_EQ(added.status, 200) << added.body;
  const json responses = json::parse(added.body);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses.at(0).at("request_id"), "b1");
  EXPECT_EQ(responses.at(1).at("request_id"), "b2");
  EXPECT_EQ(responses.at(0).count("published"), 0u) << "an add response, not a staged one";
  EXPECT_EQ(call_ok(r, "search", R"({"query":"otters","top_k":10})").at("results").size(), 2u);

  // 129 copies of one request, one more than the limit. The empty array after it covers the lower
  // end of the range.
  std::vector<json> too_many(129, json::parse(pr_add_body("x", "y")));
  EXPECT_EQ(route_send(r, {"POST", kPrBatch, json(too_many).dump()}).body,
            R"({"detail":"batch must contain between 1 and 128 requests"})");
  EXPECT_EQ(route_send(r, {"POST", kPrBatch, "[]"}).status, 422);

  // Stands in for another mutation in progress, by taking the same lock that the router's state
  // refers to. The batch must answer 429 at once instead of waiting for it.
  std::optional<DirectWriteLock::Guard> held = opened_->runtime.direct_write_lock->try_lock();
  ASSERT_TRUE(held);
  const HttpResponse busy = route_send(r, {"POST", kPrBatch, two});
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body, R"({"detail":"writer busy"})");
  // Dropping the guard frees the lock. The same body, with request ids that were already used,
  // must then be accepted.
  held.reset();
  EXPECT_EQ(route_send(r, {"POST", kPrBatch, two}).status, 200) << "the lock is only tried";
}

TEST_F(ProviderRoutesTest, CapturedDocumentsAreCheckedStoredAndAudited) {
  const Router& r = router();
  // Takes the body by value because it adds the workspace, which leaves the case's own JSON
  // unchanged.
  auto upsert = [&](json body) {
    body["workspace"] = root_.string();
    return route_send(r, {"POST", kPrUpsert, body.dump()});
  };
  const json one = pr_document("turn-1", "The deploy key rotates monthly");
  struct Case {
    json body;
    std::string answer;
  };
  // A missing document list and an empty one give different answers: "documents are required"
  // against "invalid documents". The provider and session of the request are compared with those
  // in the document, so "codex" or "s2" is refused for a document of "claude" in "s1". A null
  // `replace_group` is refused too and does not count as absent.
  const std::vector<Case> refusals = {
      {{{"provider", "gemini"}, {"document", one}}, R"({"detail":"invalid provider"})"},
      {{{"provider", "claude"}}, R"({"detail":"documents are required"})"},
      {{{"provider", "claude"}, {"documents", json::array()}}, R"({"detail":"invalid documents"})"},
      {{{"provider", "claude"}, {"documents", {{{"doc_id", "x"}}}}},
       R"({"detail":"invalid documents"})"},
      {{{"provider", "codex"}, {"document", one}},
       R"({"detail":"document provider does not match request context"})"},
      {{{"provider", "claude"}, {"session_id", "s2"}, {"document", one}},
       R"({"detail":"document session does not match request context"})"},
      {{{"provider", "claude"}, {"document", one}, {"replace_group", {{"key", "turn"}}}},
       R"({"detail":"replace_group requires key and value"})"},
      {{{"provider", "claude"}, {"document", one}, {"replace_group", nullptr}},
       R"({"detail":"replace_group requires key and value"})"},
  };
  for (const Case& c : refusals) {
    const HttpResponse answer = upsert(c.body);
    EXPECT_EQ(answer.status, 422) << c.body.dump();
    EXPECT_EQ(answer.body, c.answer) << c.body.dump();
  }
  EXPECT_TRUE(pr_audit_lines(root_).empty()) << "refusals write nothing";

  // `documents` wins over `document`; without a session any session is accepted.
  const HttpResponse stored = upsert({{"provider", "claude"},
                                      {"documents", {one}},
                                      {"document", pr_document("turn-x", "ignored", "codex")}});
  // The `document` member belongs to "codex" and would be refused as a provider mismatch if it
  // were looked at. Success shows that it is ignored entirely once `documents` is present.
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.body, R"({"durable":true,"success":true})");
  std::vector<json> audit = pr_audit_lines(root_);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].at("action"), "capture:claude") << audit[0].dump();
  EXPECT_EQ(audit[0].dump().find("turn-x"), std::string::npos);
  // The request named no user, so the audit line says "unknown". The later capture with `user_id`
  // "hook" must show that name instead.
  EXPECT_NE(audit[0].dump().find("unknown"), std::string::npos) << audit[0].dump();

  // Replacing the group drops its stale members.
  const json two = pr_document("turn-2", "The release train leaves on Thursdays");
  // Adds a second member to the default group, so that the replacement below has two stale
  // documents to drop, "turn-1" and "turn-2".
  ASSERT_EQ(upsert({{"provider", "claude"}, {"documents", {two}}}).status, 200);
  const HttpResponse replaced =
      upsert({{"provider", "claude"},
              {"session_id", "s1"},
              {"user_id", "hook"},
              {"documents", {pr_document("turn-3", "Only this turn remains")}},
              {"replace_group", {{"key", "turn"}, {"value", "claude-session:s1"}}}});
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  const json listed = call_ok(r, "list_memories", "{}");
  ASSERT_EQ(listed.at("count"), 1u) << listed.dump();
  EXPECT_EQ(listed.at("memories").at(0).at("content"), "Only this turn remains");
  audit = pr_audit_lines(root_);
  // One line for each of the three accepted upserts. The replacement adds a single line even
  // though it also removes documents.
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit.back().at("action"), "capture:claude");
  EXPECT_NE(audit.back().dump().find("hook"), std::string::npos) << audit.back().dump();

  // With no room in the queue, the upsert passes the 429 on with its own detail and a
  // `retry-after` of one second, unlike `add_memory`, which turns it into a 422.
  const Router& full = router(StagedWriterTestPeer::over(std::make_shared<CommandChannel>(0)));
  const HttpResponse refused = route_send(
      full,
      {"POST", kPrUpsert,
       json{{"workspace", root_.string()}, {"provider", "claude"}, {"document", one}}.dump()});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"detail":"provider memory write failed"})");
  EXPECT_EQ(refused.header("retry-after").value_or(""), "1");

  // The capture's audit line cannot be written: the disk is full, and the client is told so.
  services::memory_service_audit::ScopedAuditFileOps no_space(
      {[](int, std::string_view) -> Status { return Error::from_errno(ENOSPC); },
       common::files::sync_fd});
  // Only the audit's write is made to fail, with ENOSPC, while its sync stays real. The request
  // goes through `r`, whose writer works, so the 507 comes from the audit step and not from the
  // queue.
  const HttpResponse full_disk = upsert({{"provider", "claude"}, {"documents", {two}}});
  EXPECT_EQ(full_disk.status, 507);
  EXPECT_EQ(full_disk.body, R"({"detail":"no space left on device"})");
}

// What a store holds of its captured documents: each document, its record's hash and chunks,
// and each chunk's place in its lineage.
struct PrStoreState {
  // Formatted lines instead of the store's own types, so that two states compare as plain text and
  // stay valid after the store changes.
  std::vector<std::string> documents;
  std::vector<std::string> records;
  std::vector<std::string> chunks;
  size_t lineages = 0;

  // Compares every member, and the order inside each list counts too.
  bool operator==(const PrStoreState&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print both states when a
// comparison fails.
void PrintTo(const PrStoreState& state, std::ostream* out) {
  *out << fmt::format("documents {}\nrecords {}\nchunks {}\nlineages {}",
                      fmt::join(state.documents, " | "), fmt::join(state.records, " | "),
                      fmt::join(state.chunks, " | "), state.lineages);
}

PrStoreState pr_store_state(const LockedMemoryService& memory) {
  // Held until the state is returned, because the loops follow pointers and references into the
  // store. What leaves the function is text and a count, so nothing refers to the store once the
  // lock is gone.
  std::shared_lock lock(memory.mutex);
  const pipeline::store::IndexStore& store = memory.service.store();
  PrStoreState state;
  for (const records::source::SourceDocument* document : store.source_documents())
    state.documents.push_back(fmt::format("{} {} {}", document->doc_id, document->content,
                                          document->group_id.value_or("")));
  for (const records::DocRecord* record : store.records()) {
    std::vector<std::string> chunk_ids;
    for (const records::SectionChunk& chunk : record->section_chunks)
      chunk_ids.push_back(chunk.chunk_id);
    // Chunk ids stay in the record's own order, so a repeat that cut or ordered the chunks
    // differently would show.
    state.records.push_back(fmt::format("{} {} [{}]", record->doc_id, record->content_hash,
                                        fmt::join(chunk_ids, ",")));
  }
  for (const auto& [chunk_id, entry] : store.chunk_lifecycle()) {
    // Version, latest flag, predecessor and update time are all included. A repeat that stored the
    // same text as version 2 superseding version 1, or that only touched the time, would therefore
    // count as a change.
    state.chunks.push_back(fmt::format("{} {} v{} latest={} supersedes={} at {}", chunk_id,
                                       entry.doc_id, entry.version, entry.is_latest,
                                       entry.supersedes_chunk_id.value_or(""),
                                       entry.updated_at_ms));
  }
  // Sorted so that the comparison does not depend on the order in which the lifecycle entries are
  // iterated. Documents and records are left in store order.
  std::sort(state.chunks.begin(), state.chunks.end());
  state.lineages = store.lineage_index().size();
  return state;
}

TEST_F(ProviderRoutesTest, ARepeatedIdenticalCaptureLeavesTheStoreAsOneCaptureDid) {
  // An agent sends the whole conversation on every stop: the same capture again must replace
  // what it stored, never add to it, and answer searches as after the first.
  const Router& r = router();
  const json documents = {
      pr_document("turn-1", "The deploy key of the staging cluster rotates monthly"),
      pr_document("turn-2", "The release train leaves on Thursdays after the staging deploy"),
      pr_document("turn-3", "Rollbacks of the staging cluster need two reviewers")};
  struct Case {
    std::string name;
    json body;
  };
  // Both cases run on the same store, so the second starts with the documents of the first already
  // there. Its baseline is taken anew after its own first capture.
  const std::vector<Case> cases = {
      {"an upsert", {{"provider", "claude"}, {"documents", documents}}},
      {"a group replacement",
       {{"provider", "claude"},
        {"session_id", "s1"},
        {"documents", documents},
        {"replace_group", {{"key", "turn"}, {"value", "claude-session:s1"}}}}},
  };
  const std::string search = R"({"query":"staging deploy rotates","top_k":5})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json body = c.body;
    body["workspace"] = root_.string();
    std::optional<PrStoreState> first;
    json first_answer;
    // The first round sets the baseline and the next three are compared with it, so growth that
    // starts only after a few repeats is caught as well.
    for (int capture = 1; capture <= 4; ++capture) {
      SCOPED_TRACE(::testing::Message() << "capture " << capture);
      const HttpResponse stored = route_send(r, {"POST", kPrUpsert, body.dump()});
      ASSERT_EQ(stored.status, 200) << stored.body;
      // Has the capture published before the store is read and searched, so that no round is
      // compared halfway through.
      ASSERT_EQ(route_send(r, {"POST", "/flush", ""}).status, 204);
      const PrStoreState state = pr_store_state(*opened_->runtime.memory);
      const json answer = call_ok(r, "search", search);
      if (!first) {
        // These keep the comparison from passing on empty data. In the second case, three
        // documents also mean that the group replacement added none to those already stored.
        ASSERT_EQ(state.documents.size(), 3u);
        ASSERT_FALSE(state.chunks.empty());
        ASSERT_FALSE(answer.at("results").empty()) << answer.dump();
        first = state;
        first_answer = answer;
        continue;
      }
      // Update times are part of the state, so an identical capture must leave even those as they
      // were.
      EXPECT_EQ(state, *first);
      EXPECT_EQ(answer, first_answer) << "the same hits with the same scores";
    }
  }
  // Two cases of four captures each. A capture that changes nothing in the store still leaves its
  // audit line.
  EXPECT_EQ(pr_audit_lines(root_).size(), 8u) << "each capture is audited";
}

TEST_F(ProviderRoutesTest, ACaptureBodyIsReadTheSameByEitherReader) {
  // A body is parsed once by the strict reader; one that reader refuses (a repeated key, a number
  // beyond a double) is read by the JSON library as it always was: the last of a repeated key
  // counts, and a syntax error or an overflow is a 400.
  const Router& r = router();
  const std::string workspace = json(root_.string()).dump();
  const auto document = [](const std::string& id, const std::string& content_members) {
    // Builds text and not a JSON object, because an object could not hold a repeated key. Doubled
    // braces are literal, {0} is the id, used twice, and {1} is inserted raw. `doc_length` stays 5
    // whatever the content, and the upserts succeed all the same.
    return fmt::format(
        R"({{"doc_id":"{0}","source":"claude://session/{0}",{1},"concept":"session-turn",)"
        R"("group_id":"claude-session:s1","doc_length":5,)"
        R"("filters":{{"provider":"claude","session_id":"s1"}}}})",
        id, content_members);
  };
  struct Case {
    std::string name;
    std::string body;
    uint16_t status;
    std::string stored;  // the content of the document then listed, when stored
  };
  // In the repeated envelope key, "gemini" comes first: if the first value counted, the claude
  // document would be refused with 422. The number 1e999 is far beyond the largest double, about
  // 1.8e308, and it fails the whole body although it stands outside the document.
  const std::vector<Case> cases = {
      {"parsed once",
       fmt::format(R"({{"workspace":{},"provider":"claude","documents":[{}]}})", workspace,
                   document("turn-1", R"("content":"The deploy key rotates monthly")")),
       200, "The deploy key rotates monthly"},
      {"a repeated envelope key",
       fmt::format(R"({{"workspace":{},"provider":"gemini","provider":"claude","documents":[{}]}})",
                   workspace, document("turn-1", R"("content":"The release train leaves")")),
       200, "The release train leaves"},
      {"a repeated document key",
       fmt::format(R"({{"workspace":{},"provider":"claude","document":{}}})", workspace,
                   document("turn-1", R"("content":"first","content":"Only the last counts")")),
       200, "Only the last counts"},
      {"a syntax error",
       fmt::format(R"({{"workspace":{},"provider":"claude","documents":[)", workspace), 400, ""},
      {"a number beyond a double",
       fmt::format(R"({{"workspace":{},"provider":"claude","size":1e999,"document":{}}})",
                   workspace, document("turn-1", R"("content":"never stored")")),
       400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse answer = route_send(r, {"POST", kPrUpsert, c.body});
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // A refused body has nothing to list, so the rest applies to stored captures only.
    if (c.status != 200) continue;
    EXPECT_EQ(answer.body, R"({"durable":true,"success":true})");
    ASSERT_EQ(route_send(r, {"POST", "/flush", ""}).status, 204);
    const json listed = call_ok(r, "list_memories", "{}");
    // Every stored case uses the id "turn-1", so each capture replaces the one before it. The
    // count stays at 1, and the content shows which reading of the body was stored.
    ASSERT_EQ(listed.at("count"), 1u) << listed.dump();
    EXPECT_EQ(listed.at("memories").at(0).at("content"), c.stored);
  }
}

}  // namespace
}  // namespace kelvarin::server
