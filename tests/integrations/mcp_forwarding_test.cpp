// Forwarding to the resident service through an injected transport: the tool-call and capture
// bodies, the replies made from the service's answers and from transport failures, the "info"
// transport object, hook search filtering, the search-store test and the MCP call history.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "integrations/hook_input.hpp"
#include "integrations/mcp_tools.hpp"
#include "integrations/mcp_transport.hpp"
#include "local_ipc/client.hpp"
#include "local_ipc/paths.hpp"
#include "records/source.hpp"
#include "support/recording_transport.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::mcp_tools {
namespace forwarding_testing {
namespace {

namespace fs = std::filesystem;
using local_ipc::TransportResponse;
using mcp_transport::JsonRpcResponse;
using nlohmann::json;
using records::source::SourceDocument;

// Tool calls, hook searches included, are posted to the first route; upserts and replaces both go
// to the second, where the body's "replace_group" tells a replace from an upsert.
constexpr std::string_view kFwdToolRoute = "/provider-memory/mcp/tools/call";
constexpr std::string_view kFwdUpsertRoute = "/provider-memory/mcp/documents/upsert";

using FwdSent = kelvarin::testing::SentRequest;
// A transport that records every request and gives the scripted answer.
using FwdTransport = kelvarin::testing::RecordingTransport;

// The text of a text result, parsed.
json fwd_text_of(const JsonRpcResponse& reply) {
  // These are EXPECT and not ASSERT because a fatal assertion can only be used in a function
  // returning void. The test therefore runs on after a failure, and the check below returns JSON
  // null so that an empty result is not dereferenced.
  EXPECT_FALSE(reply.error.has_value());
  EXPECT_TRUE(reply.result.has_value());
  if (!reply.result) return nullptr;
  // The payload is JSON held as a string inside the JSON-RPC result, so it needs a parse of its
  // own. A missing key or text that is not JSON throws, which ends the calling test as failed.
  return json::parse(reply.result->at("content").at(0).at("text").get<std::string>());
}

// Builds a small but complete document whose id and content are the parts the tests vary; the
// remaining fields are fixed, so two documents differ only where a test says so.
SourceDocument fwd_document(std::string id, std::string content) {
  SourceDocument d;
  d.doc_id = std::move(id);
  d.source = "claude-code://session/s1";
  d.content = std::move(content);
  // Measured on d.content because the parameter was moved from on the line above. It is a length
  // in bytes, not in characters.
  d.doc_length = d.content.size();
  d.concept_ = "note";
  d.filters["provider"] = "claude";
  return d;
}

// A file that cannot be opened gives an empty string and no error, so a caller has to check for
// empty text itself.
std::string fwd_read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- call_resident_tool
// --------------------------------------------------------------------------

TEST(McpForwardingTest, RefusalsBecomeInvalidParamsWithReasonAndDetail) {
  // One scripted answer of the service and the exact error message it has to turn into.
  struct Case {
    uint16_t status;
    json body;
    std::string message;
  };
  // The message ends with "detail" when that is a string, and otherwise with the whole body as
  // compact JSON: {"detail":5,"reason":"a b"} is printed in full because 5 is not a string.
  // Statuses 199 and 300 sit just outside the 2xx range and pin both of its ends; 199 has no
  // standard reason phrase and shows the placeholder.
  const std::vector<Case> cases = {
      {422, json{{"detail", "unknown memory tool: frobnicate"}},
       "resident memory tool failed (HTTP 422 Unprocessable Entity): unknown memory tool: "
       "frobnicate"},
      {500, json::array({1, "two"}),
       "resident memory tool failed (HTTP 500 Internal Server Error): [1,\"two\"]"},
      {500, nullptr, "resident memory tool failed (HTTP 500 Internal Server Error): null"},
      {503, json{{"detail", 5}, {"reason", "a b"}},
       "resident memory tool failed (HTTP 503 Service Unavailable): {\"detail\":5,\"reason\":\"a "
       "b\"}"},
      {199, json{{"detail", "early"}},
       "resident memory tool failed (HTTP 199 <unknown-status>): early"},
      {300, json{{"detail", "moved"}},
       "resident memory tool failed (HTTP 300 Multiple Choices): moved"},
  };
  // Inside namespace kelvarin, plain "testing" finds kelvarin::testing, where the support classes
  // live. Names of GoogleTest itself need the leading "::testing", as further down.
  testing::TempDir dir("fwd");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new transport for each case, so that neither a scripted answer nor a recorded request
    // carries over from the case before.
    FwdTransport transport = FwdTransport::answering(c.status, c.body);
    Result<JsonRpcResponse> reply = call_resident_tool(json(9), dir.path(), "claude", "search",
                                                       json{{"query", "q"}}, transport.function());
    // A refusal by the service is still a successful Result: the error travels inside the JSON-RPC
    // reply, under the caller's id. A failed Result is kept for calls that could not be sent, such
    // as one with an unresolvable root.
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    EXPECT_EQ(reply->id, json(9));
    EXPECT_FALSE(reply->result.has_value());
    ASSERT_TRUE(reply->error.has_value());
    // The JSON-RPC code for invalid params. It is the same for each status in the table, so a
    // client can tell a 422 from a 503 only by the message.
    EXPECT_EQ(reply->error->code, -32602);
    EXPECT_EQ(reply->error->message, c.message);
  }
}

// The inner cause, "no response file after 60 s", must not appear in the reply; only the context
// added last does. Capture behaves differently and hands back the full chain, as
// CaptureReturnsTheTransportFailureUnchanged shows.
TEST(McpForwardingTest, TransportFailureBecomesUnavailableWithOutermostMessageOnly) {
  testing::TempDir dir("fwd");
  // The error is built from the inside out: the constructor's text is the cause, and context()
  // wraps it in the outer message that is expected below.
  FwdTransport transport(Error(ErrorCode::kTimedOut, "no response file after 60 s")
                             .context("resident file-queue request timed out; outcome may be "
                                      "unknown"));
  Result<JsonRpcResponse> reply = call_resident_tool(json("req-1"), dir.path(), "codex", "info",
                                                     json::object(), transport.function());
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
  EXPECT_EQ(mcp_transport::to_json(*reply),
            R"({"jsonrpc":"2.0","id":"req-1","error":{"code":-32002,"message":"resident Kelvarin )"
            R"(IPC service unavailable: resident file-queue request timed out; outcome may be )"
            R"(unknown"}})");
}

