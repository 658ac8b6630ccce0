// The Codex hook command through the built program, with its input on standard input: a Stop
// without a transcript path captures the session's rollout file found below the configured
// transcript folder into the workspace's resident service (which the hook starts), and a later
// prompt finds it; a misnamed file, a folder tree too large to search and a link cycle capture
// nothing; SessionEnd answers "{}" and is logged as a capture; bad input ends with status 1.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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

void codex_hook_e2e_write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Runs `--codex-hook {event} {project}` in `project` with `input` on standard input.
ProgramRun codex_hook_e2e_run(const std::string& event, const fs::path& project,
                              const std::string& input) {
  TempDir dir("codex-hook-e2e-input");
  const fs::path stdin_path = dir.path() / "stdin";
  codex_hook_e2e_write(stdin_path, input);
  return run_program(KELVARIN_BINARY, {"--codex-hook", event, project.string()}, nullptr, project,
                     std::chrono::minutes(2), stdin_path.c_str());
}

std::string codex_hook_e2e_input(const std::string& event, const fs::path& cwd,
                                 const json& members = json::object()) {
  json input = {{"session_id", "s1"}, {"hook_event_name", event}, {"cwd", cwd.string()}};
  input.update(members);
  return input.dump();
}

// Two response items of a Codex rollout, and lines that carry no message.
std::string codex_hook_e2e_rollout() {
  const json user = {
      {"timestamp", "2025-01-01T00:00:01Z"},
      {"type", "response_item"},
      {"payload",
       {{"type", "message"},
        {"role", "user"},
        {"content",
         {{{"type", "input_text"}, {"text", "Why does the heron tracker drop sightings?"}}}}}}};
  const json assistant = {
      {"timestamp", "2025-01-01T00:00:05Z"},
      {"type", "response_item"},
      {"payload",
       {{"type", "message"},
        {"role", "assistant"},
        {"content",
         {{{"type", "output_text"},
           {"text",
            "The heron tracker dropped sightings because the quayside sensor clock "
            "drifted; the tracker now resynchronises it hourly."}}}}}}};
  return json({{"type", "session_meta"}, {"payload", {{"id", "s1"}}}}).dump() + "\n" + user.dump() +
         "\n" + json({{"type", "event_msg"}, {"payload", {{"type", "x"}}}}).dump() + "\n" +
         assistant.dump() + "\n";
}

fs::path codex_hook_e2e_cursors(const fs::path& root) {
  return root / ".kelvarin" / "codex-state" / "capture-cursors";
}

TEST(CodexHookE2eTest, StopCapturesTheRolloutFoundBySessionIdAndALaterPromptFindsIt) {
  TempDir project("codex-hook-e2e");
  const fs::path root = fs::canonical(project.path());
  codex_hook_e2e_write(root / "notes.md", "# Notes\n\nNothing about birds here.\n");
  const std::string rollout = codex_hook_e2e_rollout();
  codex_hook_e2e_write(root / "codex-sessions" / "2025" / "01" / "rollout-20250101T000000-s1.jsonl",
                       rollout);
  codex_hook_e2e_write(root / ".kelvarin" / "settings.toml",
                       "[hooks]\ncodex_transcript_dir = \"codex-sessions\"\n");

  const ProgramRun stop = codex_hook_e2e_run("stop", root, codex_hook_e2e_input("Stop", root));
  // The resident indexes what it accepted shortly after answering: a later prompt asks until the
  // captured turn is found.
  const std::string prompt = codex_hook_e2e_input(
      "UserPromptSubmit", root, {{"prompt", "heron tracker sightings sensor clock"}});
  ProgramRun later;
  std::string context;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stop.status == 0 && std::chrono::steady_clock::now() < deadline) {
    later = codex_hook_e2e_run("user-prompt-submit", root, prompt);
    const json answer = json::parse(later.out, nullptr, false);
    if (later.status != 0 || !answer.is_object()) break;
    const json* found = nullptr;
    if (answer.contains("hookSpecificOutput")) found = &answer["hookSpecificOutput"];
    if (found != nullptr && found->contains("additionalContext")) {
      context = (*found)["additionalContext"].get<std::string>();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  se_stop_residents(root);

  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "{}\n");
  EXPECT_EQ(stop.err, "");
  std::vector<fs::path> cursors;
  for (const auto& entry : fs::directory_iterator(codex_hook_e2e_cursors(root)))
    cursors.push_back(entry.path());
  ASSERT_EQ(cursors.size(), 1u);
  EXPECT_EQ(json::parse(read_whole_file(cursors[0])), (json{{"offset", rollout.size()}}));

  ASSERT_EQ(later.status, 0) << later.err;
  EXPECT_NE(context.find("quayside sensor clock"), std::string::npos) << later.out;
  EXPECT_NE(context.find("- Source: codex://"), std::string::npos) << context;
}

