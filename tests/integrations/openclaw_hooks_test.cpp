// The OpenClaw hook runtime, run in process through a scripted resident transport: the bootstrap
// list with its fresh KELVARIN.md, the outcome and session-summary documents (identity, redaction,
// skips), the answers of the other kinds and of input that cannot be decoded, the session id and
// message tables, the workspace a command may name, and the route's processing with its writer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "common/error.hpp"
#include "integrations/agent_hooks/hooks.hpp"
#include "integrations/openclaw/document.hpp"
#include "integrations/openclaw/hooks.hpp"
#include "integrations/session_recording.hpp"
#include "integrations/stalled_transport.hpp"
#include "records/ids.hpp"
#include "records/source.hpp"
#include "support/hook_test_support.hpp"
#include "support/recording_transport.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::openclaw::hooks {
namespace {

namespace fs = std::filesystem;
using cli::OpenClawHook;
using nlohmann::json;
using records::source::SourceDocument;
using session_recording::RecordingProvider;

// A GitHub token of the vendor's form: a line holding it is a credential line.
constexpr std::string_view kOpenClawHookToken = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kOpenClawHookRecallPrefix =
    "# KELVARIN.md\n\nKelvarin recalled memories (automatic):\n\n- Source: ";

std::string openclaw_hook_project_id(const fs::path& root) {
  return records::ids::stable_doc_id_from_source(root.string()).substr(4);
}

json openclaw_hook_messages(const std::vector<std::pair<std::string, std::string>>& pairs) {
  json messages = json::array();
  for (const auto& [role, content] : pairs) {
    messages.push_back({{"role", role}, {"content", content}});
  }
  return messages;
}

class OpenClawHookTest : public ::testing::Test {
 protected:
  // Runs the command path with `text` as its standard input, on the configured root `root`.
  testing::HookRun run_text(OpenClawHook kind, std::string_view text,
                            std::optional<fs::path> configured = std::nullopt) {
    std::FILE* in = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), in);
    std::rewind(in);
    const fs::path root = configured.value_or(root_.path());
    testing::HookRun result = testing::run_with_streams([&](std::FILE* out, std::FILE* err) {
      return run_hook_fd(kind, fileno(in), root, out, err, transport_.function());
    });
    std::fclose(in);
    return result;
  }
  testing::HookRun run(OpenClawHook kind, const json& input) {
    return run_text(kind, input.dump());
  }

  fs::path root() const { return fs::canonical(root_.path()); }

  void memory(bool on) {
    ASSERT_TRUE(
        session_recording::set_kelvarin_state(RecordingProvider::OpenClaw, root(), on).ok());
  }
  void answer_hits(const json& results) { transport_.search_answer = json{{"results", results}}; }
  std::vector<const testing::SentRequest*> searches() const {
    return transport_.on(testing::kHookSearchRoute);
  }

  // A bootstrap event of session "s1" with the given file list and query.
  json bootstrap_input(const json& files, const std::string& query) const {
    return json{{"event", {{"context", {{"bootstrapFiles", files}, {"sessionId", "s1"}}}}},
                {"query", query}};
  }
  // An agent-end event of run `run_id` in session "s1" on channel "cli".
  json agent_end_input(const json& run_id, const json& messages) const {
    return json{{"event", {{"runId", run_id}, {"messages", messages}}},
                {"ctx", {{"sessionId", "s1"}, {"channel", "cli"}}}};
  }

  testing::TempDir home_{"openclaw-hooks-home"};
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_.path() / ".config").string()};
  testing::TempDir root_{"openclaw-hooks"};
  testing::HookTransport transport_;
};

// ---- bootstrap ---------------------------------------------------------------------------------

