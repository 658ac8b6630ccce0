// The memory tools of the MCP catalogue on the service side: argument readers and checks with
// their exact texts, session resolution, provider filters, the write an add_memory call becomes,
// get_memory / delete_memory, the search hit rendering with its re-centred excerpt, the
// automatic-context rule, the memory listing and the tool definitions.
//
// The tool definitions are compared byte for byte with tests/integrations/golden/mcp_tools/;
// after a deliberate change of a definition, rewrite the file with
//
//   KELVARIN_UPDATE_GOLDEN=1 build/integrations_tests --gtest_filter='McpToolsTest.*Golden*'
//
// and review the difference before committing it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "facts/semantic_relations/records.hpp"
#include "index/model/search_results.hpp"
#include "integrations/mcp_tools.hpp"
#include "integrations/recall.hpp"
#include "pipeline/config.hpp"
#include "records/memory_api/records.hpp"
#include "records/memory_api/write.hpp"
#include "records/source.hpp"
#include "services/memory_service.hpp"
#include "support/memory_service_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::mcp_tools {
namespace {

using kelvarin::testing::memory_service_of;
namespace fs = std::filesystem;
namespace memory_api = records::memory_api;
using index::model::SearchResult;
using nlohmann::json;
using pipeline::config::PipelineOptions;
using records::source::SourceDocument;
using services::MemoryService;

// The same names in the same order appear in the error text, the schema's description and its
// enum, so a new provider means changing this constant and the schema text in ProviderFilters
// together.
const std::string kMtProviderList =
    "claude, codex, gemini-cli, agy, dovi, openclaw, hermes, quorel_runtime";

// The length is taken from d.content, since `content` has been moved from by then. The concept
// "note" comes back as document_type in the memory listing, whereas a search hit reads that key
// from the filters and gives null without it.
SourceDocument mt_document(std::string id, std::string source, std::string content) {
  SourceDocument d;
  d.doc_id = std::move(id);
  d.source = std::move(source);
  d.content = std::move(content);
  d.doc_length = d.content.size();
  d.concept_ = "note";
  return d;
}

// The source and score are fillers for tests that compare only the content. 1.5 is exact in
// binary, so it needs no rounding if it is compared.
SearchResult mt_hit(std::string doc_id, std::vector<std::string> matched_terms = {}) {
  SearchResult hit;
  hit.doc_id = std::move(doc_id);
  hit.source = "hit-source";
  hit.score = 1.5f;
  hit.matched_terms = std::move(matched_terms);
  return hit;
}

// The rendered hits of one search over `service`.
json mt_render(const MemoryService& service, std::string_view query,
               std::vector<SearchResult> hits) {
  auto rendered = search_results_for_query(service.reads(), query, std::move(hits));
  EXPECT_TRUE(rendered.ok()) << rendered.error().to_string();
  return rendered.ok() ? *rendered : json();
}

// The error text of a failed result, or "<ok>".
template <typename T>
std::string mt_error(const Result<T>& result) {
  // Returning a marker for success lets a test compare texts directly: a call that wrongly
  // succeeds shows up as a readable mismatch and does not touch an error that is not there.
  return result.ok() ? std::string("<ok>") : result.error().to_string();
}

// ---- argument readers -----------------------------------------------------------------------

TEST(McpToolsTest, ArgumentReaders) {
  struct IntegerCase {
    std::string arguments;
    std::optional<uint64_t> expected;
  };
  // The kind of the JSON number decides, not its value: 7.0 and "7" are refused though they mean
  // seven. The largest 64-bit value must survive without passing through a double. Arguments that
  // are an array give none and do not throw.
  const std::vector<IntegerCase> integers = {
      {R"({"n":7})", 7},
      {R"({"n":0})", 0},
      {R"({"n":18446744073709551615})", std::numeric_limits<uint64_t>::max()},
      {R"({"n":-1})", std::nullopt},
      {R"({"n":7.0})", std::nullopt},
      {R"({"n":"7"})", std::nullopt},
      {R"({"m":7})", std::nullopt},
      {R"([7])", std::nullopt},
  };
  for (const IntegerCase& c : integers) {
    EXPECT_EQ(non_negative_integer(json::parse(c.arguments), "n"), c.expected) << c.arguments;
  }
  // A number built in C++ from a signed int is not of the unsigned kind.
  EXPECT_EQ(non_negative_integer(json{{"n", 7}}, "n"), std::nullopt);
  // The unsigned literal makes the difference to the line above. Tests that build arguments in C++
  // and not from text have to write 7u for the reader to accept them.
  EXPECT_EQ(non_negative_integer(json{{"n", 7u}}, "n"), 7u);

  struct StringCase {
    std::string arguments;
    std::optional<std::string> expected;
  };
  // Absent, null, of another kind and blank all give the same "none", so a caller cannot tell them
  // apart and must look at the JSON itself if it has to.
  const std::vector<StringCase> strings = {
      {R"({"s":"  x y  "})", "x y"},
      // Unicode white space (no-break and ideographic spaces) is trimmed too.
      {"{\"s\":\"\u00a0x\u3000\"}", "x"},
      {R"({"s":" \t\n "})", std::nullopt},
      {R"({"s":""})", std::nullopt},
      {R"({"s":5})", std::nullopt},
      {R"({"s":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"("s")", std::nullopt},
  };
  for (const StringCase& c : strings) {
    EXPECT_EQ(trimmed_string(json::parse(c.arguments), "s"), c.expected) << c.arguments;
  }

  // Wraps the reader so that each expectation can show its arguments as JSON text. Parsing sorts
  // the keys, so the order they are written in has no effect.
  const auto unknown = [](std::string_view arguments,
                          std::initializer_list<std::string_view> allowed) {
    return first_unknown_argument(json::parse(arguments), allowed);
  };
  // Both "a" and "b" are unknown; the smaller one is reported although it is written last, which
  // keeps the error text the same for any order of arguments.
  EXPECT_EQ(unknown(R"({"memory_id":"m","b":1,"a":2})", {"memory_id"}), "a");
  EXPECT_EQ(
      unknown(R"({"memory_id":"m","include_inactive":true})", {"memory_id", "include_inactive"}),
      std::nullopt);
  // Byte order: capitals sort before "_", which sorts before lower-case letters.
  EXPECT_EQ(unknown(R"({"b":1,"_":2,"Z":3})", {"b"}), "Z");
  // With "Z" gone the next in byte order is "_" (0x5F), still ahead of "b" (0x62), which is
  // allowed here anyway.
  EXPECT_EQ(unknown(R"({"b":1,"_":2})", {"b"}), "_");
  // With nothing allowed, any key is unknown.
  EXPECT_EQ(unknown(R"({"b":1,"a":2})", {}), "a");
  EXPECT_EQ(unknown(R"({})", {}), std::nullopt);
  // Values that are no object have no keys and so no unknown one. Refusing them is left to the
  // checks for required arguments.
  EXPECT_EQ(unknown(R"([1])", {}), std::nullopt);
  EXPECT_EQ(unknown(R"(null)", {}), std::nullopt);
  EXPECT_TRUE(is_provider_id("quorel_runtime"));
  // The test is exact, with no folding of case and no trimming. A caller has to trim first, as the
  // provider filter does with " codex ".
  EXPECT_FALSE(is_provider_id("Codex"));
  EXPECT_FALSE(is_provider_id(" codex"));
}

// ---- sessions -------------------------------------------------------------------------------

TEST(McpToolsTest, SessionIdChecks) {
  // An in-memory service has no current session, so an absent id resolves to none.
  const MemoryService service = memory_service_of({});
  struct Case {
    std::string name;
    json arguments;
    // Distinguishes three outcomes: an id, success without an id, and an error.
    Result<std::optional<std::string>> expected;
  };
  const auto id = [](std::string s) { return json{{"session_id", std::move(s)}}; };
  // The return type is spelled out because the lambda would otherwise return a plain Error, which
  // is not the type the table holds.
  const auto fails = [](std::string text) -> Result<std::optional<std::string>> {
    return Error(std::move(text));
  };
  const std::string bytes_256(256, 'a');
  // 128 two-byte characters are 256 bytes.
  std::string two_byte_256;
  // The limit is on bytes, not characters: 128 of these take 256 bytes and just pass, and one more
  // "x" makes 257 and fails.
  for (int i = 0; i < 128; ++i)
    two_byte_256 += "é";
  // Trimming comes before the other checks: two blanks, 256 bytes and a tab are 259 bytes but
  // pass. White space at the ends is thus harmless while a control character inside is refused.
  // The literal with \x7f is split because the escape would otherwise take the digit 1 as part of
  // its number. Null counts as absent, but an empty text is an error.
  const std::vector<Case> cases = {
      {"trimmed", id("  s1  "), std::optional<std::string>("s1")},
      {"256 bytes", id(bytes_256), std::optional<std::string>(bytes_256)},
      {"256 bytes once trimmed", id("  " + bytes_256 + "\t"),
       std::optional<std::string>(bytes_256)},
      {"257 bytes", id(bytes_256 + "b"), fails("session_id must be at most 256 bytes")},
      {"256 bytes of two-byte characters", id(two_byte_256),
       std::optional<std::string>(two_byte_256)},
      {"257 bytes with two-byte characters", id(two_byte_256 + "x"),
       fails("session_id must be at most 256 bytes")},
      {"tab inside", id("s\t1"), fails("session_id must not contain control characters")},
      {"delete inside",
       id("s\x7f"
          "1"),
       fails("session_id must not contain control characters")},
      // U+0085 is white space at the ends but a C1 control inside.
      {"C1 control inside",
       id("s\u0085"
          "1"),
       fails("session_id must not contain control characters")},
      {"number", json{{"session_id", 5}}, fails("session_id must be a string")},
      {"boolean", json{{"session_id", true}}, fails("session_id must be a string")},
      {"blank", id(" \u3000 "), fails("session_id must not be blank")},
      {"empty", id(""), fails("session_id must not be blank")},
      {"null", json{{"session_id", nullptr}}, std::optional<std::string>()},
      {"absent", json::object(), std::optional<std::string>()},
      {"arguments not an object", json::array({"s1"}), std::optional<std::string>()},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_search_session_id(c.arguments, service.reads(), "claude");
    if (c.expected.ok()) {
      // ASSERT, because the next line reads the value and must not run on a failure.
      ASSERT_TRUE(resolved.ok()) << c.name << ": " << resolved.error().to_string();
      EXPECT_EQ(*resolved, *c.expected) << c.name;
    } else {
      EXPECT_EQ(mt_error(resolved), c.expected.error().to_string()) << c.name;
    }
  }
}

TEST(McpToolsTest, AbsentSessionIdUsesTheCurrentSessionAndKeepsItActive) {
  common::clock::FixedClock clock(common::clock::from_unix_millis(1'700'000'000'000));
  // Takes effect before the service is made, so both the mark and its later look-ups use the fixed
  // time and the test does not depend on the real clock.
  common::clock::ScopedClockOverride use(clock);
  kelvarin::testing::TempDir dir("mcp-tools-sessions");
  // A service on disk, unlike the in-memory one of the other tests, which has no current session
  // to offer.
  auto service = MemoryService::at_path(dir.path() / "memory", PipelineOptions{});
  ASSERT_TRUE(service.ok()) << service.error().to_string();
  service->reads().note_active_session("claude", "s-current");

  // Nearly a day later the mark still holds; using the session renews it.
  clock.advance(std::chrono::hours(23));
  // A missing key and an explicit null must behave alike. Resolving through either one counts as a
  // use of the session.
  for (const json& arguments : {json::object(), json{{"session_id", nullptr}}}) {
    auto resolved = resolve_search_session_id(arguments, service->reads(), "claude");
    ASSERT_TRUE(resolved.ok()) << resolved.error().to_string();
    EXPECT_EQ(*resolved, std::optional<std::string>("s-current")) << arguments.dump();
  }
  clock.advance(std::chrono::hours(2));
  // It is now 25 hours since the session was noted but 2 hours since it was last resolved. That it
  // is still current shows that the time runs from the last use.
  EXPECT_EQ(service->reads().current_session_id("claude"), std::optional<std::string>("s-current"));

  // Another provider's session is not this one's.
  auto other = resolve_search_session_id(json::object(), service->reads(), "codex");
  // Finding no session is a success with an empty optional here, not an error; add_memory is the
  // one that turns it into a refusal.
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, std::nullopt);

  // add_memory without a session id writes into the current session.
  auto request = build_add_memory_request(json::parse(R"({"content":"c","request_id":"r"})"),
                                          service->reads(), "claude");
  ASSERT_TRUE(request.ok()) << request.error().to_string();
  // The text has no session_id, so the value can only have come from the mark set for "claude"
  // above.
  EXPECT_EQ(request->session_id, "s-current");
}

// ---- provider filters -----------------------------------------------------------------------

TEST(McpToolsTest, ProviderFilters) {
  struct Case {
    std::string arguments;
    Result<FilterMap> expected;
  };
  // A name that is present but unknown is an error, and the message shows it trimmed: " jix " is
  // reported as "jix". Blank, null and non-string values give an empty map, so the search covers
  // the shared pool and does not fail.
  const std::vector<Case> cases = {
      {R"({"provider":" codex "})", FilterMap{{"provider", "codex"}}},
      {R"({"provider":"quorel_runtime"})", FilterMap{{"provider", "quorel_runtime"}}},
      {R"({"provider":"Codex"})",
       Error("unknown provider \"Codex\"; expected one of: " + kMtProviderList)},
      {R"({"provider":" jix "})",
       Error("unknown provider \"jix\"; expected one of: " + kMtProviderList)},
      {R"({"provider":""})", FilterMap{}},
      {R"({"provider":"   "})", FilterMap{}},
      {R"({"provider":5})", FilterMap{}},
      {R"({"provider":null})", FilterMap{}},
      {R"({})", FilterMap{}},
  };
  for (const Case& c : cases) {
    auto filters = search_provider_filters(json::parse(c.arguments));
    if (c.expected.ok()) {
      ASSERT_TRUE(filters.ok()) << c.arguments << ": " << filters.error().to_string();
      EXPECT_EQ(*filters, *c.expected) << c.arguments;
    } else {
      EXPECT_EQ(mt_error(filters), c.expected.error().to_string()) << c.arguments;
    }
  }
  // Compared as text, so the wording and the order of the names are fixed along with the
  // structure. A change of any word here changes what agents are shown.
  EXPECT_EQ(provider_argument_schema().dump(),
            R"({"description":"Restrict results to memories captured by one provider )"
            R"((claude, codex, gemini-cli, agy, dovi, openclaw, hermes, quorel_runtime). )"
            R"(Omit to search the shared pool.","enum":["claude","codex","gemini-cli","agy",)"
            R"("dovi","openclaw","hermes","quorel_runtime"],"type":"string"})");
}

