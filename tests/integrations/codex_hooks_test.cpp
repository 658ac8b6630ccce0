// The Codex hook runtime, run in process on input texts through a scripted transport: the events
// that differ from Claude Code's (PostCompact, SessionEnd), the extended tool query, hits of
// operational sources, the five-term rule of PostToolUse, the Codex texts of the fail-open
// warning and of the input and root errors, and the recorded event with the Codex members.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "common/error.hpp"
#include "integrations/claude_code/hooks.hpp"
#include "integrations/codex/hooks.hpp"
#include "integrations/session_recording.hpp"
#include "integrations/transcript_cursor.hpp"
#include "local_ipc/client.hpp"
#include "query/conversation_state.hpp"
#include "support/hook_test_support.hpp"
#include "support/recording_transport.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::integrations::codex::hooks {
namespace {

namespace fs = std::filesystem;
using cli::CodexHook;
using local_ipc::TransportResponse;
using nlohmann::json;
using session_recording::RecordingProvider;

// Two rollout lines: a response item and a plain event without a message.
constexpr std::string_view kCodexHookRollout =
    R"({"timestamp":"2025-01-01T00:00:01Z","type":"response_item","payload":{"type":"message",)"
    R"("role":"assistant","content":[{"type":"output_text",)"
    R"("text":"The parser now keeps comments."}]}})"
    "\n"
    R"({"timestamp":"2025-01-01T00:00:02Z","type":"event_msg","payload":{"type":"token_count"}})"
    "\n";

class CodexHookTest : public ::testing::Test {
 protected:
  testing::HookRun run_text(CodexHook event, std::string_view input_text) {
    HookRunOptions options;
    options.transport = transport_.function();
    options.budget_ms = 20'000;
    options.update_notice = [this] { return notice_; };
    return testing::run_with_streams([&](std::FILE* out, std::FILE* err) {
      return run_hook_text(event, input_text, root_.path(), out, err, options);
    });
  }
  testing::HookRun run(CodexHook event, const json& input) { return run_text(event, input.dump()); }

  json input(std::string_view event_name) const {
    return json{{"session_id", "sess-1"},
                {"cwd", root_.path().string()},
                {"hook_event_name", std::string(event_name)}};
  }

  fs::path state() const { return root_.path() / ".kelvarin" / "codex-state"; }
  fs::path shared() const { return root_.path() / ".kelvarin" / "memory"; }

  void timings_to(std::string_view name) const {
    testing::write_test_file(root_.path() / ".kelvarin" / "settings.toml",
                             "[hooks]\ntimings_path = \"" + std::string(name) + "\"\n");
  }
  json last_timing(std::string_view name) const {
    std::ifstream in(root_.path() / name);
    std::string line;
    std::string last;
    while (std::getline(in, line))
      last = line;
    return json::parse(last);
  }

  testing::TempDir root_{"codex-hooks"};
  testing::HookTransport transport_;
  std::optional<std::string> notice_;
};

// ---- the event table ---------------------------------------------------------------------------

TEST(CodexHookEvents, NamesOperationsAndCaptureGraceFollowTheCommandLineOrder) {
  struct Case {
    CodexHook event;
    std::string_view name;
    bool capture;
  };
  const Case cases[] = {
      {CodexHook::SessionStart, "SessionStart", false},
      {CodexHook::UserPromptSubmit, "UserPromptSubmit", false},
      {CodexHook::PreToolUse, "PreToolUse", false},
      {CodexHook::PostToolUse, "PostToolUse", false},
      {CodexHook::UserPromptExpansion, "UserPromptExpansion", false},
      {CodexHook::PreCompact, "PreCompact", true},
      {CodexHook::PostCompact, "PostCompact", true},
      {CodexHook::Stop, "Stop", true},
      {CodexHook::SessionEnd, "SessionEnd", true},
      {CodexHook::SubagentStart, "SubagentStart", false},
      {CodexHook::SubagentStop, "SubagentStop", true},
  };
  ASSERT_EQ(std::size(cases), cli::possible_values<CodexHook>().size());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(event_name(c.event), c.name);
    EXPECT_EQ(is_capture_event(c.event), c.capture);
    EXPECT_EQ(event_operation(c.event), c.capture ? "capture" : "retrieve");
  }
}

// ---- SessionEnd and the compaction captures
// -------------------------------------------------------