TEST_F(OpenClawHookTest, BootstrapReplacesTheOldKelvarinFileWithTheRecalledMemories) {
  answer_hits(json::array({
      {{"source", "notes/db.md"},
       {"content", "Intro line\nWe chose PostgreSQL for the ledger.\nUnrelated tail"},
       {"matched_terms", json::array({"postgresql"})}},
      {{"source", "empty.md"}, {"content", "   \n"}},
      {{"source", "heron.md"}, {"content", "The heron nests by the mill."}},
  }));
  const json files = json::array({
      {{"name", "AGENTS.md"}, {"path", "/w/AGENTS.md"}, {"content", "rules"}, {"missing", false}},
      {{"name", "KELVARIN.md"}, {"path", "/w/KELVARIN.md"}, {"content", "stale"}},
      {{"name", "kelvarin.md"}, {"path", "/w/kelvarin.md"}, {"content", "mine"}},
  });
  const testing::HookRun result =
      run(OpenClawHook::Bootstrap, bootstrap_input(files, "  which database for the ledger? "));
  ASSERT_TRUE(result.status.ok()) << result.status.error().to_string();
  EXPECT_EQ(result.err, "");

  const json expected_entry = {
      {"name", "KELVARIN.md"},
      {"path", (root() / "KELVARIN.md").string()},
      {"missing", false},
      {"content", std::string(kOpenClawHookRecallPrefix) +
                      "notes/db.md\n  We chose PostgreSQL for the ledger.\n"
                      "\n- Source: heron.md\n  The heron nests by the mill.\n"}};
  const json expected = {{"bootstrapFiles", {files[0], files[2], expected_entry}}};
  EXPECT_EQ(result.out, expected.dump() + "\n");

  ASSERT_EQ(searches().size(), 1u);
  const json& body = searches()[0]->body;
  EXPECT_EQ(body["provider"], "openclaw");
  EXPECT_EQ(body["tool"], "search");
  EXPECT_EQ(body["arguments"], json({{"query", "which database for the ledger?"}, {"top_k", 5}}));
}

TEST_F(OpenClawHookTest, BootstrapWithoutSomethingToRecallAddsNoEntry) {
  struct Case {
    std::string name;
    bool memory_on;
    std::string query;
    json hits;
    std::string searched;  // empty: no search
  };
  const json blank_hits = json::array(
      {{{"source", "a.md"}, {"content", " \n\t"}}, {{"source", "b.md"}, {"content", 7}}});
  const std::vector<Case> cases = {
      {"memory off", false, "ledger", json::array({{{"source", "a.md"}, {"content", "ledger"}}}),
       ""},
      {"no hits", true, "ledger", json::array(), "ledger"},
      {"blank excerpts", true, "ledger", blank_hits, "ledger"},
      {"blank query", true, " \n ", json::array(),
       "decisions unresolved work failures implemented changes"},
  };
  const json files = json::array({{{"name", "KELVARIN.md"}, {"content", "stale"}},
                                  {{"name", "SOUL.md"}, {"content", "soul"}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory(c.memory_on);
    answer_hits(c.hits);
    const std::size_t before = searches().size();
    const testing::HookRun result = run(OpenClawHook::Bootstrap, bootstrap_input(files, c.query));
    ASSERT_TRUE(result.status.ok());
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, json({{"bootstrapFiles", {files[1]}}}).dump() + "\n");
    if (c.searched.empty()) {
      EXPECT_EQ(searches().size(), before);
    } else {
      ASSERT_EQ(searches().size(), before + 1);
      EXPECT_EQ(searches().back()->body["arguments"]["query"], c.searched);
    }
  }
}

TEST_F(OpenClawHookTest, AFailedBootstrapHandsBackTheListAsReceived) {
  transport_.search_failure = Error("no resident service");
  const json files = json::array({{{"name", "KELVARIN.md"}, {"content", "stale"}}});
  const testing::HookRun result = run(OpenClawHook::Bootstrap, bootstrap_input(files, "ledger"));
  ASSERT_TRUE(result.status.ok());
  EXPECT_EQ(result.out, json({{"bootstrapFiles", files}}).dump() + "\n");
  EXPECT_TRUE(result.err.starts_with("warning: Kelvarin OpenClaw hook failed open: "))
      << result.err;

  // Without a list the default answer has an empty one.
  const testing::HookRun bare = run(OpenClawHook::Bootstrap, json{{"query", "ledger"}});
  EXPECT_EQ(bare.out, "{\"bootstrapFiles\":[]}\n");
}

// ---- a resident service that never answers ----------------------------------------------------

// Every command-path event that waits on the service fails open when its budget (and for a
// capture the grace after it) has run out: OpenClaw's default answer, which hands a bootstrap its
// list back as received, and its warning; the request still unanswered.
TEST_F(OpenClawHookTest, AServiceThatNeverAnswersFailsOpenAtTheBudget) {
  struct Case {
    OpenClawHook kind;
    json input;
    json out;
    std::string_view route;
    std::string reason;
  };
  const json files = json::array({{{"name", "KELVARIN.md"}, {"content", "stale"}},
                                  {{"name", "SOUL.md"}, {"content", "soul"}}});
  const json messages = openclaw_hook_messages({{"user", "which ledger?"}, {"assistant", "pg"}});
  const json end = {{"event", {{"reason", "new"}, {"messages", messages}}},
                    {"ctx", {{"sessionId", "s1"}}}};
  const std::string budget = "hook operation exceeded 300ms budget";
  const std::string grace =
      "hook capture did not finish within its grace period: timed out waiting on channel";
  const std::vector<Case> cases = {
      {OpenClawHook::Bootstrap,
       bootstrap_input(files, "ledger"),
       {{"bootstrapFiles", files}},
       testing::kHookSearchRoute,
       budget},
      {OpenClawHook::AgentEnd, agent_end_input("run-1", messages), ack(), testing::kHookUpsertRoute,
       grace},
      {OpenClawHook::BeforeReset, end, ack(), testing::kHookUpsertRoute, grace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(recorded_event_name(c.kind));
    const testing::StalledTransport stalled;
    OpenClawHookRunOptions options;
    options.transport = stalled.function();
    options.budget_ms = 300;
    options.grace = std::chrono::milliseconds(200);
    const std::string text = c.input.dump();
    std::FILE* in = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), in);
    std::rewind(in);
    const testing::HookRun r = testing::run_with_streams([&](std::FILE* out, std::FILE* err) {
      return run_hook_fd(c.kind, fileno(in), root_.path(), out, err, options);
    });
    std::fclose(in);
    ASSERT_TRUE(r.status.ok()) << r.status.error().to_string();
    EXPECT_EQ(r.out, c.out.dump() + "\n");
    EXPECT_EQ(r.err, "warning: Kelvarin OpenClaw hook failed open: " + c.reason + "\n");
    EXPECT_EQ(stalled.routes(), std::vector<std::string>{std::string(c.route)});
  }
}

