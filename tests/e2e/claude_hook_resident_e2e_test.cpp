// The Claude Code hook command against the real resident service: memories added through the MCP
// front end come back as additional context on UserPromptSubmit, and a Stop stores its transcript
// window (observations, the turn summary and the whole-session links) once, where a later search
// finds it. The resident is started by the first program that needs it and stopped at the end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program.hpp"
#include "e2e/server_process.hpp"
#include "records/ids.hpp"
#include "support/temp_dir.hpp"

namespace kelvarin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Stops the residents started in the project when the test ends, however it ends.
struct ChrResidents {
  fs::path root;
  ~ChrResidents() { se_stop_residents(root); }
};

// Runs `kelvarin --claude-code-hook {event} {root}` in `root` with `input` on standard input.
ProgramRun chr_hook(const fs::path& root, const std::string& event, const std::string& input) {
  TempDir dir("chr-input");
  const fs::path stdin_path = dir.path() / "stdin";
  std::ofstream(stdin_path, std::ios::binary) << input;
  return run_program(KELVARIN_BINARY, {"--claude-code-hook", event, root.string()}, nullptr, root,
                     std::chrono::minutes(2), stdin_path.c_str());
}

// Calls one tool of the Claude Code MCP front end of `root` (which reaches the resident service)
// and returns the JSON text of its answer, parsed.
json chr_tool(const fs::path& root, const std::string& tool, const json& arguments) {
  TempDir dir("chr-mcp");
  const fs::path stdin_path = dir.path() / "stdin";
  const json request{{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "tools/call"},
                     {"params", {{"name", tool}, {"arguments", arguments}}}};
  std::ofstream(stdin_path, std::ios::binary) << request.dump() << "\n";
  const ProgramRun run = run_program(KELVARIN_BINARY, {"--claude-code-serve", root.string()},
                                     nullptr, root, std::chrono::minutes(2), stdin_path.c_str());
  EXPECT_EQ(run.status, 0) << run.err;
  const json reply = json::parse(run.out, nullptr, false);
  if (!reply.contains("result")) {
    ADD_FAILURE() << tool << " " << arguments.dump() << ": " << run.out << run.err;
    return json();
  }
  return json::parse(reply["result"]["content"][0]["text"].get<std::string>());
}

// Waits until the resident has published everything it accepted.
void chr_flush(const fs::path& root) {
  const CurlAnswer answer =
      se_curl_url("POST", "http://localhost/flush",
                  {"--unix-socket", se_resident_socket(root).string(), "-H",
                   "content-type: application/json", "--data-binary", "null"});
  EXPECT_EQ(answer.status, 204) << answer.headers << answer.body;
}

// The `memory_ids` of every capture the resident audited, in the order of the audit lines.
std::vector<std::vector<std::string>> chr_captures(const fs::path& root) {
  std::vector<std::vector<std::string>> captures;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(root / ".kelvarin", error)) {
    if (entry.path().filename() != "mutations.jsonl") continue;
    std::istringstream in(read_whole_file(entry.path()));
    for (std::string line; std::getline(in, line);) {
      const json audit = json::parse(line);
      if (audit.value("action", "") != "capture:claude") continue;
      EXPECT_EQ(audit.at("request_id"), "s1") << line;
      std::vector<std::string> ids = audit.at("memory_ids");
      std::sort(ids.begin(), ids.end());
      captures.push_back(ids);
    }
  }
  return captures;
}

// Whether `done` holds within 20 seconds.
template <typename F>
bool chr_eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The hit with `id` among the search results, or null.
json chr_hit(const json& found, const std::string& id) {
  for (const json& hit : found.at("results")) {
    if (hit.at("id") == id) return hit;
  }
  return json();
}

std::string chr_text_or(const json& hit, const char* key, const std::string& fallback) {
  return hit.contains(key) && hit[key].is_string() ? hit[key].get<std::string>() : fallback;
}

// The memories of the prompt tests: two about the billing database and one about something else.
const std::vector<std::string> kChrMemories = {
    "We chose PostgreSQL over MySQL because the billing ledger needs serializable transactions",
    "The PostgreSQL ledger tables are partitioned by month",
    "The heron nests by the old mill every spring",
};

// A project whose memories were added through the MCP front end (which starts the resident) and
// published, with a timing log.
void chr_prompt_project(const fs::path& root) {
  se_write(root / "notes.md", "# Notes\n\nNothing about databases here.\n");
  se_write(root / ".kelvarin" / "settings.toml",
           "[hooks]\ntimeout_ms = 30000\ntimings_path = \"hook-timings.jsonl\"\n");
  for (std::size_t i = 0; i < kChrMemories.size(); ++i) {
    const json added = chr_tool(root, "add_memory",
                                {{"content", kChrMemories[i]},
                                 {"request_id", "m" + std::to_string(i)},
                                 {"session_id", "s0"}});
    ASSERT_EQ(added.value("success", false), true) << added.dump();
  }
  ASSERT_EQ(se_residents_in(root).size(), 1u);
  chr_flush(root);
}