// ---- add_memory -----------------------------------------------------------------------------

TEST(McpToolsTest, AddMemoryArguments) {
  // Has no current session, which is what lets the case without a session_id reach the "no active
  // session" error.
  const MemoryService service = memory_service_of({});
  struct Case {
    std::string name;
    std::string arguments;
    std::string role_or_error;  // the message's role, or the error text
  };
  // The cases with two faults fix the order of the checks: an unknown key is reported first,
  // content comes before request_id, and the role before the session. A role that is absent, blank
  // or no string falls back to "assistant", but a written one that is not exactly "user" or
  // "assistant" is refused.
  const std::vector<Case> cases = {
      {"role absent", R"({"content":"c","request_id":"r","session_id":"s"})", "assistant"},
      {"role null", R"({"content":"c","request_id":"r","session_id":"s","role":null})",
       "assistant"},
      {"role blank", R"({"content":"c","request_id":"r","session_id":"s","role":"  "})",
       "assistant"},
      {"role not a string", R"({"content":"c","request_id":"r","session_id":"s","role":1})",
       "assistant"},
      {"role user, trimmed", R"({"content":"c","request_id":"r","session_id":"s","role":" user "})",
       "user"},
      {"role in capitals", R"({"content":"c","request_id":"r","session_id":"s","role":"User"})",
       "role must be \"user\" or \"assistant\""},
      {"extra key", R"({"content":"c","request_id":"r","session_id":"s","tags":["x"]})",
       "unknown add_memory argument"},
      {"extra key before everything else", R"({"tags":1})", "unknown add_memory argument"},
      {"content missing", R"({"request_id":"r","session_id":"s"})", "content is required"},
      {"content blank", R"({"content":" \n ","request_id":"r","session_id":"s"})",
       "content is required"},
      {"content not a string", R"({"content":["c"],"request_id":"r","session_id":"s"})",
       "content is required"},
      {"request_id missing", R"({"content":"c","session_id":"s"})", "request_id is required"},
      {"request_id blank", R"({"content":"c","request_id":"  ","session_id":"s"})",
       "request_id is required"},
      // The content is checked before the request id, the role before the session.
      {"content and request_id missing", R"({})", "content is required"},
      {"bad role and no session", R"({"content":"c","request_id":"r","role":"bot"})",
       "role must be \"user\" or \"assistant\""},
      {"no session", R"({"content":"c","request_id":"r"})",
       "no active session: pass session_id to add_memory"},
      {"session id not a string", R"({"content":"c","request_id":"r","session_id":5})",
       "session_id must be a string"},
  };
  for (const Case& c : cases) {
    auto request = build_add_memory_request(json::parse(c.arguments), service.reads(), "claude");
    // The two outcomes share one column. This is unambiguous, since no error text equals a role: a
    // call that is wrongly accepted yields "assistant" or "user" and fails the comparison.
    if (request.ok()) {
      ASSERT_EQ(request->messages.size(), 1u) << c.name;
      EXPECT_EQ(request->messages[0].role, c.role_or_error) << c.name;
    } else {
      EXPECT_EQ(request.error().to_string(), c.role_or_error) << c.name;
    }
  }
}