TEST(OpenClawHandleBootstrapTest, KeepsEveryEntryButThoseNamedExactlyKelvarin) {
  const json files = json::array({{{"name", "KELVARIN.md"}},
                                  {{"name", "kelvarin.md"}},
                                  "not an object",
                                  {{"name", 3}},
                                  {{"name", "KELVARIN.md "}},
                                  {{"path", "KELVARIN.md"}}});
  EXPECT_EQ(handle_bootstrap(files),
            json::array({files[1], files[2], files[3], files[4], files[5]}));
  EXPECT_EQ(handle_bootstrap(json{{"name", "KELVARIN.md"}}), json::array());
}

// ---- captures ----------------------------------------------------------------------------------

TEST_F(OpenClawHookTest, AgentEndStoresOneOutcomeDocumentUnderTheRunId) {
  const json input = agent_end_input(
      " run-7 ", json::array({{{"role", "user"}, {"content", "Why does the feeder jam?"}},
                              {{"role", "assistant"},
                               {"content", json::array({{{"type", "text"}, {"text", "Ice."}},
                                                        {{"type", "image"}, {"id", 1}}})}}}));
  const testing::HookRun first = run(OpenClawHook::AgentEnd, input);
  ASSERT_TRUE(first.status.ok());
  EXPECT_EQ(first.out, "{\"ok\":true}\n");
  EXPECT_EQ(first.err, "");
  const testing::HookRun second = run(OpenClawHook::AgentEnd, input);
  EXPECT_EQ(second.out, "{\"ok\":true}\n");

  const std::vector<json> documents = transport_.documents();
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[0]["doc_id"], documents[1]["doc_id"]);
  const std::string project = openclaw_hook_project_id(root());
  const std::string source = "openclaw://" + project + "/s1/outcome";
  const json& document = documents[0];
  EXPECT_EQ(document["source"], source);
  EXPECT_EQ(document["doc_id"], records::ids::stable_doc_id_from_source(source + "/run-7"));
  EXPECT_EQ(document["content"],
            "OpenClaw outcome\nuser: Why does the feeder jam?\n\nassistant: Ice.\n"
            "{\"id\":1,\"type\":\"image\"}");
  EXPECT_EQ(document["concept"], "outcome");
  EXPECT_EQ(document["headings"], json::array({"outcome"}));
  EXPECT_EQ(document["group_id"], "openclaw-session:" + project + ":s1");
  EXPECT_EQ(document["author_agent"], "openclaw");
  EXPECT_EQ(document["doc_length"], document["content"].get<std::string>().size());
  EXPECT_EQ(document["filters"], json({{"channel", "cli"},
                                       {"document_type", "outcome"},
                                       {"integration", "openclaw"},
                                       {"project_id", project},
                                       {"provider", "openclaw"},
                                       {"session_id", "s1"}}));
  const auto sent = transport_.on(testing::kHookUpsertRoute);
  EXPECT_EQ(sent[0]->body["provider"], "openclaw");
  EXPECT_EQ(sent[0]->body["session_id"], "s1");
  EXPECT_EQ(sent[0]->body["workspace"], root().string());
}

