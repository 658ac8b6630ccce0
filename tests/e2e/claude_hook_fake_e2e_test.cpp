// The Claude Code hook command through the built program and the real socket transport, against a
// fake resident service that listens on the workspace's socket: the context a prompt gets from
// scripted search hits, capture that fails open and keeps its cursor while the service refuses,
// a long transcript sent in pieces, and a search slower than the hook's budget.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/fake_resident.hpp"
#include "e2e/program.hpp"
#include "local_ipc/paths.hpp"
#include "records/ids.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

constexpr const char* kClaudeFakeSearchRoute = "/provider-memory/mcp/tools/call";
constexpr const char* kClaudeFakeUpsertRoute = "/provider-memory/mcp/documents/upsert";
// The resident service refuses bodies above this size (its router's body limit).
constexpr std::size_t kClaudeFakeServiceBodyLimit = std::size_t{16} << 20;

void claude_fake_write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A project with a fake resident on its socket.
class ClaudeHookFakeE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<fs::path> socket = local_ipc::socket_path(root());
    ASSERT_TRUE(socket.ok()) << socket.error().to_string();
    resident_ = std::make_unique<FakeResident>(*socket);
  }

  void TearDown() override {
    // A hook that found no service would have started one, which writes its log here.
    EXPECT_FALSE(fs::exists(root() / ".kelvarin" / "runtime" / "resident.log"));
  }

  const fs::path& root() const { return project_.path(); }

  // Runs `--claude-code-hook {event}` in the project with `input` on standard input.
  ProgramRun run(const std::string& event, const json& input) {
    const fs::path stdin_path = inputs_.path() / "stdin";
    claude_fake_write(stdin_path, input.dump());
    return run_program(KELVARIN_BINARY, {"--claude-code-hook", event}, nullptr, root(),
                       std::chrono::seconds(90), stdin_path.c_str());
  }

  json input(const std::string& event_name) const {
    return json{{"session_id", "s-1"}, {"cwd", root().string()}, {"hook_event_name", event_name}};
  }

  fs::path cursor_file() const {
    std::string id = records::ids::stable_doc_id_from_source("s-1");
    id.erase(0, std::string("doc:").size());
    return root() / ".kelvarin" / "claude-state" / "capture-cursors" / (id + ".json");
  }

  TempDir project_{"claude-hook-fake"};
  TempDir inputs_{"claude-hook-fake-input"};
  std::unique_ptr<FakeResident> resident_;
};

// ---- retrieval ----------------------------------------------------------------------------------

// A line of the big hit: 21 + 11 * 27 bytes and a line feed, with none of the query's terms.
std::string claude_fake_filler(int n) {
  std::string line =
      "Filler paragraph " + std::string(n < 10 ? "0" : "") + std::to_string(n) + ": ";
  for (int i = 0; i < 11; ++i)
    line += "lorem ipsum dolor sit amet ";
  return line + "\n";
}

// A line of the big hit that holds four of the query's terms: five times the same 57 bytes.
std::string claude_fake_rule(int n) {
  std::string line;
  for (int i = 0; i < 5; ++i)
    line += "Rule " + std::to_string(n) + ": a schema change triggers a parser cache rebuild. ";
  return line + "\n";
}

// About 9,500 bytes: 27 filler lines and three rule lines (at 4, 15 and 26).
std::string claude_fake_big_content() {
  std::string text;
  int rule = 1;
  for (int i = 0; i < 30; ++i)
    text += (i == 4 || i == 15 || i == 26) ? claude_fake_rule(rule++) : claude_fake_filler(i);
  return text;
}