// The answer already holds a "server" entry with the value "stale", which proves that the key is
// replaced by the transport object and not kept or merged. The other keys must come through
// untouched.
TEST(McpForwardingTest, InfoGainsTheTransportThatCarriedIt) {
  testing::TempDir dir("fwd");
  // The name is handed to the scripted transport as the carrier of its answer, so the reply has to
  // report what actually carried the request and not a fixed value.
  for (const std::string transport_name : {"ipc", "http", "file-queue"}) {
    SCOPED_TRACE(transport_name);
    FwdTransport transport = FwdTransport::answering(
        200, json{{"docs_count", 3}, {"root", "/w"}, {"server", "stale"}}, transport_name);
    Result<JsonRpcResponse> reply = call_resident_tool(json(1), dir.path(), "claude", "info",
                                                       json::object(), transport.function());
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    // The expected endpoint comes from the same lookup for the same root, because it depends on
    // the temporary folder. The literal checks after the loop keep this from being a comparison of
    // the lookup with itself alone.
    const std::optional<std::string> endpoint =
        local_ipc::transport_endpoint(dir.path(), transport_name);
    // A transport without an endpoint still gets the key, with null as its value. Here that is the
    // "http" round, since the folder has no server.toml.
    const json expected = {{"docs_count", 3},
                           {"root", "/w"},
                           {"server",
                            {{"endpoint", endpoint ? json(*endpoint) : json(nullptr)},
                             {"status", "connected"},
                             {"transport", transport_name}}}};
    EXPECT_EQ(fwd_text_of(*reply), expected);
  }
  // The two endpoints that need no running service: the queue folder, and no HTTP bind without
  // a server.toml.
  EXPECT_EQ(local_ipc::transport_endpoint(dir.path(), "file-queue"),
            (dir.path() / ".kelvarin" / "runtime" / "requests").string());
  EXPECT_EQ(local_ipc::transport_endpoint(dir.path(), "http"), std::nullopt);
  // Only its presence is checked, as the socket's location is worked out from the root and is not
  // written down here.
  EXPECT_TRUE(local_ipc::transport_endpoint(dir.path(), "ipc").has_value());
}