TEST_F(OpenClawHookTest, AgentEndSkipsWhatItDoesNotStore) {
  struct Case {
    std::string name;
    bool memory_on;
    json run_id;
    json messages;
    std::string out;
  };
  const json conversation = openclaw_hook_messages({{"user", "hello there"}});
  const json runtime_only = json::array(
      {{{"role", "custom"}, {"customType", "openclaw.runtime-context"}, {"content", "ctx"}},
       {{"role", "custom"}, {"details", {{"runtimeContextCarrier", true}}}, {"content", "ctx"}},
       {{"role", "custom"}, {"content", "  \n<<<BEGIN_OPENCLAW_INTERNAL_CONTEXT>>> data"}},
       {{"role", "assistant"}, {"content", "   "}},
       {{"content", "no role"}}});
  const std::vector<Case> cases = {
      {"no run id", true, nullptr, conversation, R"({"ok":false,"skipped":"missing runId"})"},
      {"blank run id", true, " ", conversation, R"({"ok":false,"skipped":"missing runId"})"},
      {"numeric run id", true, 7, conversation, R"({"ok":false,"skipped":"missing runId"})"},
      {"no run id, memory off", false, nullptr, conversation,
       R"({"ok":false,"skipped":"missing runId"})"},
      {"memory off", false, "r1", conversation, R"({"ok":false,"skipped":"recording disabled"})"},
      {"runtime context only", true, "r1", runtime_only,
       R"({"ok":false,"skipped":"no conversation text"})"},
      {"messages not a list", true, "r1", "hello",
       R"({"ok":false,"skipped":"no conversation text"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory(c.memory_on);
    json input = agent_end_input(c.run_id, c.messages);
    if (c.run_id.is_null()) input["event"].erase("runId");
    const testing::HookRun result = run(OpenClawHook::AgentEnd, input);
    ASSERT_TRUE(result.status.ok());
    EXPECT_EQ(result.out, c.out + "\n");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_TRUE(transport_.sent().empty());
}

TEST_F(OpenClawHookTest, BeforeResetStoresTheSessionSummary) {
  const testing::HookRun bare = run(
      OpenClawHook::BeforeReset, json{{"event", json::object()}, {"ctx", {{"sessionId", "s2"}}}});
  ASSERT_TRUE(bare.status.ok());
  EXPECT_EQ(bare.out, "{\"ok\":true}\n");
  EXPECT_EQ(bare.err, "");

  const testing::HookRun full = run(
      OpenClawHook::BeforeReset,
      json{{"event", {{"reason", "new"}, {"messages", openclaw_hook_messages({{"user", "hi"}})}}},
           {"ctx", {{"sessionId", "s2"}, {"channel", " "}}}});
  EXPECT_EQ(full.out, "{\"ok\":true}\n");

  const std::vector<json> documents = transport_.documents();
  ASSERT_EQ(documents.size(), 2u);
  const std::string source =
      "openclaw://" + openclaw_hook_project_id(root()) + "/s2/session-summary";
  const std::string bare_key = "s2:session-summary:" + records::ids::stable_doc_id_from_source(
                                                           "Session closed (reason: unknown).\n\n");
  EXPECT_EQ(documents[0]["content"], "OpenClaw session-summary\nSession closed (reason: unknown).");
  EXPECT_EQ(documents[0]["source"], source);
  EXPECT_EQ(documents[0]["doc_id"],
            records::ids::stable_doc_id_from_source(source + "/" + bare_key));
  EXPECT_EQ(documents[1]["content"],
            "OpenClaw session-summary\nSession closed (reason: new).\n\nuser: hi");
  EXPECT_NE(documents[1]["doc_id"], documents[0]["doc_id"]);
  // A blank channel is not stored.
  EXPECT_FALSE(documents[1]["filters"].contains("channel"));
}

TEST_F(OpenClawHookTest, CredentialLinesAreStoredRedacted) {
  const std::string secret = std::string("my key is ") + std::string(kOpenClawHookToken);
  const testing::HookRun outcome =
      run(OpenClawHook::AgentEnd,
          agent_end_input(
              "r1", openclaw_hook_messages({{"user", "first line\n" + secret + "\nlast line"},
                                            {"assistant", "Authorization: Bearer abc.def"}})));
  ASSERT_EQ(outcome.out, "{\"ok\":true}\n");
  const testing::HookRun summary =
      run(OpenClawHook::BeforeReset,
          json{{"event", {{"messages", openclaw_hook_messages({{"user", secret}})}}},
               {"ctx", {{"sessionId", "s1"}}}});
  ASSERT_EQ(summary.out, "{\"ok\":true}\n");

  const std::vector<json> documents = transport_.documents();
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[0]["content"],
            "OpenClaw outcome\nuser: first line\n[REDACTED]\nlast line\n\n[REDACTED]");
  EXPECT_EQ(documents[1]["content"],
            "OpenClaw session-summary\nSession closed (reason: unknown).\n\n[REDACTED]");
  // The summary's key is that of the redacted content.
  const std::string source =
      "openclaw://" + openclaw_hook_project_id(root()) + "/s1/session-summary";
  const std::string key =
      "s1:session-summary:" +
      records::ids::stable_doc_id_from_source("Session closed (reason: unknown).\n\n[REDACTED]");
  EXPECT_EQ(documents[1]["doc_id"], records::ids::stable_doc_id_from_source(source + "/" + key));
  for (const json& document : documents) {
    EXPECT_EQ(document.dump().find(kOpenClawHookToken), std::string::npos);
  }
}

TEST_F(OpenClawHookTest, AFailedStoreAnswersTheAcknowledgementWithAWarning) {
  transport_.upsert_answer = Error("connection refused");
  const testing::HookRun result =
      run(OpenClawHook::AgentEnd, agent_end_input("r1", openclaw_hook_messages({{"user", "hi"}})));
  ASSERT_TRUE(result.status.ok());
  EXPECT_EQ(result.out, "{\"ok\":true}\n");
  EXPECT_EQ(result.err, "warning: Kelvarin OpenClaw hook failed open: connection refused\n");
}

// ---- the other kinds, recording and input ------------------------------------------------------

TEST_F(OpenClawHookTest, LifecycleKindsAcknowledgeWhateverTheSwitch) {
  for (const bool on : {true, false}) {
    memory(on);
    for (const OpenClawHook kind :
         {OpenClawHook::SessionStart, OpenClawHook::SessionEnd, OpenClawHook::Shutdown}) {
      const testing::HookRun result =
          run(kind, json{{"event", {{"type", "x"}}}, {"ctx", {{"sessionId", "s1"}}}});
      ASSERT_TRUE(result.status.ok());
      EXPECT_EQ(result.out, "{\"ok\":true}\n");
      EXPECT_EQ(result.err, "");
    }
  }
  EXPECT_TRUE(transport_.sent().empty());
}

TEST_F(OpenClawHookTest, WithRecordingOnEveryKindIsRecorded) {
  ASSERT_TRUE(
      session_recording::set_recording_state(RecordingProvider::OpenClaw, root(), true).ok());
  struct Case {
    OpenClawHook kind;
    json input;
    std::string event_id;
    json payload;
  };
  const std::vector<Case> cases = {
      {OpenClawHook::Bootstrap,
       json{{"event",
             {{"sessionKey", "k1"},
              {"context", {{"sessionId", "s1"}, {"bootstrapFiles", json::array({1, 2})}}}}},
            {"query", " ledger "}},
       "s1:agent:bootstrap:1",
       {{"bootstrapFileCount", 2}, {"query", "ledger"}, {"sessionKey", "k1"}}},
      {OpenClawHook::AgentEnd,
       json{{"event", {{"hook", "agent_end"}, {"runId", "r1"}}}, {"ctx", {{"sessionId", "s1"}}}},
       "s1:agent_end:2",
       {{"hook", "agent_end"}, {"runId", "r1"}, {"sessionId", "s1"}}},
      {OpenClawHook::BeforeReset,
       json{{"event", {{"type", "reset"}}}, {"ctx", {{"sessionId", "s1"}}}},
       "s1:before_reset:3",
       {{"hook", "reset"}, {"runId", nullptr}, {"sessionId", "s1"}}},
      {OpenClawHook::SessionStart,
       json{{"ctx", {{"sessionId", "s1"}}}},
       "s1:session_start:4",
       {{"hook", nullptr}, {"runId", nullptr}, {"sessionId", "s1"}}},
      {OpenClawHook::SessionEnd,
       json{{"ctx", {{"sessionId", "s1"}}}},
       "s1:session_end:5",
       {{"hook", nullptr}, {"runId", nullptr}, {"sessionId", "s1"}}},
      {OpenClawHook::Shutdown,
       json{{"ctx", {{"sessionId", "s1"}}}},
       "s1:shutdown:6",
       {{"hook", nullptr}, {"runId", nullptr}, {"sessionId", "s1"}}},
  };
  for (const Case& c : cases) {
    const testing::HookRun result = run(c.kind, c.input);
    ASSERT_TRUE(result.status.ok());
    EXPECT_EQ(result.err, "") << c.event_id;
  }
  std::ifstream lines(session_recording::session_root(RecordingProvider::OpenClaw, root()) / "s1" /
                      "events.jsonl");
  std::vector<json> events;
  for (std::string line; std::getline(lines, line);) {
    events.push_back(json::parse(line));
  }
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(events[i]["event_id"], cases[i].event_id);
    EXPECT_EQ(events[i]["provider"], "openclaw");
    EXPECT_EQ(events[i]["payload"], cases[i].payload) << cases[i].event_id;
  }
}