// Runs UserPromptSubmit with `prompt` and returns the additional context of its one-line answer.
std::string chr_prompt_context(const fs::path& root, const std::string& prompt) {
  const ProgramRun run = chr_hook(root, "user-prompt-submit",
                                  json{{"session_id", "s1"},
                                       {"hook_event_name", "UserPromptSubmit"},
                                       {"prompt", prompt},
                                       {"cwd", root.string()}}
                                      .dump());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  if (run.out.empty()) {
    ADD_FAILURE() << "no answer";
    return "";
  }
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  const ordered_json answer = ordered_json::parse(run.out);
  EXPECT_EQ(answer.size(), 1u) << run.out;
  const ordered_json& specific = answer.at("hookSpecificOutput");
  EXPECT_EQ(specific.size(), 2u) << run.out;
  EXPECT_EQ(specific.begin().key(), "hookEventName");
  EXPECT_EQ(specific.at("hookEventName"), "UserPromptSubmit");
  return specific.at("additionalContext");
}

// The two matching memories, each in its block, and nothing of the third.
void chr_expect_billing_blocks(const std::string& context) {
  EXPECT_EQ(context.rfind("\n- Source: ", 0), 0u) << context;
  EXPECT_NE(context.find("\n  Type: memory\n  Captured: unknown\n  Memory status: current\n"
                         "  Relation evidence: none\n  assistant: " +
                         kChrMemories[0] + "\n"),
            std::string::npos)
      << context;
  EXPECT_NE(context.find("  assistant: " + kChrMemories[1] + "\n"), std::string::npos) << context;
  EXPECT_EQ(context.find("heron"), std::string::npos) << context;
}

TEST(ClaudeHookResidentE2eTest, UserPromptSubmitHandsBackTheMatchingMemories) {
  TempDir workspace("chr-prompt");
  const fs::path root = workspace.path();
  ChrResidents residents{root};
  chr_prompt_project(root);
  if (HasFatalFailure()) return;

  const std::string prompt = "PostgreSQL billing ledger";
  const std::string context = chr_prompt_context(root, prompt);
  chr_expect_billing_blocks(context);

  // Block for block what the search tool answers for the same query and session.
  const json found =
      chr_tool(root, "search", {{"query", prompt}, {"top_k", 15}, {"session_id", "s1"}});
  std::string expected;
  for (const json& hit : found.at("results")) {
    std::vector<std::string> evidence = hit.value("relation_evidence", std::vector<std::string>{});
    std::string relation = evidence.empty() ? "none" : evidence[0];
    for (std::size_t i = 1; i < evidence.size(); ++i)
      relation += "; " + evidence[i];
    expected += "\n- Source: " + chr_text_or(hit, "source", "") +
                "\n  Type: " + chr_text_or(hit, "document_type", "memory") +
                "\n  Captured: " + chr_text_or(hit, "created_at", "unknown") +
                "\n  Memory status: " + chr_text_or(hit, "semantic_status", "unknown") +
                "\n  Relation evidence: " + relation + "\n  " +
                hit.at("content").get<std::string>() + "\n";
  }
  EXPECT_EQ(found.at("results").size(), 2u) << found.dump();
  EXPECT_EQ(context, expected);

  // The timing line counts the context's bytes.
  const std::string timings = read_whole_file(root / "hook-timings.jsonl");
  ASSERT_EQ(std::count(timings.begin(), timings.end(), '\n'), 1) << timings;
  const json line = json::parse(timings);
  EXPECT_EQ(line.at("context_bytes"), context.size());
  EXPECT_EQ(line.at("event_name"), "UserPromptSubmit");
  EXPECT_EQ(line.at("operation"), "retrieve");
}

// A prompt that reads as a follow-up ("why ...") is searched with the session's conversational
// rerank, which also returns the unmatched memory of the same session beside the hits (score 0,
// no matched terms, empty source, no status); the hook leaves it out instead of handing it to the
// agent as a block with an empty Source line.
TEST(ClaudeHookResidentE2eTest, AFollowUpPromptLeavesOutTheUnmatchedMemory) {
  TempDir workspace("chr-follow-up");
  const fs::path root = workspace.path();
  ChrResidents residents{root};
  chr_prompt_project(root);
  if (HasFatalFailure()) return;
  const std::string context = chr_prompt_context(root, "why PostgreSQL billing ledger");
  chr_expect_billing_blocks(context);
  EXPECT_EQ(context.find("\n- Source: \n"), std::string::npos) << context;
}