TEST(CodexHookE2eTest, NoUsableRolloutAnswersEmptyAndCapturesNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& sessions)> make;
  };
  const std::vector<Case> cases = {
      {"no rollout- prefix",
       [](const fs::path& sessions) {
         codex_hook_e2e_write(sessions / "2025" / "01" / "20250101T000000-s1.jsonl",
                              codex_hook_e2e_rollout());
       }},
      {"more than 10,000 entries before the match",
       [](const fs::path& sessions) {
         fs::create_directories(sessions);
         for (int i = 0; i < 10'001; ++i)
           std::ofstream(sessions / ("a-" + std::to_string(i)));
         codex_hook_e2e_write(sessions / "rollout-20250101T000000-s1.jsonl",
                              codex_hook_e2e_rollout());
       }},
      {"a link cycle",
       [](const fs::path& sessions) {
         fs::create_directories(sessions / "2025");
         fs::create_directory_symlink(sessions, sessions / "2025" / "again");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir project("codex-hook-e2e");
    const fs::path root = fs::canonical(project.path());
    c.make(root / "codex-sessions");
    codex_hook_e2e_write(root / ".kelvarin" / "settings.toml",
                         "[hooks]\ncodex_transcript_dir = \"codex-sessions\"\n");
    const ProgramRun run = codex_hook_e2e_run("stop", root, codex_hook_e2e_input("Stop", root));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.out, "{}\n");
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::exists(codex_hook_e2e_cursors(root)));
    EXPECT_TRUE(se_residents_in(root).empty());
  }
}

TEST(CodexHookE2eTest, SessionEndAnswersEmptyAndIsLoggedAsACapture) {
  TempDir project("codex-hook-e2e");
  const fs::path root = fs::canonical(project.path());
  codex_hook_e2e_write(root / ".kelvarin" / "settings.toml",
                       "[hooks]\ntimings_path = \"timings.jsonl\"\n");
  const ProgramRun run =
      codex_hook_e2e_run("session-end", root, codex_hook_e2e_input("SessionEnd", root));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{}\n");
  EXPECT_EQ(run.err, "");
  const json timing = json::parse(read_whole_file(root / "timings.jsonl"));
  EXPECT_EQ(timing["event_name"], "SessionEnd");
  EXPECT_EQ(timing["operation"], "capture");
  EXPECT_TRUE(se_residents_in(root).empty());
}

TEST(CodexHookE2eTest, BadInputEndsWithStatusOneAndNoAnswer) {
  TempDir project("codex-hook-e2e");
  const fs::path root = fs::canonical(project.path());
  struct Case {
    const char* name;
    std::string input;
    std::string error;  // part of the error line
  };
  const std::vector<Case> cases = {
      {"not JSON", "{not json", "Error: failed to parse Codex hook input"},
      {"session_id a number", R"({"session_id":1,"hook_event_name":"Stop"})",
       "Error: failed to decode Codex hook input"},
      {"reason an object", R"({"session_id":"s1","hook_event_name":"Stop","reason":{}})",
       "Error: failed to decode Codex hook input"},
      {"cwd outside the root", codex_hook_e2e_input("Stop", "/"),
       "Error: Codex hook cwd / is outside configured project root " + root.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = codex_hook_e2e_run("stop", root, c.input);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace kelvarin::testing