TEST(McpToolsTest, AddMemoryRequest) {
  const MemoryService service = memory_service_of({});
  // Each text has blanks or a line feed at its ends, and the expected request below has all four
  // trimmed, the content included.
  auto request = build_add_memory_request(
      json::parse(R"({"content":"  The limit is 100.\n","request_id":" req-1 ",)"
                  R"("session_id":" s1 ","supersedes_id":" m-0 "})"),
      service.reads(), "codex");
  ASSERT_TRUE(request.ok()) << request.error().to_string();
  memory_api::Message message;
  message.role = "assistant";
  message.content = "The limit is 100.";
  message.supersedes_id = "m-0";
  // The user is "mcp" although the provider passed in is "codex": memories written by the tools
  // belong to one user, whichever agent writes them. Comparing the whole request also catches a
  // field that is set by mistake.
  EXPECT_EQ(*request, (memory_api::AddRequest{"req-1", {message}, "mcp", "s1"}));

  // A blank or non-string supersedes_id is none.
  for (const std::string value : {R"("  ")", "5", "null"}) {
    // `value` is pasted in as raw JSON, so the first one is a string of two blanks and not an
    // empty spot in the text.
    auto plain = build_add_memory_request(
        json::parse(R"({"content":"c","request_id":"r","session_id":"s","supersedes_id":)" + value +
                    "}"),
        service.reads(), "codex");
    ASSERT_TRUE(plain.ok()) << value << ": " << plain.error().to_string();
    EXPECT_EQ(plain->messages[0].supersedes_id, std::nullopt) << value;
  }
}