// The transport object is added only when the tool is exactly "info" and the answer is an object.
// "Info" with a capital misses the first condition, the array and the null miss the second, and
// "search" shows the ordinary case.
TEST(McpForwardingTest, OtherAnswersComeBackUnchangedAndPrettyPrinted) {
  struct Case {
    std::string tool;
    json body;
  };
  const std::vector<Case> cases = {
      {"Info", json{{"docs_count", 3}, {"root", "/w"}}},
      {"search", json{{"results", json::array({json{{"b", 1}, {"a", "x"}}})}}},
      {"info", json::array({1, 2})},  // not an object: no transport object
      {"info", nullptr},
  };
  testing::TempDir dir("fwd");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.body.dump());
    // Status 204 shows that success is the 2xx range and not 200 alone, and that a body sent with
    // it is still used.
    FwdTransport transport = FwdTransport::answering(204, c.body);
    // A call without an id is answered without one: the empty optional must come back empty and
    // not as a JSON null.
    Result<JsonRpcResponse> reply = call_resident_tool(std::nullopt, dir.path(), "claude", c.tool,
                                                       json::object(), transport.function());
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    EXPECT_EQ(reply->id, std::nullopt);
    ASSERT_TRUE(reply->result.has_value());
    EXPECT_EQ(reply->result->at("content").at(0).at("text"), c.body.dump(2));
  }
}

// Pins the reply byte for byte. nlohmann::json keeps object keys sorted, so "alpha" comes before
// "zeta" although it was added second. In the raw string below, \n and \" are two characters each,
// because the pretty text is escaped once more when it becomes a JSON string.
TEST(McpForwardingTest, PrettyTextSortsKeysOnSeparateLines) {
  testing::TempDir dir("fwd");
  FwdTransport transport = FwdTransport::answering(200, json{{"zeta", 1}, {"alpha", {true}}});
  Result<JsonRpcResponse> reply = call_resident_tool(json(3), dir.path(), "claude", "list_memories",
                                                     json::object(), transport.function());
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(mcp_transport::to_json(*reply),
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"{\n  \"alpha\": [\n    )"
            R"(true\n  ],\n  \"zeta\": 1\n}","type":"text"}]}})");
}

// The session id is copied from the arguments to the top of the envelope with its type and spaces
// intact, while the arguments themselves are forwarded unchanged, session id included.
TEST(McpForwardingTest, SendsTheEnvelopeWithTheCanonicalRootAndTheSessionAsGiven) {
  struct Case {
    json arguments;
    json session_id;
  };
  // The number 7 stays a number and "  s1 " is not trimmed. Arguments that are not an object have
  // no session to offer, so the envelope gets null, even for an array whose first element has a
  // "session_id" or for the bare string "session_id".
  const std::vector<Case> cases = {
      {json{{"session_id", 7}, {"query", "q"}}, 7},
      {json{{"session_id", "  s1 "}}, "  s1 "},
      {json{{"session_id", nullptr}}, nullptr},
      {json{{"session_id", {{"nested", true}}}}, {{"nested", true}}},
      {json::object(), nullptr},
      {json::array({json{{"session_id", "s"}}}), nullptr},
      {json("session_id"), nullptr},
      {nullptr, nullptr},
  };
  testing::TempDir dir("fwd");
  fs::create_directory(dir.path() / "project");
  // The call goes through this link with a trailing ".", so the path given differs from the real
  // folder in two ways and both have to be resolved before the request is built.
  fs::create_directory_symlink(dir.path() / "project", dir.path() / "link");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    FwdTransport transport = FwdTransport::answering(200, json::object());
    Result<JsonRpcResponse> reply =
        call_resident_tool(json(1), dir.path() / "link" / ".", "gemini-cli", "board_post",
                           c.arguments, transport.function());
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    // A fatal check, because front() on an empty list would be undefined behaviour.
    ASSERT_EQ(transport.sent().size(), 1u);
    const FwdSent& sent = transport.sent().front();
    EXPECT_EQ(sent.route, kFwdToolRoute);
    EXPECT_EQ(sent.root, dir.path() / "project");
    // The body is compared as a whole, so an extra key fails the test just as a missing one does.
    const json expected = {{"workspace", (dir.path() / "project").string()},
                           {"provider", "gemini-cli"},
                           {"user_id", "mcp"},
                           {"session_id", c.session_id},
                           {"tool", "board_post"},
                           {"arguments", c.arguments}};
    EXPECT_EQ(sent.body, expected);
  }
}