TEST_F(ClaudeHookFakeE2eTest, PromptContextFollowsTheRulesForScriptedHits) {
  const std::string prompt = "Why does the parser cache rebuild on schema changes?";
  const std::string big = claude_fake_big_content();
  ASSERT_GT(big.size(), 9'000u);
  json hits = json::array();
  // Looked at first: a block with two of its four lines (the blank and the one without a term
  // are left out).
  hits.push_back({{"content",
                   "Decision: rebuild the parser cache on every schema version bump.\n\n"
                   "Logging stays at info level.\nOld cache files are removed at startup.\n"},
                  {"source", "docs/decisions/parser-cache.md"},
                  {"document_type", "decision"},
                  {"created_at", "2026-11-02T09:15:00+00:00"},
                  {"semantic_status", "current"},
                  {"relation_evidence", {"supersedes doc:1a2b", "same topic as doc:3c4d"}},
                  {"matched_terms", {"parser cache"}},
                  {"score", 0.91}});
  // Never injected, and not counted among the hits looked at.
  hits.push_back({{"content", "The parser cache never rebuilds."},
                  {"source", "docs/notes/cache-old.md"},
                  {"semantic_status", "conflicted"},
                  {"score", 0.9}});
  // An operational record of another agent: looked at, skipped.
  hits.push_back({{"content", "Codex outcome: parser cache rebuild done."},
                  {"source", "codex://3f2a9c/s-77/outcome"},
                  {"score", 0.8}});
  // The same excerpt twice (after trimming): one block; the second is looked at all the same.
  hits.push_back({{"content", "  // The parser cache is keyed by schema hash.  \n"},
                  {"source", "src/parser/cache.cpp"},
                  {"score", 0.7}});
  hits.push_back({{"content", "// The parser cache is keyed by schema hash.\n"},
                  {"source", "src/parser/cache.hpp"},
                  {"score", 0.69}});
  // The fifth hit looked at: its three rule lines, cut to 800 bytes.
  hits.push_back({{"content", big},
                  {"source", "docs/design/parser.md"},
                  {"document_type", "design"},
                  {"created_at", "2026-10-20T14:00:00+00:00"},
                  {"semantic_status", "current"},
                  {"relation_evidence", {"derived from doc:77aa"}},
                  {"score", 0.6}});
  // Past the five hits looked at.
  hits.push_back({{"content", "Schema changes bump the parser cache version."},
                  {"source", "docs/decisions/schema.md"},
                  {"score", 0.5}});
  resident_->script(kClaudeFakeSearchRoute, {{200, json{{"results", hits}}.dump()}});

  json in = input("UserPromptSubmit");
  in["prompt"] = prompt;
  const ProgramRun hook = run("user-prompt-submit", in);
  ASSERT_EQ(hook.status, 0) << hook.err;
  EXPECT_EQ(hook.err, "");
  ASSERT_EQ(hook.out.back(), '\n');
  const json answer = json::parse(hook.out);
  const std::string golden =
      read_whole_file(fs::path(KELVARIN_TESTS_DIR) / "e2e/golden/claude_hook_prompt_context.txt");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(answer,
            (json{{"hookSpecificOutput",
                   {{"hookEventName", "UserPromptSubmit"}, {"additionalContext", golden}}}}));

  const std::vector<FakeRequest> requests = resident_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, kClaudeFakeSearchRoute);
  EXPECT_EQ(json::parse(requests[0].body),
            (json{{"workspace", root().string()},
                  {"provider", "claude"},
                  {"user_id", "mcp"},
                  {"session_id", "s-1"},
                  {"tool", "search"},
                  {"arguments", {{"query", prompt}, {"top_k", 15}, {"session_id", "s-1"}}}}));
}