TEST_F(CodexHookTest, SessionEndCapturesNothingLogsACaptureAndEndsTheSession) {
  fs::create_directories(shared());
  timings_to("timings.jsonl");
  const fs::path transcript = root_.path() / "rollout.jsonl";
  testing::write_test_file(transcript, kCodexHookRollout);

  json prompt = input("UserPromptSubmit");
  prompt["prompt"] = "parser comments";
  ASSERT_TRUE(run(CodexHook::UserPromptSubmit, prompt).status.ok());
  const auto store =
      query::conversation_state::ConversationStateStore::open_under(shared().string());
  EXPECT_EQ(store.current_session_id("codex"), std::optional<std::string>("sess-1"));
  const std::size_t searches = transport_.sent().size();

  json end = input("SessionEnd");
  end["transcript_path"] = transcript.string();
  const testing::HookRun r = run(CodexHook::SessionEnd, end);

  ASSERT_TRUE(r.status.ok()) << r.status.error().to_string();
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(transport_.sent().size(), searches);
  EXPECT_FALSE(fs::exists(transcript_cursor::cursor_path(state(), "sess-1")));
  const auto after =
      query::conversation_state::ConversationStateStore::open_under(shared().string());
  EXPECT_EQ(after.current_session_id("codex"), std::nullopt);
  const json timing = last_timing("timings.jsonl");
  EXPECT_EQ(timing["event_name"], "SessionEnd");
  EXPECT_EQ(timing["operation"], "capture");
  EXPECT_EQ(timing["context_bytes"], 0);
}

TEST_F(CodexHookTest, CompactionEventsCaptureCheckpointsAndTheOthersTheirTypes) {
  struct Case {
    CodexHook event;
    std::string_view type;  // the summary's memory type
  };
  const Case cases[] = {
      {CodexHook::PreCompact, "checkpoint"},
      {CodexHook::PostCompact, "checkpoint"},
      {CodexHook::Stop, "outcome"},
      {CodexHook::SubagentStop, "outcome"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(event_name(c.event)));
    testing::TempDir root("codex-hooks-case");
    const fs::path transcript = root.path() / "rollout.jsonl";
    testing::write_test_file(transcript, kCodexHookRollout);
    testing::HookTransport transport;
    HookRunOptions options;
    options.transport = transport.function();
    options.update_notice = [] { return std::optional<std::string>(); };
    json in = {{"session_id", "sess-1"},
               {"cwd", root.path().string()},
               {"hook_event_name", std::string(event_name(c.event))},
               {"transcript_path", transcript.string()}};
    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(run_hook_text(c.event, in.dump(), root.path(), out, stderr, options).ok());
    EXPECT_EQ(testing::read_stream(out), "{}\n");
    std::fclose(out);

    ASSERT_EQ(transport.sent().size(), 1u);
    const json& body = transport.sent()[0].body;
    EXPECT_EQ(transport.sent()[0].route, testing::kHookUpsertRoute);
    EXPECT_EQ(body["provider"], "codex");
    const json& documents = body["documents"];
    ASSERT_EQ(documents.size(), 3u);  // one observation, the summary, the session context
    EXPECT_EQ(documents[0]["content"],
              "Codex Code session-summary\nassistant\nThe parser now keeps comments.");
    const json& summary = documents[1];
    EXPECT_TRUE(summary["source"].get<std::string>().ends_with("/sess-1/" + std::string(c.type)));
    EXPECT_EQ(summary["content"].get<std::string>().rfind(
                  "Codex Code " + std::string(c.type) + "\nMemory type: " + std::string(c.type), 0),
              0u);
    EXPECT_EQ(transcript_cursor::stored_offset(root.path() / ".kelvarin" / "codex-state", "sess-1"),
              kCodexHookRollout.size());
  }
}

TEST_F(CodexHookTest, ActiveStopHookAndMissingTranscriptCaptureNothing) {
  json active = input("Stop");
  active["transcript_path"] = (root_.path() / "rollout.jsonl").string();
  testing::write_test_file(root_.path() / "rollout.jsonl", kCodexHookRollout);
  active["stop_hook_active"] = true;
  testing::HookRun r = run(CodexHook::Stop, active);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.err, "");

  // No transcript path and no transcript folder configured: nothing to read.
  r = run(CodexHook::PreCompact, input("PreCompact"));
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(transport_.sent().empty());
  EXPECT_FALSE(fs::exists(state() / "capture-cursors"));
}