// Both functions need the root as a real path and as JSON text, and give up before the transport
// is used when either cannot be had. This is a failed Result, not a reply holding an error.
TEST(McpForwardingTest, AnUnresolvableRootFailsBeforeSending) {
  testing::TempDir dir("fwd");
  // The byte 0xff never occurs in valid UTF-8, so this name cannot become a JSON string. The
  // folder is created all the same, which makes its name the reason for the failure and not its
  // absence.
  const fs::path not_utf8 = dir.path() / std::string("bad-\xff-name");
  ASSERT_TRUE(fs::create_directory(not_utf8));
  for (const fs::path& root : {dir.path() / "missing", not_utf8}) {
    SCOPED_TRACE(root.string());
    FwdTransport transport = FwdTransport::answering(200, json::object());
    Result<JsonRpcResponse> reply =
        call_resident_tool(json(1), root, "claude", "info", json::object(), transport.function());
    EXPECT_FALSE(reply.ok());
    EXPECT_TRUE(transport.sent().empty());
    // Uses the same transport as the tool call above, so the empty list checked afterwards covers
    // both calls.
    const Status captured = upsert_hook_documents(root, "claude", "s1", {fwd_document("d1", "x")},
                                                  transport.function());
    EXPECT_FALSE(captured.ok());
    EXPECT_TRUE(transport.sent().empty());
  }
}

// ---- search_hook_documents
// -----------------------------------------------------------------------

TEST(McpForwardingTest, HookSearchSendsTheSessionOnlyWhenNotBlank) {
  struct Case {
    std::optional<std::string> session_id;
    json expected_arguments;
  };
  // Blank means empty or nothing but spaces, and such a session is left out of the arguments
  // altogether. The test for blank does not alter the value: "  s1  " is sent with its spaces.
  const std::vector<Case> cases = {
      {"  s1  ", json{{"query", "deploy"}, {"top_k", 4}, {"session_id", "  s1  "}}},
      {"   ", json{{"query", "deploy"}, {"top_k", 4}}},
      {"", json{{"query", "deploy"}, {"top_k", 4}}},
      {std::nullopt, json{{"query", "deploy"}, {"top_k", 4}}},
  };
  testing::TempDir dir("fwd");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_arguments.dump());
    FwdTransport transport = FwdTransport::answering(200, json{{"results", json::array()}});
    Result<json> found = search_hook_documents(dir.path(), "Whatever", c.session_id, "deploy", 4,
                                               transport.function());
    ASSERT_TRUE(found.ok()) << found.error().to_string();
    ASSERT_EQ(transport.sent().size(), 1u);
    const json& body = transport.sent().front().body;
    EXPECT_EQ(body.at("tool"), "search");
    // Providers are the service's to check on this path.
    EXPECT_EQ(body.at("provider"), "Whatever");
    EXPECT_EQ(body.at("arguments"), c.expected_arguments);
    // value() falls back to null when the expected arguments have no session, which matches the
    // envelope rule that a missing session id is sent as null and not dropped.
    EXPECT_EQ(body.at("session_id"), c.expected_arguments.value("session_id", json(nullptr)));
  }
}

// Of the five hits, "a" is a plain note and stays, "b" goes because it is conflicted, "c" goes
// because it is a file change without a revision, "d" is a file change with one and stays, and "e"
// stays because superseded is not a reason to drop a hit.
TEST(McpForwardingTest, HookSearchKeepsOnlyHitsForAutomaticContext) {
  const json hits = json::array({
      json{{"doc_id", "a"}, {"source", "notes.md"}},
      json{{"doc_id", "b"}, {"source", "notes.md"}, {"semantic_status", "conflicted"}},
      json{{"doc_id", "c"}, {"source", "vostrel://workspace/file-change/src/x.cpp"}},
      json{{"doc_id", "d"},
           {"source", "vostrel://workspace/file-change/src/y.cpp"},
           {"revision", "abc123"}},
      json{{"doc_id", "e"}, {"source", "notes.md"}, {"semantic_status", "superseded"}},
  });
  testing::TempDir dir("fwd");
  FwdTransport transport =
      FwdTransport::answering(200, json{{"results", hits}, {"query", "deploy"}});
  Result<json> found =
      search_hook_documents(dir.path(), "claude", std::nullopt, "deploy", 5, transport.function());
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  // The kept hits stay in the service's order, and keys beside "results" survive the filter. The
  // extra parentheses are needed because the preprocessor would split the macro's argument at the
  // commas inside the braces.
  EXPECT_EQ(*found,
            (json{{"query", "deploy"}, {"results", json::array({hits[0], hits[3], hits[4]})}}));
}