// ---- get_memory and delete_memory -----------------------------------------------------------

TEST(McpToolsTest, GetAndDeleteChecks) {
  MemoryService service = memory_service_of({});
  struct Case {
    std::string tool;
    std::string arguments;
    std::string expected;  // the result's JSON, or the error text
  };
  // The two tools differ in two ways. Only get_memory takes include_inactive, and an id that does
  // not exist is an error for it, while delete_memory succeeds with "deleted": false. Ids are
  // trimmed before they are used and echoed, and tool names are matched by case. The tab in the
  // last case is a JSON escape, so it reaches the service as a real control character.
  const std::vector<Case> cases = {
      {"get_memory", R"({"memory_id":"m","b":1,"a":2})", "unknown get_memory argument: a"},
      {"delete_memory", R"({"memory_id":"m","include_inactive":true})",
       "unknown delete_memory argument: include_inactive"},
      {"get_memory", R"({})", "memory_id is required"},
      {"get_memory", R"({"memory_id":"  "})", "memory_id is required"},
      {"delete_memory", R"({"memory_id":7})", "memory_id is required"},
      {"delete_memory", R"(null)", "memory_id is required"},
      {"search", R"({"query":"x"})", "unknown memory tool: search"},
      {"Get_memory", R"({})", "unknown memory tool: Get_memory"},
      {"get_memory", R"({"memory_id":" nope "})", "memory not found: nope"},
      {"get_memory", R"({"memory_id":"nope","include_inactive":true})", "memory not found: nope"},
      {"delete_memory", R"({"memory_id":" nope "})", R"({"deleted":false,"memory_id":"nope"})"},
      // A failure of the service keeps its own message.
      {"delete_memory", R"({"memory_id":"a\tb"})", "doc_id must not contain control characters"},
  };
  for (const Case& c : cases) {
    auto result = dispatch_memory_tool(c.tool, json::parse(c.arguments), service, "claude");
    // Dumping gives compact JSON with sorted keys, so the expected text has "deleted" before
    // "memory_id".
    EXPECT_EQ(result.ok() ? result->dump() : result.error().to_string(), c.expected)
        << c.tool << " " << c.arguments;
  }
}

TEST(McpToolsTest, AddThenGetAndDelete) {
  MemoryService service = memory_service_of({});
  auto request = build_add_memory_request(
      json::parse(R"({"content":"Deploys go out on Thursdays.","request_id":"r-1",)"
                  R"("session_id":"s1","role":"user"})"),
      service.reads(), "claude");
  ASSERT_TRUE(request.ok()) << request.error().to_string();
  auto added = service.add(*request);
  ASSERT_TRUE(added.ok()) << added.error().to_string();
  // Another user's memory is not the tools' to see.
  auto foreign = service.add(memory_api::AddRequest{
      "r-2",
      {memory_api::Message{"user", std::nullopt, "Lunch is at noon.", {}, {}}},
      "alice",
      "s1"});
  ASSERT_TRUE(foreign.ok()) << foreign.error().to_string();

  memory_api::ListRequest mine;
  mine.user_id = "mcp";
  auto page = service.reads().list(mine);
  ASSERT_TRUE(page.ok()) << page.error().to_string();
  // Exactly one, although two memories were written: the list is limited to the user asked for.
  ASSERT_EQ(page->data.size(), 1u);
  // A copy, so it can still be compared and its id used after the memory has been deleted.
  const memory_api::MemoryRecord record = page->data[0];
  memory_api::ListRequest theirs;
  theirs.user_id = "alice";
  auto alice = service.reads().list(theirs);
  // The second half reads the page only if the first half holds, so a failed list ends the test
  // and not the program.
  ASSERT_TRUE(alice.ok() && alice->data.size() == 1u);
  const std::string foreign_id = alice->data[0].id;

  // The id is sent with a blank on each side to show that ids copied loosely still match.
  auto got = dispatch_memory_tool("get_memory", json{{"memory_id", " " + record.id + " "}}, service,
                                  "claude");
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, memory_api::to_value(record));
  // The store keeps a written message as "role: content".
  EXPECT_EQ((*got)["content"], "user: Deploys go out on Thursdays.");
  EXPECT_EQ((*got)["user_id"], "mcp");
  EXPECT_EQ((*got)["session_id"], "s1");
  EXPECT_EQ((*got)["role"], "user");

  // The text is the one given for an id that does not exist, so the answer does not reveal that
  // the memory is there under another user.
  EXPECT_EQ(mt_error(dispatch_memory_tool("get_memory", json{{"memory_id", foreign_id}}, service,
                                          "claude")),
            "memory not found: " + foreign_id);
  auto foreign_delete =
      dispatch_memory_tool("delete_memory", json{{"memory_id", foreign_id}}, service, "claude");
  ASSERT_TRUE(foreign_delete.ok()) << foreign_delete.error().to_string();
  // Deleting another user's memory looks just like deleting a missing one: a success that says
  // nothing was deleted.
  EXPECT_EQ(*foreign_delete, (json{{"deleted", false}, {"memory_id", foreign_id}}));

  auto deleted =
      dispatch_memory_tool("delete_memory", json{{"memory_id", record.id}}, service, "claude");
  ASSERT_TRUE(deleted.ok()) << deleted.error().to_string();
  EXPECT_EQ(*deleted, (json{{"deleted", true}, {"memory_id", record.id}}));
  EXPECT_EQ(
      mt_error(dispatch_memory_tool("get_memory", json{{"memory_id", record.id}}, service, "x")),
      "memory not found: " + record.id);
  // A second delete is not an error, so an agent may repeat the call after a lost answer. The flag
  // tells it that nothing was left to remove.
  auto again =
      dispatch_memory_tool("delete_memory", json{{"memory_id", record.id}}, service, "claude");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["deleted"], false);
}

// ---- search hit rendering -------------------------------------------------------------------