TEST_F(OpenClawHookTest, InputThatCannotBeDecodedGetsTheInvalidInputAnswer) {
  struct Case {
    std::string name;
    std::string input;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{not json", ""},
      {"not an object", "[1]", ""},
      {"a member twice", R"({"query":"a","query":"b"})", "duplicate field `query`"},
      {"event twice", R"({"event":{},"event":null})", "duplicate field `event`"},
      {"query a number", R"({"query":7})", "invalid type: integer `7`, expected a string"},
      {"over the limit", std::string(8'388'609, ' '), "hook input exceeds 8388608 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::HookRun result = run_text(OpenClawHook::AgentEnd, c.input);
    ASSERT_TRUE(result.status.ok());
    EXPECT_EQ(result.out, "{\"error\":\"invalid hook input\",\"ok\":false}\n");
    EXPECT_TRUE(result.err.starts_with("warning: Kelvarin OpenClaw hook received invalid input: " +
                                       c.cause))
        << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
  EXPECT_FALSE(fs::exists(root_.path() / ".kelvarin"));
}

// ---- tables ------------------------------------------------------------------------------------

TEST(OpenClawMessageTextsTest, TakesTheTextOfEachConversationMessage) {
  struct Case {
    std::string name;
    json messages;
    std::vector<MessageText> expected;
  };
  const std::vector<Case> cases = {
      {"text content kept untrimmed",
       json::array({{{"role", "user"}, {"content", "  hi \n"}}}),
       {{"user", "  hi \n"}}},
      {"text and other parts",
       json::array({{{"role", "assistant"},
                     {"content", json::array({{{"type", "input_text"}, {"text", "a"}},
                                              {{"type", "tool_use"}, {"name", "ls"}},
                                              {{"type", "output_text"}, {"text", "b"}}})}}}),
       {{"assistant", "a\n{\"name\":\"ls\",\"type\":\"tool_use\"}\nb\n"}}},
      {"text parts without text and leading empty parts",
       json::array({{{"role", "assistant"},
                     {"content", json::array({{{"type", "text"}},
                                              {{"type", "text"}, {"text", ""}},
                                              {{"type", "text"}, {"text", "x"}},
                                              {{"type", "text"}, {"text", 5}}})}}}),
       {{"assistant", "x\n\n"}}},
      {"a part that is not an object",
       json::array({{{"role", "user"}, {"content", json::array({"plain", 3})}}}),
       {{"user", "\"plain\"\n3\n"}}},
      {"custom roles",
       json::array(
           {{{"role", "custom"}, {"customType", "openclaw.runtime-context"}, {"content", "a"}},
            {{"role", "custom"}, {"customType", "note"}, {"content", "kept"}},
            {{"role", "custom"}, {"details", {{"runtimeContextCarrier", true}}}, {"content", "b"}},
            {{"role", "custom"},
             {"details", {{"runtimeContextCarrier", "true"}}},
             {"content", "c"}},
            {{"role", "custom"},
             {"content", "\n <<<BEGIN_OPENCLAW_INTERNAL_CONTEXT>>>\nsecret context"}},
            {{"role", "custom"}, {"content", "x <<<BEGIN_OPENCLAW_INTERNAL_CONTEXT>>>"}},
            {{"role", "system"}, {"content", "<<<BEGIN_OPENCLAW_INTERNAL_CONTEXT>>>"}}}),
       {{"custom", "kept"},
        {"custom", "c"},
        {"custom", "x <<<BEGIN_OPENCLAW_INTERNAL_CONTEXT>>>"},
        {"system", "<<<BEGIN_OPENCLAW_INTERNAL_CONTEXT>>>"}}},
      {"blank and other contents",
       json::array(
           {{{"role", "user"}, {"content", " \n\t"}},
            {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", " "}}})}},
            {{"role", "user"}, {"content", nullptr}},
            {{"role", "user"}, {"content", 4}},
            {{"role", "user"}, {"content", {{"text", "object"}}}},
            {{"role", "user"}},
            {{"role", 1}, {"content", "numeric role"}},
            "not a message"}),
       {}},
      {"not a list", json{{"role", "user"}, {"content", "x"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_texts(c.messages), c.expected);
  }
  EXPECT_EQ(capture_outcome({"user", "hi\n"}), "user: hi\n");
}

TEST(OpenClawSessionIdTest, ComesFromCtxFirstThenTheEvent) {
  struct Case {
    std::string name;
    OpenClawHook kind;
    json event;
    json ctx;
    std::string expected;
  };
  const json event = {{"sessionId", "from-event"}, {"context", {{"sessionId", "boot-event"}}}};
  const std::vector<Case> cases = {
      {"ctx first", OpenClawHook::AgentEnd, event, {{"sessionId", " from-ctx "}}, "from-ctx"},
      {"event when ctx has none", OpenClawHook::AgentEnd, event, {{"other", 1}}, "from-event"},
      {"event when ctx is null", OpenClawHook::AgentEnd, event, nullptr, "from-event"},
      {"ctx number, event unread", OpenClawHook::AgentEnd, event, {{"sessionId", 5}}, "unknown"},
      {"ctx null member, event unread",
       OpenClawHook::AgentEnd,
       event,
       {{"sessionId", nullptr}},
       "unknown"},
      {"ctx blank", OpenClawHook::BeforeReset, event, {{"sessionId", "  "}}, "unknown"},
      {"nowhere", OpenClawHook::SessionEnd, nullptr, nullptr, "unknown"},
      {"bootstrap reads /context/sessionId", OpenClawHook::Bootstrap, event, nullptr, "boot-event"},
      {"bootstrap ctx first",
       OpenClawHook::Bootstrap,
       event,
       {{"context", {{"sessionId", "boot-ctx"}}}},
       "boot-ctx"},
      {"bootstrap ignores /sessionId",
       OpenClawHook::Bootstrap,
       {{"sessionId", "x"}},
       {{"sessionId", "y"}},
       "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenClawHookInput input;
    input.event = c.event;
    input.ctx = c.ctx;
    EXPECT_EQ(session_id(input, c.kind), c.expected);
  }
}

TEST_F(OpenClawHookTest, TheWorkspaceNamedByTheInputMustLieWithinTheRoot) {
  fs::create_directories(root_.path() / "sub");
  testing::TempDir outside("openclaw-hooks-outside");
  const std::string outside_root = fs::canonical(outside.path()).string();
  const json files = json::array({{{"name", "KELVARIN.md"}, {"content", "stale"}}});
  struct Case {
    std::string name;
    OpenClawHook kind;
    json input;
    std::string out;
    std::string err;
  };
  const std::string outside_warning = "warning: Kelvarin OpenClaw hook failed open: workspace " +
                                      outside_root + " is outside configured project root " +
                                      root().string() + "\n";
  const json conversation = openclaw_hook_messages({{"user", "hi"}});
  const std::vector<Case> cases = {
      {"bootstrap outside", OpenClawHook::Bootstrap,
       json{{"event", {{"context", {{"workspaceDir", outside_root}, {"bootstrapFiles", files}}}}}},
       json({{"bootstrapFiles", files}}).dump(), outside_warning},
      {"agent-end outside", OpenClawHook::AgentEnd,
       json{{"event", {{"runId", "r1"}, {"messages", conversation}}},
            {"ctx", {{"workspaceDir", outside_root}}}},
       "{\"ok\":true}", outside_warning},
      {"a parent by dots", OpenClawHook::AgentEnd,
       json{{"event", {{"runId", "r1"}, {"messages", conversation}}},
            {"ctx", {{"workspaceDir", (root() / "sub" / ".." / "..").string()}}}},
       "{\"ok\":true}",
       "warning: Kelvarin OpenClaw hook failed open: workspace " + root().parent_path().string() +
           " is outside configured project root " + root().string() + "\n"},
      {"missing folder", OpenClawHook::AgentEnd,
       json{{"event", {{"runId", "r1"}, {"messages", conversation}}},
            {"ctx", {{"workspaceDir", (root() / "gone").string()}}}},
       "{\"ok\":true}",
       "warning: Kelvarin OpenClaw hook failed open: failed to canonicalize OpenClaw root " +
           (root() / "gone").string() + ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::HookRun result = run(c.kind, c.input);
    ASSERT_TRUE(result.status.ok());
    EXPECT_EQ(result.out, c.out + "\n");
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_TRUE(transport_.sent().empty());

  // A folder inside the root (named with blanks around it) is the workspace of the capture.
  const testing::HookRun nested =
      run(OpenClawHook::AgentEnd,
          json{{"event", {{"runId", "r1"}, {"messages", conversation}}},
               {"ctx", {{"workspaceDir", " " + (root() / "sub").string() + " "}}}});
  ASSERT_EQ(nested.out, "{\"ok\":true}\n");
  EXPECT_EQ(nested.err, "");
  const auto sent = transport_.on(testing::kHookUpsertRoute);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->body["workspace"], (root() / "sub").string());
  EXPECT_EQ(sent[0]->body["documents"][0]["filters"]["project_id"],
            openclaw_hook_project_id(root() / "sub"));
}

// ---- the route ---------------------------------------------------------------------------------

TEST_F(OpenClawHookTest, TheRouteHandsTheOutcomeDocumentToItsWriter) {
  std::vector<SourceDocument> written;
  const auto recording_writer = [&](const SourceDocument& document) {
    written.push_back(document);
    return Status{};
  };
  const json body = agent_end_input("r9", openclaw_hook_messages({{"user", "stored by route"}}));
  EXPECT_EQ(
      process_http_hook_with_writer(OpenClawHook::AgentEnd, body, root_.path(), recording_writer),
      json({{"ok", true}}));
  ASSERT_EQ(written.size(), 1u);
  const std::string source = "openclaw://" + openclaw_hook_project_id(root()) + "/s1/outcome";
  EXPECT_EQ(written[0].source, source);
  EXPECT_EQ(written[0].doc_id, records::ids::stable_doc_id_from_source(source + "/r9"));
  EXPECT_EQ(written[0].content, "OpenClaw outcome\nuser: stored by route");

  // The body's own workspace members are not consulted on the route.
  json elsewhere = body;
  elsewhere["ctx"]["workspaceDir"] = "/";
  EXPECT_EQ(process_http_hook_with_writer(OpenClawHook::AgentEnd, elsewhere, root_.path(),
                                          recording_writer),
            json({{"ok", true}}));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].doc_id, written[0].doc_id);
}

TEST_F(OpenClawHookTest, TheRouteAnswersInEveryCase) {
  const auto failing_writer = [](const SourceDocument&) { return Status(Error("store closed")); };
  const json files = json::array({{{"name", "KELVARIN.md"}, {"content", "stale"}}});
  struct Case {
    std::string name;
    OpenClawHook kind;
    json body;
    fs::path root;
    json answer;
    std::string warning;  // the start of standard error
  };
  const std::vector<Case> cases = {
      {"a failing writer", OpenClawHook::AgentEnd,
       agent_end_input("r1", openclaw_hook_messages({{"user", "hi"}})), root_.path(),
       json{{"ok", true}}, "warning: Kelvarin OpenClaw hook failed open: store closed\n"},
      {"a failing writer on reset", OpenClawHook::BeforeReset, json::object(), root_.path(),
       json{{"ok", true}}, "warning: Kelvarin OpenClaw hook failed open: store closed\n"},
      {"a body that is not an object", OpenClawHook::AgentEnd, json::array(), root_.path(),
       json{{"error", "invalid hook input"}, {"ok", false}},
       "warning: Kelvarin OpenClaw hook received invalid input: "},
      {"a query that is not a text", OpenClawHook::Bootstrap, json{{"query", nullptr}},
       root_.path(), json{{"error", "invalid hook input"}, {"ok", false}},
       "warning: Kelvarin OpenClaw hook received invalid input: invalid type: null"},
      {"a root that is gone", OpenClawHook::Bootstrap,
       json{{"event", {{"context", {{"bootstrapFiles", files}}}}}}, root_.path() / "gone",
       json{{"bootstrapFiles", files}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    const json answer = process_http_hook_with_writer(c.kind, c.body, c.root, failing_writer);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, c.answer);
    EXPECT_TRUE(err.starts_with(c.warning)) << err;
    if (c.warning.empty()) {
      EXPECT_EQ(err, "");
    }
  }
}

// ---- the document ------------------------------------------------------------------------------

TEST(OpenClawDocumentTest, AWorkingDirectoryThatIsGoneCannotBeConverted) {
  document::OpenClawDocument document;
  document.document_key = "r1";
  document.session_id = "s1";
  document.content = "x";
  document.working_directory = "/nonexistent/openclaw/workspace";
  const Result<SourceDocument> converted = std::move(document).into_source_document();
  ASSERT_FALSE(converted.ok());
  EXPECT_EQ(converted.error().to_string(),
            "failed to canonicalize OpenClaw working directory /nonexistent/openclaw/workspace: "
            "No such file or directory");
}

}  // namespace
}  // namespace kelvarin::integrations::openclaw::hooks