// Filtering needs an object whose "results" is an array. Here it is a string, or the answer is no
// object at all; in each case the search succeeds and passes the answer on without reshaping it.
TEST(McpForwardingTest, HookSearchWithoutResultsArrayReturnsTheAnswerAsIs) {
  testing::TempDir dir("fwd");
  for (const json& body : {json{{"results", "none"}}, json("plain"), json::array({1})}) {
    FwdTransport transport = FwdTransport::answering(200, body);
    Result<json> found =
        search_hook_documents(dir.path(), "claude", std::nullopt, "q", 5, transport.function());
    ASSERT_TRUE(found.ok()) << found.error().to_string();
    EXPECT_EQ(*found, body);
  }
}

// Unlike a tool call, a search has no JSON-RPC reply to put an error in, so an error reply becomes
// a failed Result: its message is kept, with "resident search failed: " in front.
TEST(McpForwardingTest, HookSearchFailsOnErrorReplies) {
  testing::TempDir dir("fwd");
  FwdTransport refused = FwdTransport::answering(422, json{{"detail", "query is required"}});
  Result<json> found =
      search_hook_documents(dir.path(), "claude", std::nullopt, "", 5, refused.function());
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().to_string(),
            "resident search failed: resident memory tool failed (HTTP 422 Unprocessable Entity): "
            "query is required");

  // No code is given to this error, yet the result below carries kUnavailable. The inner
  // "connection refused" is lost on the way, as in the reply to a tool call.
  FwdTransport down(Error("connection refused").context("no resident service"));
  found = search_hook_documents(dir.path(), "claude", std::nullopt, "q", 5, down.function());
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().to_string(),
            "resident search failed: resident Kelvarin IPC service unavailable: no resident "
            "service");
  EXPECT_EQ(found.error().code(), ErrorCode::kUnavailable);

  // The count of sent requests is still 1 from the search before, so the missing root was noticed
  // before the transport was called.
  found = search_hook_documents(dir.path() / "missing", "claude", std::nullopt, "q", 5,
                                down.function());
  EXPECT_FALSE(found.ok());
  EXPECT_EQ(down.sent().size(), 1u);
}

// ---- upsert_hook_documents / replace_hook_documents
// ----------------------------------------------

TEST(McpForwardingTest, CaptureRefusesUnknownProvidersWithoutContactingTheService) {
  testing::TempDir dir("fwd");
  // Names are matched exactly: a capital letter, a trailing space and an empty string are all
  // refused. Hook search differs here and forwards a provider such as "Whatever" for the service
  // to judge.
  for (const std::string provider : {"Claude", "", "claude ", "copilot"}) {
    SCOPED_TRACE(provider);
    FwdTransport transport = FwdTransport::answering(200, json::object());
    // A missing root too: the provider is checked first.
    for (const fs::path& root : {dir.path(), dir.path() / "missing"}) {
      Status upserted = upsert_hook_documents(root, provider, "s1", {fwd_document("d1", "x")},
                                              transport.function());
      ASSERT_FALSE(upserted.ok());
      EXPECT_EQ(upserted.error().to_string(), "invalid provider");
      // The document list is empty, yet the provider error still comes back, so having nothing to
      // write is no shortcut past the check.
      Status replaced =
          replace_hook_documents(root, provider, "s1", "k", "v", {}, transport.function());
      ASSERT_FALSE(replaced.ok());
      EXPECT_EQ(replaced.error().to_string(), "invalid provider");
    }
    // Checked once after both roots, since the four calls of a round share this transport.
    EXPECT_TRUE(transport.sent().empty());
  }
}