// Answers that carry no usable search result fail open; one that only lacks hits is no context.
TEST_F(ClaudeHookFakeE2eTest, UnusableSearchAnswersGiveNoContext) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string err;
  };
  const std::string failed =
      "warning: Kelvarin Claude hook failed open: Kelvarin UserPromptSubmit hook: resident search "
      "failed: resident memory tool failed (HTTP ";
  const std::vector<Case> cases = {
      {"refused",
       {503, R"({"detail":"store is reindexing"})"},
       failed + "503 Service Unavailable): store is reindexing\n"},
      {"refused, body not JSON",
       {500, "<html>oops</html>"},
       failed + "500 Internal Server Error): "},
      {"accepted, no results member", {200, R"({"total":0})"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resident_->script(kClaudeFakeSearchRoute, {c.answer});
    json in = input("UserPromptSubmit");
    in["prompt"] = "parser cache rebuild";
    const ProgramRun hook = run("user-prompt-submit", in);
    EXPECT_EQ(hook.status, 0) << hook.err;
    EXPECT_EQ(hook.out, "{}\n");
    if (c.err.empty() || c.err.back() == '\n') {
      EXPECT_EQ(hook.err, c.err);
    } else {
      // The JSON reader's message for the HTML body follows.
      EXPECT_EQ(hook.err.rfind(c.err, 0), 0u) << hook.err;
    }
  }
  EXPECT_EQ(resident_->requests().size(), cases.size());
}

// ---- capture ------------------------------------------------------------------------------------

TEST_F(ClaudeHookFakeE2eTest, RefusedCaptureKeepsTheCursorUntilTheServiceAccepts) {
  const std::string transcript =
      R"({"type":"user","uuid":"u-1","timestamp":"2026-12-15T10:00:00Z",)"
      R"("message":{"role":"user","content":"Please fix the parser cache."}})"
      "\n"
      R"({"type":"assistant","uuid":"a-1","message":{"role":"assistant",)"
      R"("content":[{"type":"text","text":"Fixed: the cache now rebuilds."}]}})"
      "\n";
  const fs::path transcript_path = root() / "session.jsonl";
  claude_fake_write(transcript_path, transcript);
  json in = input("Stop");
  in["transcript_path"] = transcript_path.string();

  struct Refusal {
    unsigned status;
    const char* detail;
    const char* status_text;
  };
  const std::vector<Refusal> refusals = {
      {500, "store unavailable", "500 Internal Server Error"},
      {413, "request body too large", "413 Payload Too Large"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.status);
    resident_->script(kClaudeFakeUpsertRoute,
                      {{refusal.status, json{{"detail", refusal.detail}}.dump()}});
    const ProgramRun hook = run("stop", in);
    EXPECT_EQ(hook.status, 0) << hook.err;
    EXPECT_EQ(hook.out, "{}\n");
    EXPECT_EQ(hook.err, std::string("warning: Kelvarin Claude hook failed open: Kelvarin Stop "
                                    "hook: resident memory server rejected hook capture: ") +
                            refusal.status_text + " " + refusal.detail + "\n");
    EXPECT_FALSE(fs::exists(cursor_file()));
  }

  resident_->script(kClaudeFakeUpsertRoute, {{200, R"({"upserted":4})"}});
  const ProgramRun hook = run("stop", in);
  EXPECT_EQ(hook.status, 0) << hook.err;
  EXPECT_EQ(hook.out, "{}\n");
  EXPECT_EQ(hook.err, "");
  EXPECT_EQ(read_whole_file(cursor_file()),
            R"({"offset":)" + std::to_string(transcript.size()) + "}");

  // Each refused window was sent again in full: the same documents every time.
  const std::vector<FakeRequest> requests = resident_->requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<json> ids;
  for (const FakeRequest& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, kClaudeFakeUpsertRoute);
    const json body = json::parse(request.body);
    EXPECT_EQ(body["workspace"], root().string());
    EXPECT_EQ(body["provider"], "claude");
    EXPECT_EQ(body["session_id"], "s-1");
    json request_ids = json::array();
    for (const json& document : body["documents"])
      request_ids.push_back(document["doc_id"]);
    ids.push_back(request_ids);
  }
  EXPECT_EQ(ids[0].size(), 4u);  // two observations, the summary and the session context
  EXPECT_EQ(ids[1], ids[0]);
  EXPECT_EQ(ids[2], ids[0]);

  // Nothing new: no request, the cursor stays.
  const ProgramRun again = run("stop", in);
  EXPECT_EQ(again.out, "{}\n");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(resident_->requests().size(), 3u);

  // A later turn refused: the cursor stays where the accepted capture left it; accepted, only the
  // new line goes, from that offset on.
  const std::string later =
      R"({"type":"user","uuid":"u-2","message":{"role":"user","content":"And the lexer?"}})"
      "\n";
  claude_fake_write(transcript_path, transcript + later);
  const std::string cursor_before = read_whole_file(cursor_file());
  resident_->script(kClaudeFakeUpsertRoute, {{500, R"({"detail":"store unavailable"})"}});
  const ProgramRun refused = run("stop", in);
  EXPECT_EQ(refused.out, "{}\n");
  EXPECT_NE(refused.err, "");
  EXPECT_EQ(read_whole_file(cursor_file()), cursor_before);
  resident_->script(kClaudeFakeUpsertRoute, {{200, "{}"}});
  const ProgramRun accepted = run("stop", in);
  EXPECT_EQ(accepted.err, "");
  EXPECT_EQ(read_whole_file(cursor_file()),
            R"({"offset":)" + std::to_string(transcript.size() + later.size()) + "}");
  const std::vector<FakeRequest> all = resident_->requests();
  ASSERT_EQ(all.size(), 5u);
  const json last = json::parse(all.back().body)["documents"];
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last[0]["content"], "Claude Code session-summary\nuser\nAnd the lexer?");
  EXPECT_EQ(last[0]["filters"]["observation_index"], std::to_string(transcript.size()));
}