TEST_F(CodexHookTest, StopWithoutTranscriptPathCapturesTheRolloutFoundBySessionId) {
  const fs::path sessions = root_.path() / "sessions";
  testing::write_test_file(sessions / "2025" / "01" / "rollout-20250101T000000-sess-1.jsonl",
                           kCodexHookRollout);
  testing::write_test_file(sessions / "2025" / "01" / "rollout-20250101T000000-sess-2.jsonl",
                           kCodexHookRollout);
  testing::write_test_file(root_.path() / ".kelvarin" / "settings.toml",
                           "[hooks]\ncodex_transcript_dir = \"sessions\"\n");
  json in = input("Stop");
  // A transcript path that does not exist falls back to the search.
  in["transcript_path"] = (root_.path() / "gone.jsonl").string();

  const testing::HookRun r = run(CodexHook::Stop, in);

  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(transport_.sent().size(), 1u);
  EXPECT_EQ(transcript_cursor::stored_offset(state(), "sess-1"), kCodexHookRollout.size());
}

TEST_F(CodexHookTest, RefusedCaptureFailsOpenWithTheCodexWarning) {
  transport_.upsert_answer = TransportResponse{"ipc", 500, json{{"detail", "boom"}}};
  testing::write_test_file(root_.path() / "rollout.jsonl", kCodexHookRollout);
  json in = input("Stop");
  in["transcript_path"] = (root_.path() / "rollout.jsonl").string();

  const testing::HookRun r = run(CodexHook::Stop, in);

  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.err.rfind("warning: Kelvarin Codex hook failed open: Kelvarin Stop hook: ", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("boom"), std::string::npos) << r.err;
  EXPECT_EQ(transcript_cursor::stored_offset(state(), "sess-1"), 0u);
}

// ---- retrieval ---------------------------------------------------------------------------------

TEST_F(CodexHookTest, EventsSearchWithTheirQueriesOrNotAtAll) {
  struct Case {
    const char* name;
    CodexHook event;
    json members;
    std::optional<std::string> query;  // none: no search
  };
  const Case cases[] = {
      {"pre tool use with the Codex members",
       CodexHook::PreToolUse,
       {{"turn_id", "t-1"},
        {"tool_name", "shell"},
        {"permission_mode", "on-request"},
        {"trigger", "auto"},
        {"reason", " "},
        {"tool_input", {{"command", "ls"}}}},
       "t-1 shell on-request auto {\"command\":\"ls\"}"},
      {"post tool use, four terms",
       CodexHook::PostToolUse,
       {{"tool_name", "Edit"}, {"tool_input", {{"file_path", "alpha beta"}}}},
       std::nullopt},
      {"post tool use, five terms",
       CodexHook::PostToolUse,
       {{"tool_name", "Edit"}, {"tool_input", {{"file_path", "alpha beta gamma"}}}},
       "Edit {\"file_path\":\"alpha beta gamma\"}"},
      {"post tool use, five with the trigger",
       CodexHook::PostToolUse,
       {{"tool_name", "Edit"}, {"trigger", "gamma"}, {"tool_input", {{"file_path", "alpha beta"}}}},
       "Edit gamma {\"file_path\":\"alpha beta\"}"},
      {"expansion",
       CodexHook::UserPromptExpansion,
       {{"expansion_type", "slash"}, {"command_name", "review"}},
       "slash review"},
      {"blank prompt", CodexHook::UserPromptSubmit, {{"prompt", " "}}, std::nullopt},
      {"subagent prompt", CodexHook::SubagentStart, {{"prompt", "find it"}}, "find it"},
      {"session start without a store", CodexHook::SessionStart, json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root("codex-hooks-case");
    testing::HookTransport transport;
    testing::run_hook_case<HookRunOptions>(c.event, event_name(c.event), c.members, root.path(),
                                           transport,
                                           [](auto&&... args) { return run_hook_text(args...); });
    EXPECT_EQ(testing::searched_queries(transport),
              c.query ? std::vector<std::string>{*c.query} : std::vector<std::string>{});
    EXPECT_EQ(transport.sent().size(), c.query ? 1u : 0u);  // nothing but that search
    for (const testing::SentRequest* request : transport.on(testing::kHookSearchRoute))
      EXPECT_EQ(request->body["provider"], "codex");
  }
}

// A hit of an agent's own capture (a provider source without a session record id) is context for
// Codex; the Claude Code hook skips it.
TEST_F(CodexHookTest, OperationalSourceHitsAreContextForCodexOnly) {
  transport_.search_answer = json::parse(R"({"results": [
    {"content": "The parser keeps comments now", "source": "codex://p/s-0/outcome"}
  ]})");
  json in = input("UserPromptSubmit");
  in["prompt"] = "parser comments";
  notice_ = "Update ready";

  const testing::HookRun r = run(CodexHook::UserPromptSubmit, in);

  ASSERT_TRUE(r.status.ok());
  const std::string context =
      "\n- Source: codex://p/s-0/outcome\n  Type: memory\n  Captured: unknown\n"
      "  Memory status: unknown\n  Relation evidence: none\n  The parser keeps comments now\n";
  EXPECT_EQ(r.out,
            "{\"hookSpecificOutput\":{\"hookEventName\":\"UserPromptSubmit\","
            "\"additionalContext\":" +
                json(context).dump() + "},\"systemMessage\":\"Update ready\"}\n");
  ASSERT_EQ(transport_.sent().size(), 1u);
  EXPECT_EQ(transport_.sent()[0].body["provider"], "codex");

  kelvarin::testing::RecordingTransport claude_transport =
      kelvarin::testing::RecordingTransport::answering(200, transport_.search_answer);
  Result<claude_code::hooks::ClaudeHookOutput> claude = claude_code::hooks::retrieve(
      root_.path(), "UserPromptSubmit", "sess-1", "parser comments", claude_transport.function());
  ASSERT_TRUE(claude.ok());
  EXPECT_FALSE(claude->hookSpecificOutput.has_value());
}