// Any order-changing step would show, because "d2" is deliberately placed before "d1". Status 202
// with a null body counts as success: the answer's content is not needed.
TEST(McpForwardingTest, UpsertPostsTheDocumentsInOrder) {
  testing::TempDir dir("fwd");
  const SourceDocument first = fwd_document("d2", "second written first");
  const SourceDocument second = fwd_document("d1", "first written second");
  FwdTransport transport = FwdTransport::answering(202, nullptr);
  const Status upserted = upsert_hook_documents(dir.path(), "quorel_runtime", " session 1 ",
                                                {first, second}, transport.function());
  ASSERT_TRUE(upserted.ok()) << upserted.error().to_string();
  ASSERT_EQ(transport.sent().size(), 1u);
  const FwdSent& sent = transport.sent().front();
  EXPECT_EQ(sent.route, kFwdUpsertRoute);
  // Comparing the whole body also proves that a plain upsert sends no "replace_group". The session
  // keeps its outer spaces here too.
  const json expected = {{"workspace", dir.path().string()},
                         {"provider", "quorel_runtime"},
                         {"session_id", " session 1 "},
                         {"user_id", "mcp"},
                         {"documents", json::array({first.to_json_tree(), second.to_json_tree()})}};
  EXPECT_EQ(sent.body, expected);
  // These literal checks do not rely on to_json_tree(), which both sides of the comparison above
  // use. They also pin that the field concept_ is written as "concept", without the underscore.
  EXPECT_EQ(sent.body.at("documents").at(0).at("doc_id"), "d2");
  EXPECT_EQ(sent.body.at("documents").at(0).at("concept"), "note");
}

TEST(McpForwardingTest, ReplaceSendsTheReplaceGroup) {
  testing::TempDir dir("fwd");
  const SourceDocument document = fwd_document("d1", "tool event");
  FwdTransport transport = FwdTransport::answering(200, json{{"ok", true}});
  const Status replaced = replace_hook_documents(dir.path(), "quorel_runtime", "s1", "tool_call",
                                                 "call-7", {document}, transport.function());
  ASSERT_TRUE(replaced.ok()) << replaced.error().to_string();
  ASSERT_EQ(transport.sent().size(), 1u);
  const FwdSent& sent = transport.sent().front();
  EXPECT_EQ(sent.route, kFwdUpsertRoute);
  // The fourth and fifth arguments of the call end up as one object, so that the service gets the
  // key and the value of the group together with its new documents.
  EXPECT_EQ(sent.body.at("replace_group"), (json{{"key", "tool_call"}, {"value", "call-7"}}));
  EXPECT_EQ(sent.body.at("documents"), json::array({document.to_json_tree()}));
  EXPECT_EQ(sent.body.at("user_id"), "mcp");
}

// Capture words its refusals differently from a tool call: status and reason follow the colon
// directly, and only a string "detail" is added.
TEST(McpForwardingTest, CaptureRejectionsNameStatusReasonAndDetail) {
  struct Case {
    uint16_t status;
    json body;
    std::string message;
  };
  // When "detail" is a number or the body is null, nothing takes its place, and the message keeps
  // the space that would have come before it: "403 Forbidden ". A tool call would print the body
  // there instead.
  const std::vector<Case> cases = {
      {429, json{{"detail", "pending write limit reached"}},
       "resident memory server rejected hook capture: 429 Too Many Requests pending write limit "
       "reached"},
      {500, json{{"detail", 3}},
       "resident memory server rejected hook capture: 500 Internal "
       "Server Error "},
      {403, nullptr, "resident memory server rejected hook capture: 403 Forbidden "},
  };
  testing::TempDir dir("fwd");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FwdTransport transport = FwdTransport::answering(c.status, c.body);
    const Status upserted = upsert_hook_documents(dir.path(), "codex", "s1",
                                                  {fwd_document("d1", "x")}, transport.function());
    ASSERT_FALSE(upserted.ok());
    EXPECT_EQ(upserted.error().to_string(), c.message);
    // Replacing with an empty list still sends a request, since this message can only come from
    // the scripted answer.
    const Status replaced =
        replace_hook_documents(dir.path(), "codex", "s1", "k", "v", {}, transport.function());
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().to_string(), c.message);
  }
}