// A 10,000-byte document: three lines that hold the words "zebra" and "crossing" but never the
// phrase "zebra crossing" (so that the best lines miss the phrase), filler lines of "x", and
// `insert` written at each of its offsets.
std::string mt_long_content(const std::map<std::size_t, std::string>& inserts) {
  std::string content(10'000, 'x');
  // Line feeds at 99, 199 and so on make lines of 100 bytes. A phrase of 14 bytes at a round
  // hundred therefore stays within one line and is not split.
  for (std::size_t i = 99; i < content.size(); i += 100)
    content[i] = '\n';
  const std::string head = "crossing zebra one\ncrossing zebra two\ncrossing zebra three\n";
  // The three lines are 59 bytes and take the place of as many filler bytes, so offsets further on
  // do not shift.
  content.replace(0, head.size(), head);
  // Writes over the same number of bytes. Offsets are therefore byte positions in the finished
  // text, and inserts must not overlap each other or the first 59 bytes.
  for (const auto& [offset, text] : inserts)
    content.replace(offset, text.size(), text);
  // Catches an insert that runs past the end: 14 bytes at 9995 would make the text 10,009 bytes
  // long and spoil the expected windows.
  EXPECT_EQ(content.size(), 10'000u);
  return content;
}

TEST(McpToolsTest, ExcerptRecentredOnTheFirstOccurrence) {
  struct Case {
    std::string name;
    std::string content;
    std::string query;
    std::vector<std::string> matched_terms;
    std::size_t start;  // the expected excerpt's bytes; npos: the best lines stay
    std::size_t length;
  };
  // A marker value that no real start can have; with it the length is not used.
  constexpr std::size_t kBestLines = std::string::npos;
  // The window begins 1000 bytes before the first occurrence and spans up to 4000 bytes: 6000
  // gives 5000 to 9000. It is cut at the edges of the text: 300 gives a start of 0, and 9500 gives
  // 8500 with the 1500 bytes left. The phrase is trimmed and found regardless of case. Both ends
  // move back to whole characters, so the start may become 4999 and the length 3998.
  const std::vector<Case> cases = {
      {"phrase at byte 6000",
       mt_long_content({{6000, "zebra crossing"}}),
       "Zebra Crossing",
       {"crossing", "zebra"},
       5000,
       4000},
      {"phrase at byte 300",
       mt_long_content({{300, "zebra crossing"}}),
       " zebra crossing ",
       {},
       0,
       4000},
      {"phrase near the end",
       mt_long_content({{9500, "zebra crossing"}}),
       "zebra crossing",
       {},
       8500,
       1500},
      // A two-byte character whose second byte is byte 5000: the window starts at its first
      // byte and still spans at most 4000 bytes.
      {"character across the start",
       mt_long_content({{4999, "é"}, {6000, "zebra crossing"}}),
       "zebra crossing",
       {},
       4999,
       4000},
      // A three-byte character over bytes 8998 to 9000: the window ends before it.
      {"character across the end",
       mt_long_content({{8998, "€"}, {6000, "zebra crossing"}}),
       "zebra crossing",
       {},
       5000,
       3998},
      {"phrase already in the excerpt",
       mt_long_content({{6000, "zebra crossing"}}),
       "crossing zebra",
       {},
       kBestLines,
       0},
      {"phrase nowhere", mt_long_content({}), "zebra crossing", {}, kBestLines, 0},
      // Two letters never re-centre, whatever the content holds.
      {"two-letter query", mt_long_content({{6000, "qz"}}), "qz", {}, kBestLines, 0},
      // A matched term of three bytes or more can, the first usable one in order.
      {"matched term",
       mt_long_content({{6000, "zebra crossing"}}),
       "qz",
       {"ab", "zebra crossing", "crossing"},
       5000,
       4000},
      // Three bytes whose pieces are too short to be excerpt terms.
      {"matched term of three bytes", mt_long_content({{7000, "q.z"}}), "qz", {"q.z"}, 6000, 4000},
  };
  for (const Case& c : cases) {
    const MemoryService service = memory_service_of({mt_document("d1", "notes.md", c.content)});
    const json rendered = mt_render(service, c.query, {mt_hit("d1", c.matched_terms)});
    ASSERT_EQ(rendered["results"].size(), 1u) << c.name;
    // Where the best lines stay, the expected text comes from the same excerpt function with the
    // same limit of 4000 bytes. Those cases thus test that nothing was re-centred, not how the
    // lines are chosen.
    const std::string expected =
        c.start == kBestLines ? recall::relevant_excerpt(c.content, c.query, c.matched_terms, 4000)
                              : c.content.substr(c.start, c.length);
    EXPECT_EQ(rendered["results"][0]["content"], expected) << c.name;
  }
  // What the best lines are here, so that the cases above show the re-centring.
  EXPECT_EQ(recall::relevant_excerpt(mt_long_content({{6000, "zebra crossing"}}), "zebra crossing",
                                     {}, 4000),
            "crossing zebra one\ncrossing zebra two\ncrossing zebra three");
}

TEST(McpToolsTest, HitObject) {
  SourceDocument dated = mt_document("d1", "kelvarin://memory/1", "Deploys go out on Thursdays.");
  // A document with a timestamp gets it twice in the hit: as created_at and as a "[session date:
  // ...]" line in front of its content. The undated one below has neither.
  dated.timestamp = "2024-05-01T10:00:00+00:00";
  dated.group_id = "claude-session:abc";
  // Three of these keys are copied into the hit under their own names. "other" has no place in the
  // expected object, so a filter passed through unasked would fail the comparison.
  dated.filters = {
      {"document_type", "decision"}, {"branch", "main"}, {"revision", "r7"}, {"other", "x"}};
  const SourceDocument undated = mt_document("d2", "notes.md", "Lunch is at noon.");
  const MemoryService service = memory_service_of({dated, undated});

  SearchResult first = mt_hit("d1", {"deploys"});
  first.source = "kelvarin://memory/1";
  // Differs from the document's group on purpose: the hit's session_id has to come from the stored
  // document.
  first.group_id = "ignored-group";
  first.score = 0.8f;
  first.matched_entities = {"Thursday"};
  first.semantic_status = facts::semantic_relations::SemanticStatus::Conflicted;
  first.superseded_by = "d9";
  first.relation_confidence = 0.25f;
  first.relation_evidence = {"said so"};
  SearchResult second = mt_hit("d2");
  second.source = "notes.md";
  // JSON has no number for this or for the infinity below. Both are expected as null in the value
  // itself, not just in its printed form.
  second.score = std::numeric_limits<float>::quiet_NaN();
  second.relation_confidence = std::numeric_limits<float>::infinity();
  // A hit whose document is gone is left out; the others keep their order.
  const json rendered =
      mt_render(service, "deploys", {first, mt_hit("gone"), second, mt_hit("also-gone")});

  json expected_first = json::parse(R"({
    "id": "d1", "source": "kelvarin://memory/1",
    "content": "[session date: 2024-05-01T10:00:00+00:00]\nDeploys go out on Thursdays.",
    "created_at": "2024-05-01T10:00:00+00:00", "session_id": "claude-session:abc",
    "matched_terms": ["deploys"], "matched_entities": ["Thursday"],
    "semantic_status": "conflicted", "superseded_by": "d9", "relation_evidence": ["said so"],
    "document_type": "decision", "branch": "main", "revision": "r7"})");
  // 32-bit floats are widened to the double of the same value.
  expected_first["score"] = static_cast<double>(0.8f);
  // 0.25 is exact in binary, so it needs no cast. 0.8 is not, and a plain 0.8 would differ from
  // the widened float.
  expected_first["relation_confidence"] = 0.25;
  // Every key is present even when there is nothing to say: single values are null and lists are
  // empty, so a reader need not test for missing keys.
  const json expected_second = json::parse(R"({
    "id": "d2", "source": "notes.md", "content": "Lunch is at noon.", "score": null,
    "created_at": null, "session_id": null, "matched_terms": [], "matched_entities": [],
    "semantic_status": null, "superseded_by": null, "relation_confidence": null,
    "relation_evidence": [], "document_type": null, "branch": null, "revision": null})");
  EXPECT_EQ(rendered, (json{{"results", {expected_first, expected_second}}}));
  // Shows what an agent gets to read: the digits of the widened float and not a rounded 0.8.
  EXPECT_EQ(rendered["results"][0]["score"].dump(), "0.800000011920929");

  EXPECT_EQ(mt_render(service, "x", {}), json::parse(R"({"results":[]})"));
}