// ---- the record and the fail-open cases --------------------------------------------------------

TEST_F(CodexHookTest, RecordedEventCarriesTheCodexMembers) {
  ASSERT_TRUE(
      session_recording::set_recording_state(RecordingProvider::Codex, root_.path(), true).ok());
  ASSERT_TRUE(
      session_recording::set_kelvarin_state(RecordingProvider::Codex, root_.path(), false).ok());
  json in = input("PreToolUse");
  in["tool_name"] = "shell";
  in["permission_mode"] = "mode-recorded";
  in["trigger"] = "trigger-recorded";

  const testing::HookRun r = run(CodexHook::PreToolUse, in);

  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_TRUE(transport_.sent().empty());
  const std::string recorded =
      testing::tree_text(session_recording::session_root(RecordingProvider::Codex, root_.path()));
  EXPECT_NE(recorded.find("mode-recorded"), std::string::npos);
  EXPECT_NE(recorded.find("trigger-recorded"), std::string::npos);

  const json payload = protocol::recorded_payload(*protocol::decode_input(in));
  EXPECT_EQ(payload["permission_mode"], "mode-recorded");
  EXPECT_EQ(payload["trigger"], "trigger-recorded");
  EXPECT_TRUE(payload["reason"].is_null());
  EXPECT_TRUE(payload["extra"].empty());
  // Claude Code keeps the same members as unknown ones.
  const json claude = claude_code::hooks::protocol::recorded_payload(
      *claude_code::hooks::protocol::decode_input(in));
  EXPECT_FALSE(claude.contains("permission_mode"));
  EXPECT_EQ(claude["extra"]["permission_mode"], "mode-recorded");
}

TEST_F(CodexHookTest, EventMismatchFailsOpenWithTheCodexWarning) {
  const testing::HookRun r = run(CodexHook::PostCompact, input("PreCompact"));
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.err,
            "warning: Kelvarin Codex hook failed open: Kelvarin PostCompact hook: Codex hook "
            "event mismatch: expected PostCompact, got PreCompact\n");
}

TEST_F(CodexHookTest, BadInputIsAnErrorWithNothingWritten) {
  const std::string root = root_.path().string();
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // the start of the error text
  };
  const Case cases[] = {
      {"not JSON", "{session", "failed to parse Codex hook input: "},
      {"not an object", "[1]", "failed to decode Codex hook input: "},
      {"session_id missing", R"({"hook_event_name":"Stop"})",
       "failed to decode Codex hook input: missing member `session_id`"},
      {"trigger a number", R"({"session_id":"s","hook_event_name":"Stop","trigger":1})",
       "failed to decode Codex hook input: member `trigger` is not a string"},
      {"cwd outside the root",
       json({{"session_id", "s"}, {"hook_event_name", "Stop"}, {"cwd", "/"}}).dump(),
       "Codex hook cwd / is outside configured project root " + root},
      {"cwd missing",
       json({{"session_id", "s"}, {"hook_event_name", "Stop"}, {"cwd", root + "/gone"}}).dump(),
       "failed to resolve Codex project root " + root + "/gone: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::HookRun r = run_text(CodexHook::Stop, c.text);
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.error().to_string().rfind(c.message, 0), 0u) << r.status.error().to_string();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(transport_.sent().empty());

  const Result<fs::path> missing = resolve_root("", "/nonexistent-kelvarin-root");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "failed to resolve Codex fallback project root /nonexistent-kelvarin-root");
}

}  // namespace
}  // namespace kelvarin::integrations::codex::hooks