// A capture caller gets the original error, with its code kTimedOut and the cause after the colon,
// so it can tell a timeout, whose outcome may be unknown, from a refusal.
TEST(McpForwardingTest, CaptureReturnsTheTransportFailureUnchanged) {
  testing::TempDir dir("fwd");
  FwdTransport transport(Error(ErrorCode::kTimedOut, "waited 60 s")
                             .context("resident file-queue request timed out; outcome may be "
                                      "unknown"));
  const Status upserted =
      upsert_hook_documents(dir.path(), "hermes", "s1", {}, transport.function());
  ASSERT_FALSE(upserted.ok());
  EXPECT_EQ(upserted.error().code(), ErrorCode::kTimedOut);
  EXPECT_EQ(upserted.error().to_string(),
            "resident file-queue request timed out; outcome may be unknown: waited 60 s");
}

// ---- has_search_store
// ----------------------------------------------------------------------------

TEST(McpForwardingTest, SearchStoreNeedsAMemoryFolder) {
  // The lambdas in the table capture nothing, which is what lets them convert to this plain
  // function pointer; the folder they work on is passed in.
  struct Case {
    std::string name;
    void (*arrange)(const fs::path& root);
    bool expected;
  };
  // Either folder name is enough, and a link to a folder counts as one. The state folder alone, a
  // file in the folder's place and a link to nothing do not count.
  const std::vector<Case> cases = {
      {"neither", [](const fs::path& root) { fs::create_directories(root / ".kelvarin"); }, false},
      {"no state folder", [](const fs::path&) {}, false},
      {"workspace-memory only",
       [](const fs::path& root) {
         fs::create_directories(root / ".kelvarin" / "workspace-memory");
       },
       true},
      {"memory only",
       [](const fs::path& root) { fs::create_directories(root / ".kelvarin" / "memory"); }, true},
      {"memory is a file",
       [](const fs::path& root) {
         fs::create_directories(root / ".kelvarin");
         // The temporary stream is closed at the end of the statement, so the file is on disk
         // before has_search_store looks at it.
         std::ofstream(root / ".kelvarin" / "memory") << "x";
       },
       false},
      {"memory links to a folder",
       [](const fs::path& root) {
         fs::create_directories(root / "elsewhere");
         fs::create_directories(root / ".kelvarin");
         fs::create_directory_symlink(root / "elsewhere", root / ".kelvarin" / "memory");
       },
       true},
      {"dangling link",
       [](const fs::path& root) {
         fs::create_directories(root / ".kelvarin");
         // The target is never created. Making the link succeeds regardless, as a symbolic link
         // does not need an existing target.
         fs::create_directory_symlink(root / "gone", root / ".kelvarin" / "workspace-memory");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop because each case arranges the same paths; in a shared folder the
    // directory of one case would decide the result of the next.
    testing::TempDir dir("fwd");
    c.arrange(dir.path());
    EXPECT_EQ(has_search_store(dir.path()), c.expected);
  }
}

// ---- record_mcp_tool_response
// --------------------------------------------------------------------

json fwd_only_history_line(const fs::path& root) {
  const std::string text = fwd_read(root / ".kelvarin" / "mcp-call-history.jsonl");
  // This check is needed beside the next one: for empty text, find() returns npos and size() - 1
  // wraps round to the same value, so the comparison alone would pass.
  EXPECT_FALSE(text.empty());
  // The first newline has to be the last character, which means exactly one line and that it is
  // terminated. For "{}\n" both sides are 2.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  return json::parse(text);
}

TEST(McpForwardingTest, RecordsARepliesResultAndError) {
  struct Case {
    JsonRpcResponse reply;
    bool error;
    json response;
  };
  // The recorded response always has both keys in these cases, with null for the one the reply
  // does not set, while the separate "error" flag says which kind it was.
  const std::vector<Case> cases = {
      {mcp_transport::text_response(json(4), "done"), false,
       json{{"result", {{"content", json::array({json{{"text", "done"}, {"type", "text"}}})}}},
            {"error", nullptr}}},
      {argument_error_response(json(4), "unknown tool"), true,
       json{{"result", nullptr}, {"error", {{"code", -32602}, {"message", "unknown tool"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response.dump());
    // A folder of its own for each case, because the history is appended to and the helper accepts
    // a single line only.
    testing::TempDir dir("fwd");
    record_mcp_tool_response(dir.path(), "claude", "search", json(4), json{{"query", "q"}}, 12,
                             c.reply);
    const json line = fwd_only_history_line(dir.path());
    EXPECT_EQ(line.at("provider"), "claude");
    EXPECT_EQ(line.at("tool"), "search");
    EXPECT_EQ(line.at("request_id"), 4);
    EXPECT_EQ(line.at("arguments"), (json{{"query", "q"}}));
    EXPECT_EQ(line.at("duration_ms"), 12);
    EXPECT_EQ(line.at("error"), c.error);
    EXPECT_EQ(line.at("response"), c.response);
  }
}

// The history keeps the cause that a tool call's reply leaves out: context and cause are joined
// with ": " under "transport_error", where a reply would have "result" and "error".
TEST(McpForwardingTest, RecordsAFailureWithItsWholeChain) {
  testing::TempDir dir("fwd");
  const Result<JsonRpcResponse> failed =
      Error("No such file or directory").context("could not resolve workspace root /gone");
  // The empty tool name, the missing id and the null arguments are all accepted. A missing id is
  // written as null, so the key is present in the line either way.
  record_mcp_tool_response(dir.path(), "codex", "", std::nullopt, nullptr, 0, failed);
  const json line = fwd_only_history_line(dir.path());
  EXPECT_EQ(line.at("request_id"), nullptr);
  EXPECT_EQ(line.at("tool"), "");
  EXPECT_EQ(line.at("error"), true);
  EXPECT_EQ(line.at("response"),
            (json{{"transport_error",
                   "could not resolve workspace root /gone: No such file or directory"}}));
}

TEST(McpForwardingTest, AHistoryThatCannotBeWrittenIsReportedOnStandardError) {
  testing::TempDir dir("fwd");
  // The state folder's place is taken by a file.
  std::ofstream(dir.path() / ".kelvarin") << "not a folder";
  ::testing::internal::CaptureStderr();
  // The call returns nothing to check, so a failed write does not disturb the tool call being
  // recorded; standard error is where it shows.
  record_mcp_tool_response(dir.path(), "claude", "info", json(1), json::object(), 1,
                           mcp_transport::text_response(json(1), "ok"));
  // Fetching the text also ends the capture, so it comes before the checks, whose own output
  // should not be swallowed.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Kelvarin could not append MCP call history: ")) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}


// ---- the tool call's bound on a hook's worker
// ------------------------------------------------------------------------------------------

// A hook's worker searching a service that takes the connection and never answers (a listening
// socket nobody accepts on) is ended by the hook's budget, not by its own wait: with the budget a
// little past the workspace's 12 s, the budget's error comes back. Slow: the budget cannot be set
// below 12 s.
TEST(McpForwardingTest, AHookWorkersSearchOfAStalledServiceEndsAtTheHooksBudget) {
  testing::TempDir dir("fwd-stalled");
  // The search resolves its root before sending, so the socket path must be derived from the
  // resolved folder too, or the worker could look for a different socket.
  const fs::path root = fs::canonical(dir.path());
  std::filesystem::create_directories(root / ".kelvarin");
  std::ofstream(root / ".kelvarin" / "settings.toml") << "[hooks]\ntimeout_ms = 12000\n";
  const Result<fs::path> socket = local_ipc::socket_path(root);
  ASSERT_TRUE(socket.ok()) << socket.error().to_string();
  // Left open for the rest of the run: the abandoned worker still waits on it, and a closed one
  // would send it on to start a service.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Zeroed so that the path copied in below is followed by a null byte; std::copy does not write
  // one.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, which leaves room for that final null byte in the fixed-size array.
  ASSERT_LT(socket->native().size(), sizeof address.sun_path);
  std::copy(socket->native().begin(), socket->native().end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // From here the kernel completes connections by itself and queues them, up to the backlog. A
  // client therefore connects, sends and then waits for an answer that does not come.
  ASSERT_EQ(::listen(listener, 16), 0);

  // No transport is passed, so the search uses the real one. The root is captured by value because
  // the worker can outlive this test's local variables once the budget has run out.
  const Result<json> found = hook_settings::run_with_budget(12'500, false, [root] {
    return search_hook_documents(root, "gemini", std::nullopt, "parser cache", 5);
  });
  ASSERT_FALSE(found.ok());
  // An exact match: an error from the search itself would begin with "resident search failed: "
  // and so show that the worker's own wait ended first.
  EXPECT_EQ(found.error().message(), "hook operation exceeded 12500ms budget");
}

}  // namespace
}  // namespace forwarding_testing
}  // namespace kelvarin::integrations::mcp_tools