TEST_F(ClaudeHookFakeE2eTest, LongTranscriptGoesInOrderedPiecesOfOneStop) {
  // 95 lines of about 100,000 bytes: over 9 MiB, three pieces of whole lines.
  std::string transcript;
  std::vector<std::string> contents;
  for (int i = 0; i < 95; ++i) {
    std::string content = "message " + std::to_string(i) + " ";
    while (content.size() < 100'000)
      content += "the parser cache rebuild log says nothing new ";
    content += "end of message " + std::to_string(i);
    contents.push_back(content);
    transcript += json{{"type", "user"},
                       {"uuid", "u-" + std::to_string(i)},
                       {"message", {{"role", "user"}, {"content", content}}}}
                      .dump();
    transcript += '\n';
  }
  ASSERT_GT(transcript.size(), std::size_t{9} << 20);
  const fs::path transcript_path = root() / "long.jsonl";
  claude_fake_write(transcript_path, transcript);
  resident_->script(kClaudeFakeUpsertRoute, {{200, "{}"}});

  json in = input("Stop");
  in["transcript_path"] = transcript_path.string();
  const ProgramRun hook = run("stop", in);
  EXPECT_EQ(hook.status, 0) << hook.err;
  EXPECT_EQ(hook.out, "{}\n");
  EXPECT_EQ(hook.err, "");
  EXPECT_EQ(read_whole_file(cursor_file()),
            R"({"offset":)" + std::to_string(transcript.size()) + "}");

  const std::vector<FakeRequest> requests = resident_->requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::string> observed;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].target, kClaudeFakeUpsertRoute);
    // Every piece fits the service's body limit.
    EXPECT_LE(requests[i].body.size(), kClaudeFakeServiceBodyLimit);
    const json body = json::parse(requests[i].body);
    for (const json& document : body["documents"]) {
      if (document["filters"]["document_type"] == "session-observation") {
        observed.push_back(document["content"].get<std::string>());
      }
    }
  }
  // The messages arrive once each, in transcript order, across the three requests.
  ASSERT_EQ(observed.size(), contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    // Compared as a whole without printing 100,000 bytes on a mismatch.
    EXPECT_TRUE(observed[i] == "Claude Code session-summary\nuser\n" + contents[i]) << i;
  }
}

// Every message becomes a document of its own and the summary repeats them all: a 4 MiB window
// of short messages (about 57,000) would make a body of about 34 MB, which the service refuses.
// Such a window goes in smaller pieces, each request within the service's limit.
TEST_F(ClaudeHookFakeE2eTest, ManyShortMessagesStayWithinTheServiceBodyLimit) {
  std::string transcript;
  for (int i = 0; transcript.size() < (std::size_t{4} << 20) - 100; ++i) {
    transcript += R"({"type":"user","uuid":"u-)" + std::to_string(i) +
                  R"(","message":{"role":"user","content":"ok"}})"
                  "\n";
  }
  const fs::path transcript_path = root() / "short.jsonl";
  claude_fake_write(transcript_path, transcript);
  resident_->script(kClaudeFakeUpsertRoute, {{200, "{}"}});

  json in = input("Stop");
  in["transcript_path"] = transcript_path.string();
  const ProgramRun hook = run("stop", in);
  EXPECT_EQ(hook.status, 0) << hook.err;
  const std::vector<FakeRequest> requests = resident_->requests();
  ASSERT_FALSE(requests.empty());
  for (const FakeRequest& request : requests)
    EXPECT_LE(request.body.size(), kClaudeFakeServiceBodyLimit);
}

// ---- the budget (slow: waits out the 12-second budget) -----------------------------------------

TEST_F(ClaudeHookFakeE2eTest, SlowSearchEndsTheHookAtItsBudget) {
  claude_fake_write(root() / ".kelvarin" / "settings.toml",
                    "[hooks]\ntimeout_ms = 12000\ntimings_path = \"hook-timings.jsonl\"\n");
  resident_->script(
      kClaudeFakeSearchRoute,
      {{200, R"({"results":[{"content":"late","source":"a.md"}]})", milliseconds(20'000)}});
  json in = input("UserPromptSubmit");
  in["prompt"] = "parser cache rebuild";

  const auto started = std::chrono::steady_clock::now();
  const ProgramRun hook = run("user-prompt-submit", in);
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(hook.status, 0) << hook.err;
  EXPECT_EQ(hook.out, "{}\n");
  EXPECT_EQ(hook.err,
            "warning: Kelvarin Claude hook failed open: Kelvarin UserPromptSubmit hook: hook "
            "operation exceeded 12000ms budget\n");
  // The process ends at the budget, its worker still waiting on the service.
  EXPECT_GE(took, milliseconds(12'000));
  EXPECT_LT(took, milliseconds(16'000));
  const std::vector<FakeRequest> requests = resident_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].answered);

  const std::string timing = read_whole_file(root() / "hook-timings.jsonl");
  ASSERT_FALSE(timing.empty());
  const json line = json::parse(timing);
  EXPECT_EQ(line["context_bytes"], 0);
  EXPECT_EQ(line["event_name"], "UserPromptSubmit");
  EXPECT_EQ(line["operation"], "retrieve");
  EXPECT_GE(line["elapsed_ms"].get<double>(), 12'000.0);
}

}  // namespace
}  // namespace kelvarin::testing