TEST(ClaudeHookResidentE2eTest, StopStoresTheTranscriptWindowOnce) {
  TempDir workspace("chr-stop");
  const fs::path root = workspace.path();
  ChrResidents residents{root};
  const std::string fixture =
      read_whole_file(fs::path(KELVARIN_FIXTURES_DIR) / "integrations" / "claude" / "short.jsonl");
  const fs::path transcript = root / "transcript.jsonl";
  se_write(transcript, fixture);
  const std::string input = json{
      {"session_id", "s1"},
      {"hook_event_name", "Stop"},
      {"transcript_path", transcript.string()},
      {"cwd", root.string()}}.dump();

  // The identifiers the captured documents carry.
  const std::string project = records::ids::stable_doc_id_from_source(root.string()).substr(4);
  const std::string base = "claude-code://" + project + "/s1/";
  auto doc_id = [&](const std::string& key) {
    return records::ids::stable_doc_id_from_source(base + key);
  };
  const std::string whole_session =
      records::ids::stable_doc_id_from_source(base + "session-summary::whole-session");
  std::vector<std::string> first = {
      doc_id("session-summary/observation-u-1"), doc_id("session-summary/observation-msg_2"),
      doc_id("session-summary/observation-u-3"), doc_id("outcome/turn-0"), whole_session};
  std::sort(first.begin(), first.end());

  // The first hook starts the resident itself.
  const ProgramRun run = chr_hook(root, "stop", input);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{}\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(se_residents_in(root).size(), 1u);

  const std::string cursor_name = records::ids::stable_doc_id_from_source("s1").substr(4) + ".json";
  ASSERT_EQ(cursor_name.size(), 21u);
  EXPECT_EQ(cursor_name.find_first_not_of("0123456789abcdef"), 16u);
  const fs::path cursor = root / ".kelvarin" / "claude-state" / "capture-cursors" / cursor_name;
  // The partial last line stays behind the cursor.
  const std::size_t complete = fixture.rfind('\n') + 1;
  const std::string cursor_text = read_whole_file(cursor);
  EXPECT_EQ(cursor_text, R"({"offset":)" + std::to_string(complete) + "}");
  ASSERT_TRUE(chr_eventually([&] { return chr_captures(root).size() == 1; }));
  EXPECT_EQ(chr_captures(root)[0], first);

  chr_flush(root);
  const json parser = chr_tool(root, "search", {{"query", "fix the parser"}, {"top_k", 15}});
  const json observation = chr_hit(parser, doc_id("session-summary/observation-u-1"));
  ASSERT_TRUE(observation.is_object()) << parser.dump();
  EXPECT_EQ(observation.at("document_type"), "session-observation");
  EXPECT_EQ(observation.at("session_id"), "claude-session:" + project + ":s1");
  EXPECT_EQ(observation.at("source"), base + "session-summary");
  EXPECT_NE(observation.at("content").get<std::string>().find("Please fix the parser."),
            std::string::npos);
  const json summary = chr_hit(parser, doc_id("outcome/turn-0"));
  ASSERT_TRUE(summary.is_object()) << parser.dump();
  EXPECT_EQ(summary.at("document_type"), "outcome");
  EXPECT_EQ(summary.at("source"), base + "outcome");

  const json context = chr_tool(root, "search", {{"query", "Session s1 context"}, {"top_k", 15}});
  const json links = chr_hit(context, whole_session);
  ASSERT_TRUE(links.is_object()) << context.dump();
  EXPECT_EQ(links.at("document_type"), "session-context");

  // The credential line was redacted before it left the hook.
  const json report = chr_tool(root, "search", {{"query", "redacted then report"}, {"top_k", 15}});
  const json redacted = chr_hit(report, doc_id("session-summary/observation-u-3"));
  ASSERT_TRUE(redacted.is_object()) << report.dump();
  EXPECT_NE(redacted.at("content").get<std::string>().find("[REDACTED]\nthen report"),
            std::string::npos)
      << redacted.dump();
  EXPECT_EQ(report.dump().find("placeholder"), std::string::npos) << report.dump();

  // The same Stop again: nothing new to send, the cursor stays.
  const ProgramRun again = chr_hook(root, "stop", input);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "{}\n");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(read_whole_file(cursor), cursor_text);
  chr_flush(root);
  EXPECT_EQ(chr_captures(root).size(), 1u);

  // Once the last line is complete, the next Stop sends it alone with a new summary.
  std::ofstream(transcript, std::ios::binary | std::ios::app) << "tten\"}}\n";
  const ProgramRun grown = chr_hook(root, "stop", input);
  EXPECT_EQ(grown.status, 0) << grown.err;
  EXPECT_EQ(grown.out, "{}\n");
  EXPECT_EQ(read_whole_file(cursor),
            R"({"offset":)" + std::to_string(fs::file_size(transcript)) + "}");
  ASSERT_TRUE(chr_eventually([&] { return chr_captures(root).size() == 2; }));
  std::vector<std::string> second = {doc_id("session-summary/observation-u-4"),
                                     doc_id("outcome/turn-" + std::to_string(complete)),
                                     whole_session};
  std::sort(second.begin(), second.end());
  EXPECT_EQ(chr_captures(root)[1], second);
}

}  // namespace
}  // namespace kelvarin::testing