// ---- automatic context ----------------------------------------------------------------------

TEST(McpToolsTest, AutomaticContextAllowed) {
  struct Case {
    std::string hit;
    bool allowed;
  };
  // A piece of an object without its braces, so that each case can add further keys to it.
  const std::string file_change = R"("source":"vostrel://workspace/file-change/src/a.cpp")";
  // Two rules meet here. A conflicted hit is refused whatever its source. A file change needs a
  // branch or a revision that is not null, and one of them is enough. The slash after
  // "file-change" belongs to the match, so the source without it is treated as any other. Hits
  // without these keys, even a null, are allowed.
  const std::vector<Case> cases = {
      {R"({"source":"notes.md","semantic_status":"current"})", true},
      {R"({"source":"notes.md","semantic_status":"conflicted"})", false},
      {R"({"source":"notes.md","semantic_status":"superseded"})", true},
      {R"({"source":"notes.md","semantic_status":null})", true},
      {"{" + file_change + "}", false},
      {"{" + file_change + R"(,"branch":null,"revision":null})", false},
      {"{" + file_change + R"(,"branch":null,"revision":"r7"})", true},
      {"{" + file_change + R"(,"revision":"r7"})", true},
      {"{" + file_change + R"(,"branch":"main"})", true},
      {"{" + file_change + R"(,"branch":"main","semantic_status":"conflicted"})", false},
      {R"({"source":"vostrel://workspace/page/a","branch":null})", true},
      {R"({"source":"vostrel://workspace/file-change"})", true},
      {R"({})", true},
      {R"(null)", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(automatic_context_allowed(json::parse(c.hit)), c.allowed) << c.hit;
  }
}

// ---- list_memories --------------------------------------------------------------------------

TEST(McpToolsTest, ListMemoriesMembership) {
  SourceDocument recorded = mt_document("d05", "session.md", "recorded");
  // The source of this document says nothing about its origin, so the filter alone brings it into
  // the listing. The next one has the similar value "recording" and must stay out: the match is on
  // the whole value.
  recorded.filters = {{"source_type", "recorded-session"}};
  SourceDocument other_type = mt_document("d06", "session2.md", "other type");
  other_type.filters = {{"source_type", "recording"}};
  SourceDocument claude_group = mt_document("d07", "a.md", "claude group");
  claude_group.group_id = "claude-session:1";
  SourceDocument runtime_group = mt_document("d08", "b.md", "runtime group");
  runtime_group.group_id = "quorel_runtime:7";
  SourceDocument other_group = mt_document("d09", "c.md", "other group");
  // Differs from the group of d07 by its capital letter alone, which is enough to keep it out.
  other_group.group_id = "Claude-session:1";
  const MemoryService service = memory_service_of({
      mt_document("d01", "codex://turn/1", "provider source"),
      mt_document("d02", "kelvarin://memory/2", "kelvarin source"),
      mt_document("d03", "vostrel://workspace/x", "vostrel source"),
      mt_document("d04", "notes.md", "a page"),
      recorded,
      other_type,
      claude_group,
      runtime_group,
      other_group,
      mt_document("d10", "memory://u/s/0", "plain memory"),
  });
  // The limit is above the ten documents, so an entry that is missing was left out by the
  // membership rule and not by the limit.
  const json listing = list_memories(service.reads(), 20);
  std::vector<std::string> contents;
  for (const json& entry : listing["memories"])
    contents.push_back(entry["content"].get<std::string>());
  // The order is that of the ids, with the ones left out simply skipped.
  EXPECT_EQ(contents,
            (std::vector<std::string>{"provider source", "kelvarin source", "vostrel source",
                                      "recorded", "claude group", "runtime group"}));
  EXPECT_EQ(listing["count"], 6u);
  EXPECT_EQ(listing["memories"][4],
            json::parse(R"({"content":"claude group","document_type":"note",)"
                        R"("group_id":"claude-session:1","source":"a.md"})"));
  // The key is there with null when a document has no group.
  EXPECT_EQ(listing["memories"][0]["group_id"], nullptr);
}

TEST(McpToolsTest, ListMemoriesBounds) {
  std::vector<SourceDocument> documents;
  // The numbers are padded to three digits, so that the byte order of the ids is also their
  // numeric order and "m000" comes first.
  for (int i = 0; i < 120; ++i) {
    documents.push_back(
        mt_document(fmt::format("m{:03}", i), fmt::format("kelvarin://m/{}", i), "short"));
  }
  // 3000 two-byte characters: the preview keeps 2000 characters, 4000 bytes.
  std::string long_text;
  for (int i = 0; i < 3000; ++i)
    long_text += "é";
  documents.push_back(mt_document("a-long", "kelvarin://long", long_text));
  std::string exact_text;
  // These are 2000 characters but 6000 bytes. The text must come back whole, which shows that the
  // preview is limited by characters; a limit of 4000 bytes would pass the other text and cut this
  // one.
  for (int i = 0; i < 2000; ++i)
    exact_text += "€";
  documents.push_back(mt_document("a-exact", "kelvarin://exact", exact_text));
  const MemoryService service = memory_service_of(documents);

  struct Case {
    uint64_t limit;
    std::size_t count;
  };
  // The limit is brought into the range 1 to 100: 0 gives one entry and 101 gives a hundred. There
  // are 122 documents, so the upper bound, not the supply, decides the large cases.
  for (const Case& c : std::vector<Case>{{0, 1},
                                         {1, 1},
                                         {2, 2},
                                         {100, 100},
                                         {101, 100},
                                         {500, 100},
                                         {std::numeric_limits<uint64_t>::max(), 100}}) {
    const json listing = list_memories(service.reads(), c.limit);
    EXPECT_EQ(listing["count"], c.count) << c.limit;
    EXPECT_EQ(listing["memories"].size(), c.count) << c.limit;
  }
  const json listing = list_memories(service.reads(), 3);
  // Ascending ids: "a-exact", "a-long", "m000".
  EXPECT_EQ(listing["memories"][0]["content"], exact_text);
  // 2000 characters of two bytes each, so the cut falls between characters and leaves no half of
  // one.
  EXPECT_EQ(listing["memories"][1]["content"], long_text.substr(0, 4000));
  EXPECT_EQ(listing["memories"][2]["source"], "kelvarin://m/0");
}

TEST(McpToolsTest, ListMemoriesCountsWrittenMemories) {
  // The source looks like that of a written memory, but the document was not written through the
  // service and must not be counted. Two writes follow, hence the count of 2.
  MemoryService service = memory_service_of({mt_document("d10", "memory://u/s/0", "no owner")});
  auto request = build_add_memory_request(
      json::parse(R"({"content":"Deploys go out on Thursdays.","request_id":"r-1",)"
                  R"("session_id":"s1"})"),
      service.reads(), "claude");
  ASSERT_TRUE(request.ok()) << request.error().to_string();
  ASSERT_TRUE(service.add(*request).ok());
  // Written through the memory API for another user.
  auto api = service.add(memory_api::AddRequest{
      "r-2",
      {memory_api::Message{"user", std::nullopt, "Lunch is at noon.", {}, {}}},
      "alice",
      "s2"});
  ASSERT_TRUE(api.ok()) << api.error().to_string();

  // The listing takes in both users' memories, unlike get_memory, which answers "not found" for
  // those of another user.
  const json listing = list_memories(service.reads(), 20);
  EXPECT_EQ(listing["count"], 2u) << listing.dump();
  // A set, because the ids of written memories determine the listing order and the test does not
  // know them beforehand.
  std::set<std::string> entries;
  for (const json& entry : listing["memories"]) {
    EXPECT_EQ(entry["document_type"], "memory");
    entries.insert(entry["content"].get<std::string>() + " @ " +
                   entry["group_id"].get<std::string>());
  }
  EXPECT_EQ(entries, (std::set<std::string>{"assistant: Deploys go out on Thursdays. @ s1",
                                            "user: Lunch is at noon. @ s2"}));
}

// ---- the front ends' own session ------------------------------------------------------------

TEST(McpToolsTest, FrontEndSessionFillsInOnlyWhereTheServiceWouldFindNone) {
  kelvarin::testing::TempDir workspace("mcp-tools-front-session");
  const fs::path root = workspace.path();
  // The id must stay the same for the life of the process, which the next line checks with a
  // second call; otherwise the posts of one front end would scatter over several sessions.
  const std::string own = front_end_session_id("claude");
  EXPECT_EQ(front_end_session_id("claude"), own);
  EXPECT_TRUE(own.starts_with(fmt::format("claude-mcp-server-{}-", ::getpid()))) << own;
  // "claude" has 6 letters, so the text from there on is the shared rest. Providers differ in
  // their prefix and have the process number and the tail in common.
  EXPECT_EQ(front_end_session_id("codex"), "codex" + own.substr(6));

  struct Case {
    std::string tool;
    json arguments;
    json expected;
  };
  const json plain{{"content", "c"}, {"request_id", "r"}};
  // The copy with the session added is what every add_memory case without a usable session_id must
  // become.
  json filled = plain;
  filled["session_id"] = own;
  // A session_id that is missing or null is filled in; any other value stays, even the 5 that the
  // service will refuse later. Which tools get one is decided by name: add_memory and the board
  // tools do, the read-only memory and search tools do not. Arguments that are no object come back
  // as they were.
  const std::vector<Case> cases = {
      {"add_memory", plain, filled},
      {"add_memory", json{{"content", "c"}, {"request_id", "r"}, {"session_id", nullptr}}, filled},
      {"add_memory", json{{"content", "c"}, {"request_id", "r"}, {"session_id", "s9"}},
       json{{"content", "c"}, {"request_id", "r"}, {"session_id", "s9"}}},
      // A session the service will refuse is still the agent's to name.
      {"add_memory", json{{"session_id", 5}}, json{{"session_id", 5}}},
      {"board_post", json{{"content", "c"}, {"request_id", "r"}},
       json{{"content", "c"}, {"request_id", "r"}, {"session_id", own}}},
      {"board_read", json::object(), json{{"session_id", own}}},
      {"board_open", json{{"key", "default"}, {"title", "t"}},
       json{{"key", "default"}, {"session_id", own}, {"title", "t"}}},
      {"board_list", json::object(), json{{"session_id", own}}},
      {"board_info", json{{"board_id", "default"}},
       json{{"board_id", "default"}, {"session_id", own}}},
      {"board_get", json{{"post_id", "p"}}, json{{"post_id", "p"}, {"session_id", own}}},
      {"board_search", json{{"query", "q"}}, json{{"query", "q"}, {"session_id", own}}},
      // Tools that work without a session are left alone.
      {"search", json{{"query", "q"}}, json{{"query", "q"}}},
      {"info", json::object(), json::object()},
      {"list_memories", json::object(), json::object()},
      {"get_memory", json{{"memory_id", "m"}}, json{{"memory_id", "m"}}},
      // Arguments that are no object are the service's to refuse.
      {"add_memory", json::array(), json::array()},
      {"add_memory", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_front_end_session(root, "claude", c.tool, c.arguments), c.expected)
        << c.tool << " " << c.arguments.dump();
  }

  // Once a hook has marked a session of this provider active, the service's choice stands.
  services::MemoryReadView::note_active_session_at_path(root / ".kelvarin" / "memory", "claude",
                                                        "hooked");
  // The arguments come back without a session_id. Filling one in would override the session the
  // hook marked and put the memory in the wrong place.
  EXPECT_EQ(with_front_end_session(root, "claude", "add_memory", plain), plain);
  // The mark belongs to "claude", so "codex" still has no session of its own and gets the front
  // end's.
  EXPECT_EQ(with_front_end_session(root, "codex", "add_memory", plain)["session_id"],
            front_end_session_id("codex"));
}

// ---- superseded copies in search ------------------------------------------------------------

TEST(McpToolsTest, SearchLeavesCopiesRetiredByACorrectionWhereSupersededMemoriesGo) {
  MemoryService service = memory_service_of({});
  // Goes through the same request builder as the tool, then returns the id of the stored document,
  // which the later searches are checked against.
  const auto write = [&](std::string request_id, std::string content,
                         std::optional<std::string> supersedes = std::nullopt) {
    json arguments{{"content", std::move(content)},
                   {"request_id", std::move(request_id)},
                   {"session_id", "s1"}};
    // The key is added only for a correction, so that ordinary writes look like calls from an
    // agent that does not know the argument.
    if (supersedes) arguments["supersedes_id"] = *supersedes;
    auto request = build_add_memory_request(arguments, service.reads(), "claude");
    EXPECT_TRUE(request.ok()) << request.error().to_string();
    auto added = service.add(*request);
    EXPECT_TRUE(added.ok() && added->adjudication) << added.error().to_string();
    return added->adjudication->doc_ids.at(0);
  };
  const std::string first = write("r-1", "The payments team owns the billing service.");
  // The same text under another request id, so it is stored as a memory of its own and not taken
  // for a repeat of the first call.
  const std::string second = write("r-2", "The payments team owns the billing service.");
  // Names just the first memory. The second is never mentioned, so it can be retired only because
  // it says the same as the one replaced.
  const std::string correction = write("r-3", "The platform team owns the billing service.", first);

  const auto search = [&](std::string_view query) {
    // Hands the renderer to the cached search, so the hits checked here have the same form as
    // those the search tool returns.
    auto found = service.reads().search_agent_cached(query, "claude", std::nullopt, 5, {},
                                                     &search_results_for_query);
    EXPECT_TRUE(found.ok()) << found.error().to_string();
    // Keyed by id for look-up. The ranking is lost, which is fine because this test asks which
    // memories appear and with what status, not in what order.
    std::map<std::string, json> hits;
    for (const json& hit : (*found)["results"])
      hits.emplace(hit["id"].get<std::string>(), hit);
    return hits;
  };
  const std::map<std::string, json> ordinary = search("who owns the billing service");
  ASSERT_EQ(ordinary.count(correction), 1u);
  EXPECT_EQ(ordinary.at(correction)["semantic_status"], "current");
  // So a hook may inject it.
  EXPECT_TRUE(automatic_context_allowed(ordinary.at(correction)));
  // The memory named by the correction and its copy are held to the same rule: an ordinary
  // question offers neither of them.
  EXPECT_EQ(ordinary.count(first), 0u);
  EXPECT_EQ(ordinary.count(second), 0u) << "the copy is still offered as current";

  // The wording asks about the past, which is what brings retired memories back. They must then be
  // marked as historical and point to the memory that replaced them.
  const std::map<std::string, json> past = search("billing service owner history");
  ASSERT_EQ(past.count(second), 1u);
  EXPECT_EQ(past.at(second)["semantic_status"], "historical");
  EXPECT_EQ(past.at(second)["superseded_by"], correction);
  // The correction stands on its own: the copies it replaced do not put it in doubt.
  ASSERT_EQ(past.count(correction), 1u);
  EXPECT_EQ(past.at(correction)["semantic_status"], "current");
}

// ---- tool definitions -----------------------------------------------------------------------

void mt_expect_golden(const std::string& name, const std::string& actual) {
  const fs::path path =
      fs::path(KELVARIN_TESTS_DIR) / "integrations" / "golden" / "mcp_tools" / name;
  const char* update = std::getenv("KELVARIN_UPDATE_GOLDEN");
  // Rewrites the file and returns without comparing, so a run in this mode says nothing about
  // whether the definitions were right. Any value other than "1" leaves the comparison on.
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // ASSERT can be used because the function returns nothing. It ends this helper alone; the test
  // that called it goes on with its own expectations.
  ASSERT_TRUE(in.good()) << path << " is missing; run with KELVARIN_UPDATE_GOLDEN=1";
  // The extra parentheses around the first iterator keep the line from being read as the
  // declaration of a function.
  const std::string expected((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  EXPECT_EQ(expected, actual) << "definitions differ from " << path;
}

TEST(McpToolsTest, MemoryToolDefinitionsGolden) {
  std::vector<ToolDefinition> tools = memory_tool_definitions();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].name, "add_memory");
  EXPECT_EQ(tools[1].name, "get_memory");
  EXPECT_EQ(tools[2].name, "delete_memory");
  // Not part of memory_tool_definitions, so it is appended here. The golden file therefore holds
  // four tools, in this order.
  tools.push_back(list_memories_tool_definition());
  json all = json::array();
  for (const ToolDefinition& tool : tools)
    all.push_back(mcp_transport::to_value(tool));
  // The added line feed is part of the comparison, so the file on disk has to end with one.
  mt_expect_golden("memory_tools.json", all.dump(2) + "\n");
  // The required lists keep their written order, which byte order would change.
  EXPECT_EQ(tools[0].input_schema["required"], json::parse(R"(["content","request_id"])"));
  // "user" comes before "assistant" as written; sorted by bytes they would be the other way round.
  // Arrays keep their order in JSON, so agents see exactly this one.
  EXPECT_EQ(tools[0].input_schema["properties"]["role"]["enum"],
            json::parse(R"(["user","assistant"])"));
}

}  // namespace
}  // namespace kelvarin::integrations::mcp_tools
